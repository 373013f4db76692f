// Driving the real launcher window under X from inside its own process: a shell that adds a
// "test_report" operation to the page bridge, questions put to the page, screenshots by window.
#pragma once

#include <condition_variable>
#include <functional>
#include <set>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.h"
#include "shell/window.h"

namespace velmora::test {

// What the page reports through the extra operation "test_report".
class Reports {
 public:
  void push(const Json& value);
  // The first report for which `match` holds, removed from the queue; nothing after the timeout.
  std::optional<Json> take(const std::function<bool(const Json&)>& match, std::chrono::milliseconds timeout);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Json> queue_;
};

// Wraps the system's window shell; the page's bridge gains "test_report" and the given extras.
class ProbingShell : public WindowShell {
 public:
  using Extra = std::function<BridgeOutcome(const std::string& op, const Json& args)>;
  explicit ProbingShell(std::vector<std::string> extra_ops = {}, Extra extra = {});
  Window& create_window(const WindowOptions& options, Bridge bridge) override;
  void run(const EventLoopOptions& options) override;
  Reports& reports() { return reports_; }

 private:
  std::unique_ptr<WindowShell> inner_;
  std::vector<std::string> extra_ops_;
  Extra extra_;
  Reports reports_;
};

// Evaluates `expression` in the page until it reports a value for which `done` holds.
std::optional<Json> ask_page(Window& window, Reports& reports, const std::string& expression,
                             const std::function<bool(const Json&)>& done, std::chrono::milliseconds timeout);

bool have_display();
// The X window of the launcher, by its title; 0 when there is none.
unsigned long launcher_window_id();
std::filesystem::path screenshot_dir();
// Saves a PNG of the launcher's window; the path, or nothing when no window was found.
std::optional<std::filesystem::path> screenshot(const std::string& name);
// The same at a path of the caller's choosing (a name of fixed words, no quotes).
std::optional<std::filesystem::path> screenshot_to(const std::filesystem::path& path);
// "#rrggbb" of one pixel of a PNG.
std::string pixel(const std::filesystem::path& png, int x, int y);
// Output of a command line made of fixed words and numbers only.
std::string command_output(const std::string& command);
void copy_frontend(const std::filesystem::path& to);

}  // namespace velmora::test
