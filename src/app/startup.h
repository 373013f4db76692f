// The launcher's start: the WebView2 check, the main window on the splash page, the cache bust,
// and the start-up worker that leads from the splash page to the main page.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/api.h"
#include "common/json.h"
#include "platform/registry.h"
#include "runtime/layout.h"
#include "shell/window.h"

namespace velmora {

inline constexpr std::string_view WINDOW_TITLE = "Velmora Helper";
inline constexpr std::string_view WINDOW_BACKGROUND = "#0c0c0e";
inline constexpr std::string_view WEBVIEW2_DOWNLOAD_URL = "https://developer.microsoft.com/microsoft-edge/webview2/";
inline constexpr std::string_view FRONTEND_SIG_FILE = ".frontend_sig";
inline constexpr std::string_view WEBVIEW2_CLIENT_KEY =
    "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// Reads one string value; nothing on any failure (missing key or value, access denied).
using RegistryLookup = std::function<std::optional<std::string>(platform::RegistryRoot, platform::RegistryView,
                                                                const std::string& key, const std::string& name)>;

// The runtime's client key under the three roots and views in their order: installed when some
// "pv" is non-empty and not "0.0.0.0".
bool webview2_runtime_installed(const RegistryLookup& lookup);
// True on a system other than Windows.
bool _webview2_available();

std::string webview2_missing_text();
// The message box, then the runtime's download page in the default browser; failures ignored.
void _warn_missing_webview2();

// The largest modification time of index.html, auth.html and app.js in `here`, in nanoseconds since
// 1970 as decimal text; "0" when none exists.
std::string frontend_signature(const std::filesystem::path& here);
// Clears the web view's caches when the front end changed since the last clearing. Silent.
void _bust_webview_cache_if_changed(const Layout& layout);

// The status script for the splash page, every non-ASCII character of the text as a \u escape.
std::string splash_stage_script(const Json& text, bool bar);
// Shows a start-up status on the splash page; no window, no page or no __stage: nothing happens.
void _splash_stage(Window* window, const Json& text, bool bar = false);

// The page bridge over the one dispatch table.
Bridge page_bridge(std::shared_ptr<Api> api);

// Everything the start needs from outside: the folders, the configuration, the window shell and
// the steps that later parts of the launcher plug in.
struct Launcher {
  Layout layout;
  ApiConfig config;
  WindowShell* shell = nullptr;
  std::function<bool()> webview2_available = _webview2_available;
  std::function<void()> warn_missing_webview2 = _warn_missing_webview2;
  // The self-updater; it acts in the packaged layout only and may end the process.
  std::function<void(Api& api, Window& window)> check_and_apply_update;
  // The collection of blobs that no installed mode refers to; called in the packaged layout only.
  std::function<void(Api& api)> gc_cache;
};

// The whole life of the launcher; returns its exit code once the window is gone.
int main(const Launcher& launcher);

// On the start-up thread: update, collection, main page; any error gives the main page one more try.
void _startup_worker(const Launcher& launcher, Api& api, Window& window);

}  // namespace velmora
