/*
 * Supports tests that drive the real launcher window from inside its own process. ProbingShell
 * wraps the native shell and adds a "test_report" bridge operation whose first argument is queued
 * in a Reports object; ask_page evaluates script that calls this operation with a tagged value and
 * then waits for the report carrying that tag. Reports is guarded by a mutex and a condition
 * variable, so the bridge can push from any thread while a test waits in take. The remaining
 * helpers run X command-line tools through popen to find this process's window, save it as a PNG
 * and read single pixels.
 */
#include "shell/window_probe.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "common/text.h"
#include "shell/native.h"
#include "support/support.h"

// The web engine's own libraries keep caches for the life of the process; they are not ours.
extern "C" const char* __lsan_default_suppressions() {
  // Each line is a LeakSanitizer pattern matched against the frames of a reported leak; all
  // patterns form one newline-separated string.
  return "leak:libgtk-3\nleak:libgdk-3\nleak:libglib-2\nleak:libgobject-2\nleak:libgio-2\nleak:libwebkit2gtk\n"
         "leak:libjavascriptcoregtk\nleak:libfontconfig\nleak:libpango\nleak:libcairo\nleak:libharfbuzz\n"
         "leak:libEGL\nleak:libGL\nleak:libgbm\nleak:libX11\nleak:libxkbcommon\nleak:libatk\nleak:libdbus\n"
         "leak:libsoup\nleak:libgdk_pixbuf\nleak:librsvg\nleak:libepoxy\nleak:libwayland\nleak:libmesa\n";
}

namespace velmora::test {

void Reports::push(const Json& value) {
  {
    std::lock_guard lock(m_);
    queue_.push_back(value);
  }
  // notify_all wakes every waiting take, because each waits for its own match and only that caller
  // can tell whether the new report is its own.
  cv_.notify_all();
}

std::optional<Json> Reports::take(const std::function<bool(const Json&)>& match, std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The whole queue is scanned on each wake-up, so a report that matches no current caller stays
    // queued for a later take.
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (match(*it)) {
        Json v = *it;
        queue_.erase(it);
        return v;
      }
    }
    // wait_until releases the lock while waiting; any wake-up before the deadline leads to a new
    // scan, and the fixed deadline bounds the total wait even across spurious wake-ups.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
  }
}

ProbingShell::ProbingShell(std::vector<std::string> extra_ops, Extra extra)
    : inner_(shell::make_native_shell()), extra_ops_(std::move(extra_ops)), extra_(std::move(extra)) {}

Window& ProbingShell::create_window(const WindowOptions& options, Bridge bridge) {
  Bridge wrapped;
  wrapped.operations = bridge.operations;
  wrapped.operations.push_back("test_report");
  for (const auto& op : extra_ops_) wrapped.operations.push_back(op);
  // The wrapper captures `this`, so the window's bridge must not outlive the shell; "test_report"
  // is checked first, then the extras in order, and any other operation goes to the original call.
  wrapped.call = [this, inner = bridge.call](const std::string& op, const Json& args) {
    if (op == "test_report") {
      // Only the first argument is queued; a call with no arguments queues null.
      reports_.push(args.is_array() && !args.empty() ? args[0] : Json(nullptr));
      return BridgeOutcome{true, true, ""};
    }
    for (const auto& extra : extra_ops_)
      if (op == extra) return extra_(op, args);
    return inner(op, args);
  };
  return inner_->create_window(options, std::move(wrapped));
}

void ProbingShell::run(const EventLoopOptions& options) { inner_->run(options); }

std::optional<Json> ask_page(Window& window, Reports& reports, const std::string& expression,
                             const std::function<bool(const Json&)>& done, std::chrono::milliseconds timeout) {
  // The counter is shared by all calls, so no two questions in the process carry the same tag.
  static std::atomic<int> next{1};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const int tag = next++;
    // The try/catch inside the script keeps a page whose bridge is not ready from throwing; that
    // round then times out and is asked again.
    const std::string script = "try { window.velmora.api.test_report({probe: " + std::to_string(tag) +
                               ", value: (" + expression + ")}); } catch (e) {}";
    try {
      // Evaluation errors are ignored for the same reason: the loop asks again until the deadline.
      window.evaluate_script(script);
    } catch (...) {
    }
    const auto got = reports.take(
        [tag](const Json& j) { return j.is_object() && j.value("probe", 0) == tag; }, std::chrono::milliseconds(1500));
    // A report whose value fails `done` still uses up its tag; the next round asks with a new tag
    // after a 150 ms pause.
    if (got && done((*got)["value"])) return (*got)["value"];
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  return std::nullopt;
}

bool have_display() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
  }
  return out;
}

unsigned long launcher_window_id() {
  // This process's own window only: another launcher on the display is not ours to look at.
  const std::string out = command_output("xdotool search --onlyvisible --pid " + std::to_string(getpid()) +
                                         " --name '^Velmora Helper$' 2>/dev/null");
  // The search prints one window id per line; strtoul reads the first and gives 0 for empty
  // output.
  return std::strtoul(out.c_str(), nullptr, 10);
}

std::filesystem::path screenshot_dir() {
  auto dir = fixture_program("fake_bot").parent_path() / "screenshots";
  std::filesystem::create_directories(dir);
  return dir;
}

std::optional<std::filesystem::path> screenshot_to(const std::filesystem::path& path) {
  const unsigned long id = launcher_window_id();
  if (!id) return std::nullopt;
  // The old file is removed first, so the existence check below shows that this capture wrote the
  // file.
  std::filesystem::remove(path);
  command_output("import -window " + std::to_string(id) + " '" + path.string() + "' 2>&1");
  if (!std::filesystem::exists(path)) return std::nullopt;
  std::printf("screenshot: %s\n", path.string().c_str());
  return path;
}

std::optional<std::filesystem::path> screenshot(const std::string& name) {
  return screenshot_to(screenshot_dir() / (name + ".png"));
}

std::string pixel(const std::filesystem::path& png, int x, int y) {
  const std::string out = command_output("convert '" + png.string() + "' -format '%[hex:p{" + std::to_string(x) + "," +
                                         std::to_string(y) + "}]' info: 2>/dev/null");
  // Only the first six hex digits are kept, lower-cased, and any further digits are dropped.
  std::string hex = ascii_lower(out.substr(0, 6));
  return "#" + hex;
}

void copy_frontend(const std::filesystem::path& to) {
  std::filesystem::create_directories(to);
  // overwrite_existing lets a test copy into a folder that already holds an earlier copy.
  std::filesystem::copy(std::filesystem::path(VELMORA_SOURCE_DIR) / "frontend", to,
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
}

}  // namespace velmora::test
