// The engine-independent half of the page bridge: the script injected into every page, the
// message shape both engines carry, and the pool of worker threads on which calls run. A back end
// only moves the message text in and the reply text out, on its own UI thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "common/json.h"
#include "shell/window.h"

namespace velmora::shell {

// A call of a bridge operation: {"id", "op", "args"}.
struct PageCall {
  Json id;
  std::string op;
  Json args;
};

// A request the shell serves itself, never the bridge: {"shell": name}, e.g. "drag" on a mousedown
// over a drag region.
struct ShellRequest {
  std::string name;
};

// A message that cannot be served. With an id the page still gets an answer, so no call hangs.
struct BadMessage {
  Json id;  // null when the message carried none
  std::string error;
};

using PageMessage = std::variant<PageCall, ShellRequest, BadMessage>;

PageMessage parse_page_message(std::string_view text);

// {"id", "ok": true, "result"} or {"id", "ok": false, "error"}, every non-ASCII character escaped so
// the text survives any engine's string conversion.
std::string reply_text(const Json& id, const BridgeOutcome& outcome);

// How the injected script reaches the host.
enum class Transport {
  WebKitReply,   // window.webkit.messageHandlers.velmora.postMessage(text) → Promise of the reply text
  WebView2,      // window.chrome.webview.postMessage(text); replies arrive as "message" events
};

// The script that runs before any page script: window.velmora.api.<op>(...args) for each operation,
// window.velmora.call(op, args) for any name, the velmora-ready event, and the drag regions.
std::string injected_script(Transport transport, const std::vector<std::string>& operations);

// A small fixed pool of threads; tasks run in arrival order, several at once.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  // Finishes the tasks already started, drops the ones still queued, and joins.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  void submit(std::function<void()> task);

 private:
  void loop();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

inline constexpr std::size_t BRIDGE_WORKERS = 4;

// Serves page messages: a call runs on the pool and its reply text goes to `deliver` (from the
// worker thread; the back end moves it to its UI thread); a shell request goes to `on_shell` on the
// calling thread. Returns whether `deliver` will be called; when not, the message needs no answer.
class BridgeHost {
 public:
  explicit BridgeHost(Bridge bridge, std::size_t workers = BRIDGE_WORKERS);
  const Bridge& bridge() const { return bridge_; }

  bool receive(std::string_view text, std::function<void(std::string reply)> deliver,
               const std::function<void(const ShellRequest&)>& on_shell);

 private:
  Bridge bridge_;
  WorkerPool pool_;
};

// "#rrggbb" → red, green, blue; nothing for any other text.
struct Rgb {
  unsigned char r, g, b;
};
std::optional<Rgb> parse_colour(std::string_view hex);

// file:///... for a local path, every byte outside the unreserved set percent-encoded (UTF-8), so a
// Cyrillic user folder survives; on Windows the drive letter keeps its colon.
std::string file_uri(const std::filesystem::path& path);

}  // namespace velmora::shell
