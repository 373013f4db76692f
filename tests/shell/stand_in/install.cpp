/*
 * Installs a test web view runtime for the current user and lets tests talk to it. install copies
 * the chosen client library and config into root\<version>, clears an old journal, and writes
 * registry values naming that folder and the version. uninstall deletes those keys in both views.
 * read_journal parses the runtime's line-per-object journal, wait_for polls it, and command sends
 * text to the runtime's message-only window.
 */
#include "install.h"

#include <windows.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace velmora::stand_in {
namespace fs = std::filesystem;

namespace {

constexpr const wchar_t* kClientState =
    L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr const wchar_t* kClients = L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

std::wstring wide(const std::string& text) {
  // The first call, with no buffer, returns the needed length in wide characters. The second fills
  // a string of exactly that size.
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

void set_string(const wchar_t* key, REGSAM view, const wchar_t* name, const std::wstring& value) {
  HKEY handle = nullptr;
  // Both an open failure and a write failure end in the single throw below, which carries the
  // status code.
  LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_SET_VALUE | view, nullptr, &handle, nullptr);
  if (rc == ERROR_SUCCESS) {
    // The size is in bytes and includes the terminating null, as REG_SZ expects. For example,
    // "9.0" gives (3+1)*2 = 8 bytes.
    rc = RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(handle);
  }
  if (rc != ERROR_SUCCESS) throw std::runtime_error("registry write failed: " + std::to_string(rc));
}

}  // namespace

fs::path install(const Setup& setup) {
  const fs::path folder = setup.root / wide(setup.version);
  // For MissingFolder no files are made, yet the registry still names the folder.
  if (setup.kind != Kind::MissingFolder) {
    const fs::path client = folder / L"EBWebView" / L"x64";
    fs::create_directories(client);
    const fs::path library = setup.libraries / (setup.kind == Kind::NoEntryPoint ? L"EmbeddedBrowserWebViewNoEntry.dll"
                                                                                  : L"EmbeddedBrowserWebView.dll");
    fs::copy_file(library, client / L"EmbeddedBrowserWebView.dll", fs::copy_options::overwrite_existing);
    std::ofstream(folder / L"stand_in.json", std::ios::binary) << setup.config.dump();
    std::error_code ignored;
    // Clearing the old journal makes entries, and wait_for's `from` index, start at zero. A
    // missing file is not an error.
    fs::remove(folder / L"journal.jsonl", ignored);
  }
  // The loader reads the client state in the 32-bit view, the start-up check the client key in
  // the default one; under HKCU both are the same key on Windows, written here as each reader asks.
  set_string(kClientState, KEY_WOW64_32KEY, L"EBWebView", folder.wstring());
  set_string(kClients, 0, L"pv", wide(setup.version));
  set_string(kClients, KEY_WOW64_32KEY, L"pv", wide(setup.version));
  return folder;
}

void uninstall() {
  // Deletes each key in both views and ignores failures, such as a key that is already gone.
  for (const wchar_t* key : {kClientState, kClients})
    for (REGSAM view : {REGSAM{0}, REGSAM{KEY_WOW64_32KEY}}) RegDeleteKeyExW(HKEY_CURRENT_USER, key, view, 0);
}

std::vector<Json> read_journal(const fs::path& runtime_folder) {
  std::vector<Json> entries;
  std::ifstream in(runtime_folder / L"journal.jsonl", std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    // getline sets eof when the last line has no newline, so that partial line is dropped until a
    // later read.
    if (in.eof()) break;  // no line end yet: still being written
    // With exceptions off, text that fails to parse yields a non-object and is skipped.
    Json entry = Json::parse(line, nullptr, false);
    if (entry.is_object()) entries.push_back(std::move(entry));
  }
  return entries;
}

bool command(unsigned long pid, const std::string& text) {
  const std::wstring title = std::to_wstring(pid);
  HWND queue = FindWindowExW(HWND_MESSAGE, nullptr, L"VelmoraStandInQueue", title.c_str());
  if (!queue) return false;
  COPYDATASTRUCT data{};
  data.cbData = static_cast<DWORD>(text.size());
  data.lpData = const_cast<char*>(text.data());
  DWORD_PTR answer = 0;
  // Waits up to 10 seconds and aborts if the receiver hangs. It succeeds only on delivery plus a
  // TRUE reply.
  return SendMessageTimeoutW(queue, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG, 10000, &answer) &&
         answer == TRUE;
}

std::optional<Json> Installed::wait_for(const std::function<bool(const Json&)>& match, std::chrono::milliseconds timeout,
                                        std::size_t from) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Rereads the whole journal every 25 ms. The deadline is checked after each scan, so a zero
    // timeout still scans once.
    const auto entries = journal();
    for (std::size_t i = from; i < entries.size(); ++i)
      if (match(entries[i])) return entries[i];
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

}  // namespace velmora::stand_in
