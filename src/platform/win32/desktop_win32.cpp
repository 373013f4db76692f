// Only Win32-specific code: ShellExecuteW for links, MessageBeep for sounds, the shell's known
// folders and its select-in-folder call.
#include "platform/desktop.h"

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#include <knownfolders.h>
#include <objbase.h>

#include "common/text.h"
#include "platform/error.h"

namespace velmora::platform {

bool open_in_browser(const std::string& url) {
  const std::wstring wide = widen(url);
  // Values above 32 mean success; anything else is an error code of the shell.
  const auto code = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  return code > 32;
}

void message_beep(unsigned type) { MessageBeep(type); }

void show_message_box(const std::string& caption, const std::string& text, unsigned type) {
  MessageBoxW(nullptr, widen(text).c_str(), widen(caption).c_str(), type);
}

std::filesystem::path desktop_folder() {
  PWSTR path = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_Desktop, KF_FLAG_DEFAULT, nullptr, &path);
  if (FAILED(hr)) {
    if (path) CoTaskMemFree(path);
    throw_os_error(static_cast<int>(HRESULT_CODE(hr)));
  }
  std::filesystem::path result(path);
  CoTaskMemFree(path);
  return result;
}

bool show_in_folder(const std::filesystem::path& file) {
  // The shell call wants COM on this thread; a bridge call's thread may not have it yet.
  const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  bool shown = false;
  if (PIDLIST_ABSOLUTE item = ILCreateFromPathW(file.c_str())) {
    shown = SUCCEEDED(SHOpenFolderAndSelectItems(item, 0, nullptr, 0));
    ILFree(item);
  }
  if (SUCCEEDED(init)) CoUninitialize();
  return shown;
}

std::string system_version() {
  // RtlGetVersion tells the truth where GetVersionEx answers for the manifest's compatibility.
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  using WineVersionFn = const char*(CDECL*)();
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (!ntdll) return "Windows";
  std::string text = "Windows";
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (auto get = reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
      get && get(&info) == 0)
    text += " " + std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
            std::to_string(info.dwBuildNumber);
  // Support should know when the "Windows" is Wine.
  if (auto wine = reinterpret_cast<WineVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version"))))
    text += std::string(" (Wine ") + wine() + ")";
  return text;
}

}  // namespace velmora::platform
