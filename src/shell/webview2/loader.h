// Finds and starts the installed WebView2 Runtime without the SDK's loader library: the runtime's
// folder from EdgeUpdate's client state, its client library, and that library's entry point.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/registry.h"
#include "shell/webview2/webview2_abi.h"

namespace velmora::shell::wv2 {

// Reads one string value from the 32-bit view of the registry; nothing on any failure.
using RuntimeRegistry =
    std::function<std::optional<std::string>(platform::RegistryRoot root, const std::string& key, const std::string& name)>;

std::string client_state_key();

// The versioned runtime folder: the value "EBWebView" of the stable channel's client state,
// machine-wide first, then the user's own installation.
std::optional<std::filesystem::path> find_runtime_folder(const RuntimeRegistry& registry);

// The client library of a 64-bit process inside a runtime folder.
std::filesystem::path client_library(const std::filesystem::path& runtime_folder);

struct LoadResult {
  HRESULT hr = E_FAIL;
  std::string error;  // why no environment creation was started; empty on success
};

// Starts creating an environment whose user-data folder is `user_data`; `handler` is called on this
// thread's message loop. Prefers a WebView2Loader.dll beside the executable, else the installed
// runtime's client library. Fails cleanly when neither can be found or lacks its entry point.
LoadResult create_environment(const std::filesystem::path& user_data,
                              ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler,
                              const RuntimeRegistry& registry);

// The registry as the running process sees it.
RuntimeRegistry system_runtime_registry();

}  // namespace velmora::shell::wv2
