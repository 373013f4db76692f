// What the launcher needs of its one window, whichever web engine hosts it. Only strings and JSON
// values cross this interface; every call may come from any thread and is marshalled by the back end.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"

namespace velmora {

class Window {
 public:
  virtual ~Window() = default;
  // Runs a script in the page; throws while no page is ready or once the window is gone. The
  // script's own result and failures stay in the page.
  virtual void evaluate_script(const std::string& script) = 0;
  // Shows a local file. Throws once the window is gone, and where the engine says so, when the page
  // did not come up (a back end may wait for that answer on the calling thread).
  virtual void load_page(const std::filesystem::path& file) = 0;
  virtual void minimize() = 0;
  // Closes the window; the event loop ends when it was the last one.
  virtual void destroy() = 0;
};

// The answer to one page call. `ok` false means the call itself could not be made (no such
// operation); an operation's own failure is a result with "ok": false inside it.
struct BridgeOutcome {
  bool ok = false;
  Json result;
  std::string error;
};

// What the page may call: `call` runs on one of the shell's worker threads, never on the UI thread,
// several at a time. `operations` is the list the page sees as window.velmora.api.
struct Bridge {
  std::function<BridgeOutcome(const std::string& op, const Json& args)> call;
  std::vector<std::string> operations;
};

struct WindowOptions {
  std::string title;
  std::filesystem::path first_page;  // a local file
  int width = 1180;
  int height = 760;
  int min_width = 980;
  int min_height = 640;
  // No system title bar or border: the page marks its drag regions with the attribute
  // data-velmora-drag, and the window can still be resized from its edges.
  bool frameless = true;
  // Moving the window by dragging anywhere in it; the launcher keeps it off.
  bool easy_drag = false;
  std::string background = "#0c0c0e";  // "#rrggbb"
};

struct EventLoopOptions {
  // Called once, on a background thread, after the window is shown.
  std::function<void(Window&)> worker;
  bool private_mode = false;
  // The persistent web profile (website data and caches) lives here.
  std::filesystem::path storage_dir;
};

// A web engine host: creates the one window and runs the event loop on the calling thread.
class WindowShell {
 public:
  virtual ~WindowShell() = default;
  // The window is shown once the event loop runs. The shell owns it.
  virtual Window& create_window(const WindowOptions& options, Bridge bridge) = 0;
  // Blocks until the last window is destroyed.
  virtual void run(const EventLoopOptions& options) = 0;
};

}  // namespace velmora
