// The layout comes first: windows.h would turn one of its constants into a macro.
#include "runtime/layout.h"
#include "shell/webview2/loader.h"

#include <cstdio>

#include "common/text.h"

namespace velmora::shell::wv2 {

std::string client_state_key() {
  return "Software\\Microsoft\\EdgeUpdate\\ClientState\\" + narrow(RUNTIME_CLIENT_GUID);
}

std::optional<std::filesystem::path> find_runtime_folder(const RuntimeRegistry& registry) {
  // The machine-wide install is tried before the per-user one. A read that throws skips that root,
  // and an empty value counts as not found.
  for (auto root : {platform::RegistryRoot::LocalMachine, platform::RegistryRoot::CurrentUser}) {
    std::optional<std::string> folder;
    try {
      folder = registry(root, client_state_key(), "EBWebView");
    } catch (...) {
      continue;
    }
    if (folder && !folder->empty()) return path_from_utf8(*folder);
  }
  return std::nullopt;
}

std::filesystem::path client_library(const std::filesystem::path& runtime_folder) {
  return runtime_folder / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll";
}

RuntimeRegistry system_runtime_registry() {
  return [](platform::RegistryRoot root, const std::string& key, const std::string& name) {
    // Reads through the 32-bit registry view.
    return platform::read_registry_string(root, key, name, platform::RegistryView::Wow64_32);
  };
}

namespace {

using LoaderEntry = HRESULT(STDMETHODCALLTYPE*)(PCWSTR browser_folder, PCWSTR user_data, IUnknown* options,
                                                ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
using ClientEntry = HRESULT(STDMETHODCALLTYPE*)(bool check_running_instance, int runtime_type, PCWSTR user_data,
                                                IUnknown* options,
                                                ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

std::string hresult_text(HRESULT hr) {
  char code[16];
  // Prints 0x and eight uppercase hex digits; the cast to unsigned long shows a negative failing
  // HRESULT in hex, not with a sign.
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  return code;
}

}  // namespace

LoadResult create_environment(const std::filesystem::path& user_data,
                              ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler,
                              const RuntimeRegistry& registry) {
  // The wide string outlives the entry calls below, so the pointer passed to them stays valid.
  const std::wstring data = user_data.wstring();
  // The libraries are loaded once and stay for the life of the process, as the runtime expects.
  const auto beside = executable_dir() / L"WebView2Loader.dll";
  std::error_code ec;
  // WebView2Loader.dll beside the executable is preferred. A missing file, a failed load or a
  // missing export falls through to the registry. Once the loader's entry is called, its result is
  // final, failure included.
  if (std::filesystem::is_regular_file(beside, ec)) {
    if (HMODULE loader = LoadLibraryW(beside.c_str())) {
      if (auto entry = reinterpret_cast<LoaderEntry>(
              reinterpret_cast<void*>(GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")))) {
        const HRESULT hr = entry(nullptr, data.c_str(), nullptr, handler);
        if (SUCCEEDED(hr)) return {hr, ""};
        return {hr, "WebView2Loader.dll: " + hresult_text(hr)};
      }
    }
  }
  // Without the loader, the runtime's own client library is located through the registry and its
  // entry is called directly.
  const auto folder = find_runtime_folder(registry);
  if (!folder) return {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "WebView2 Runtime не найден в реестре"};
  const auto dll = client_library(*folder);
  HMODULE client = LoadLibraryW(dll.c_str());
  if (!client) {
    // The error code is read straight after the failed load, before another call can overwrite it.
    const DWORD err = GetLastError();
    return {HRESULT_FROM_WIN32(err), "не удалось загрузить " + path_to_utf8(dll)};
  }
  auto entry = reinterpret_cast<ClientEntry>(
      reinterpret_cast<void*>(GetProcAddress(client, "CreateWebViewEnvironmentWithOptionsInternal")));
  if (!entry) return {HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND), "в " + path_to_utf8(dll) + " нет точки входа"};
  // Passes check_running_instance as true and runtime_type as 0. On success the environment
  // reaches the caller later, through handler.
  const HRESULT hr = entry(true, 0, data.c_str(), nullptr, handler);
  if (FAILED(hr)) return {hr, "WebView2: " + hresult_text(hr)};
  return {hr, ""};
}

}  // namespace velmora::shell::wv2
