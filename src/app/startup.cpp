/*
 * Runs the launcher from start to exit: without the WebView2 runtime it warns and stops. Otherwise
 * it opens the frameless window on the splash page, clears the web view's caches if the front end
 * changed, and runs the event loop. The loop's worker updates, collects and then loads index.html.
 * The Api and a copy of the Launcher sit behind shared pointers, so the worker and the bridge keep
 * them alive past the loop.
 */
#include "app/startup.h"

#include <chrono>
#include <memory>

#include "app/bridge.h"
#include "common/text.h"
#include "platform/desktop.h"
#include "platform/file_time.h"
#include "platform/files.h"

namespace velmora {

bool webview2_runtime_installed(const RegistryLookup& lookup) {
  using platform::RegistryRoot;
  using platform::RegistryView;
  const std::string key(WEBVIEW2_CLIENT_KEY);
  // Local machine under the 32-bit view first, then its default view, then the current user; the
  // first place with a usable version wins.
  const std::pair<RegistryRoot, RegistryView> places[] = {
      {RegistryRoot::LocalMachine, RegistryView::Wow64_32},
      {RegistryRoot::LocalMachine, RegistryView::Default},
      {RegistryRoot::CurrentUser, RegistryView::Default},
  };
  for (const auto& [root, view] : places) {
    std::optional<std::string> version;
    try {
      // A lookup that throws counts as nothing found at that place, and the search goes on.
      version = lookup(root, view, key, "pv");
    } catch (...) {
      continue;
    }
    if (version && !version->empty() && *version != "0.0.0.0") return true;
  }
  return false;
}

bool _webview2_available() {
#ifdef _WIN32
  return webview2_runtime_installed([](platform::RegistryRoot root, platform::RegistryView view, const std::string& key,
                                       const std::string& name) {
    return platform::read_registry_string(root, key, name, view);
  });
#else
  return true;
#endif
}

std::string webview2_missing_text() {
  return "Для работы Velmora Helper нужен компонент Microsoft Edge WebView2 Runtime.\n\n"
         "Сейчас откроется страница загрузки — установите «Evergreen Standalone Installer», затем запустите "
         "лаунчер снова.";
}

void _warn_missing_webview2() {
  try {
    platform::show_message_box(std::string(WINDOW_TITLE), webview2_missing_text(), 16);  // MB_ICONHAND, one OK
  } catch (...) {
  }
  try {
    platform::open_in_browser(std::string(WEBVIEW2_DOWNLOAD_URL));
  } catch (...) {
  }
}

std::string frontend_signature(const std::filesystem::path& here) {
  bool any = false;
  std::int64_t newest = 0;
  for (const char* name : {"index.html", "auth.html", "app.js"}) {
    const auto stamp = platform::modified_ns(here / name);
    if (!stamp) continue;
    const std::int64_t ns = *stamp;
    // The first stamp found seeds the maximum, so any value can win; a missing file is skipped.
    newest = any ? std::max(newest, ns) : ns;
    any = true;
  }
  return any ? std::to_string(newest) : "0";
}

namespace {

std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

}  // namespace

void _bust_webview_cache_if_changed(const Layout& layout) {
  try {
    const std::string signature = frontend_signature(layout.HERE);
    const auto marker = layout.STORAGE_DIR / std::string(FRONTEND_SIG_FILE);
    const std::string stored = trimmed(platform::read_file(marker).value_or(""));
    // The same signature as stored means the caches were already cleared for these files, so
    // nothing is touched.
    if (signature == stored) return;
    const auto profiles = layout.STORAGE_DIR / "EBWebView";
    for (const char* name : {"Cache", "Code Cache", "GPUCache"}) {
      std::error_code ec;
      // Each folder directly under EBWebView is taken as a profile; if EBWebView is missing, ec
      // ends the loop at once.
      for (auto it = std::filesystem::directory_iterator(profiles, ec); !ec && it != std::filesystem::directory_iterator();
           it.increment(ec)) {
        std::error_code ignored;
        if (!it->is_directory(ignored)) continue;
        const auto target = it->path() / name;
        // symlink_status does not follow a link, so a link with a cache folder's name is itself
        // removed; only a missing entry is skipped.
        if (std::filesystem::symlink_status(target, ignored).type() == std::filesystem::file_type::not_found) continue;
        std::filesystem::remove_all(target, ignored);
      }
    }
    platform::write_file_atomic(marker, signature);
  } catch (...) {
    // The marker stays as it was, so the next start checks again.
  }
}

std::string splash_stage_script(const Json& text, bool bar) {
  // The text becomes a JSON string with non-ASCII escaped, so quotes or line breaks in it cannot
  // break the script.
  return "window.__stage && window.__stage(" + dump_json(Json(text_form(text)), Escape::NonAscii) + "," +
         dump_json(Json{{"bar", bar}}, Escape::NonAscii) + ")";
}

void _splash_stage(Window* window, const Json& text, bool bar) {
  if (!window) return;
  try {
    window->evaluate_script(splash_stage_script(text, bar));
  } catch (...) {
  }
}

Bridge page_bridge(std::shared_ptr<Api> api) {
  Bridge bridge;
  bridge.operations = bridge_operations();
  // The lambda holds a share of the Api, so page calls stay valid after main's own pointer is
  // gone.
  bridge.call = [api](const std::string& op, const Json& args) {
    BridgeReply reply = dispatch(*api, op, args);
    return BridgeOutcome{reply.ok, std::move(reply.result), std::move(reply.error)};
  };
  return bridge;
}

void _startup_worker(const Launcher& launcher, Api& api, Window& window) {
  const auto index = launcher.layout.HERE / "index.html";
  try {
    // The update runs first because it may end the process; the collection runs only in a frozen
    // layout, and index.html loads last.
    if (launcher.check_and_apply_update) launcher.check_and_apply_update(api, window);
    if (launcher.layout.FROZEN && launcher.gc_cache) launcher.gc_cache(api);
    window.load_page(index);
  } catch (...) {
    try {
      window.load_page(index);
    } catch (...) {
    }
  }
}

int main(const Launcher& launcher) {
  if (!launcher.webview2_available()) {
    launcher.warn_missing_webview2();
    return 0;
  }
  // The start-up worker may outlive the event loop (an update still downloading when the player
  // closes the window); it keeps what it uses alive itself.
  auto api = std::make_shared<Api>(launcher.layout, launcher.config);
  auto setup = std::make_shared<Launcher>(launcher);

  WindowOptions options;
  options.title = std::string(WINDOW_TITLE);
  options.first_page = launcher.layout.HERE / "splash.html";
  options.width = 1180;
  options.height = 760;
  options.min_width = 980;
  options.min_height = 640;
  options.frameless = true;
  options.easy_drag = false;
  options.background = std::string(WINDOW_BACKGROUND);
  Window& window = launcher.shell->create_window(options, page_bridge(api));
  // The Api reaches the window through this pointer, which is cleared once the loop returns.
  api->_window = &window;

  std::error_code ec;
  // The storage folder must exist before the cache check reads and writes its marker; a failure
  // here is ignored.
  std::filesystem::create_directories(launcher.layout.STORAGE_DIR, ec);
  _bust_webview_cache_if_changed(launcher.layout);

  EventLoopOptions loop;
  loop.worker = [api, setup](Window& w) { _startup_worker(*setup, *api, w); };
  loop.private_mode = false;
  loop.storage_dir = launcher.layout.STORAGE_DIR;
  launcher.shell->run(loop);
  api->_window = nullptr;
  return 0;
}

}  // namespace velmora
