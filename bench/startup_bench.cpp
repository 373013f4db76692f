// How quickly the launcher's window says something and shows the main page, and how much memory
// its own process takes, beside the floor: a minimal WebKitGTK program opening the same splash page.
//
// Each sample starts a fresh process (this program in a child mode) under X (Xvfb is started when
// there is no display). Times are from just before the process is started: "stage" when the splash
// page's __stage has run, "index" when index.html is shown (the launcher: its script's first bridge
// call; the floor: the page's load finished). Peak memory is the child's own maximum resident set;
// the web engine's separate processes are not counted, for either.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "app/startup.h"
#include "shell/bridge_host.h"
#include "shell/native.h"

// Declared for posix_spawn and posix_spawnp, which pass it on so that children and Xvfb inherit
// the environment, including a DISPLAY set by ensure_display.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace velmora;

// Parent and child subtract these readings from one another, so this relies on the steady clock's
// epoch being the same in both processes.
double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
void mark(const char* what) {
  // run_child reads the child's stdout through a pipe and scans it for lines of the form "MARK
  // <what> <ms>".
  std::printf("MARK %s %.3f\n", what, now_ms());
  // Flushed at once so the mark is in the pipe even if the process is torn down soon after.
  std::fflush(stdout);
}

// Returns false until the page has defined window.__stage, and true once it has been called; both
// children keep polling with it until it returns true.
constexpr const char* kStageScript =
    "(function(){ if (!window.__stage) return false; window.__stage('\\u041f\\u0440\\u043e\\u0432\\u0435\\u0440\\u043a\\u0430', "
    "{bar: true}); return true; })()";

// ---- child: the launcher, start-up as the packaged layout runs it -----------------------------
class MarkingShell : public WindowShell {
 public:
  MarkingShell() : inner_(shell::make_native_shell()) {}
  Window& create_window(const WindowOptions& o, Bridge b) override {
    Bridge w;
    w.operations = b.operations;
    // An extra operation that the splash page calls once __stage has run, so the launcher's stage
    // moment is reported from inside the bridge.
    w.operations.push_back("bench_mark");
    // b.call is copied into the lambda, so the wrapper still works after b is gone.
    w.call = [this, inner = b.call](const std::string& op, const Json& args) {
      if (op == "bench_mark") {
        // exchange lets only the first bench_mark print, even when several polls reach the page
        // before the hook sees staged_.
        if (!staged_.exchange(true)) mark("stage");
        return BridgeOutcome{true, true, ""};
      }
      // The first app_version call counts as index.html being shown; later calls just pass
      // through.
      if (op == "app_version" && !indexed_.exchange(true)) {
        mark("index");
        // The page is up: the sample ends here.
        std::thread([this] {
          // The 200 ms lets the call in progress be answered before the window is destroyed, which
          // ends the child's sample.
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          window_->destroy();
        }).detach();
      }
      // Every other operation, and app_version itself, goes to the native bridge unchanged.
      return inner(op, args);
    };
    // Kept for the destroy thread started at the index mark.
    window_ = &inner_->create_window(o, std::move(w));
    return *window_;
  }
  void run(const EventLoopOptions& o) override { inner_->run(o); }
  // Public so the update hook in run_launcher can poll staged_, and atomic because bridge calls
  // and that hook loop run apart.
  std::atomic<bool> staged_{false}, indexed_{false};

 private:
  std::unique_ptr<WindowShell> inner_;
  Window* window_ = nullptr;
};

int run_launcher(const fs::path& root) {
  MarkingShell shell;
  Layout::Options options;
  options.kind = LayoutKind::Packaged;
  options.here = root / "here";
  options.app_dir = root / "app";
  Launcher launcher;
  launcher.layout = Layout::make(options);
  launcher.shell = &shell;
  // Where the self-updater will show its first status: as soon as the splash page can take it.
  launcher.check_and_apply_update = [&](Api&, Window& w) {
    const std::string script = std::string("if (") + kStageScript + ") window.velmora.api.bench_mark();";
    while (!shell.staged_) {
      try {
        w.evaluate_script(script);
      } catch (...) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  // The launcher's return value becomes the child's exit status.
  return velmora::main(launcher);
}

// ---- child: the floor -------------------------------------------------------------------------
struct Floor {
  WebKitWebView* view = nullptr;
  GtkWidget* window = nullptr;
  fs::path index;
  bool staged = false;
};

int run_floor(const fs::path& root) {
  gtk_init(nullptr, nullptr);
  // Static because the callbacks below are captureless lambdas turned into C function pointers
  // with null user data, so this is how they reach the state.
  static Floor f;
  f.index = root / "here" / "index.html";
  f.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(f.window), 1180, 760);
  gtk_window_set_decorated(GTK_WINDOW(f.window), FALSE);
  f.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(f.window), GTK_WIDGET(f.view));
  // Closing the window ends gtk_main, so the child returns and exits.
  g_signal_connect(f.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(f.view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     // load-changed also fires for the splash page; because of the staged test,
                     // only the index.html load, begun after staging, is marked.
                     if (event != WEBKIT_LOAD_FINISHED || !f.staged) return;
                     mark("index");
                     g_timeout_add(200, [](gpointer) -> gboolean { gtk_widget_destroy(f.window); return G_SOURCE_REMOVE; }, nullptr);
                   }),
                   nullptr);
  webkit_web_view_load_uri(f.view, shell::file_uri(root / "here" / "splash.html").c_str());
  gtk_widget_show_all(f.window);
  // Evaluations are asynchronous, so several can be in flight at once; the callback checks
  // f.staged again so the mark is printed and index.html loaded only once.
  g_timeout_add(20, [](gpointer) -> gboolean {
    if (f.staged) return G_SOURCE_REMOVE;
    webkit_web_view_evaluate_javascript(
        f.view, kStageScript, -1, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer) {
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
          // ran holds only when the script returned boolean true; a failed evaluation gives a null
          // value.
          const bool ran = v && jsc_value_is_boolean(v) && jsc_value_to_boolean(v);
          if (v) g_object_unref(v);
          if (ran && !f.staged) {
            f.staged = true;
            mark("stage");
            webkit_web_view_load_uri(f.view, shell::file_uri(f.index).c_str());
          }
        },
        nullptr);
    return G_SOURCE_CONTINUE;
  }, nullptr);
  gtk_main();
  return 0;
}

// ---- parent -------------------------------------------------------------------------------------
struct Sample {
  // Times are ms since just before the spawn. A default Sample has ok false, so early failures
  // return {}.
  double stage = 0, index = 0, peak_mib = 0;
  bool ok = false;
};

fs::path self_path() { return fs::read_symlink("/proc/self/exe"); }

Sample run_child(const char* mode, const fs::path& root) {
  int out[2];
  // A failed pipe or spawn yields a Sample that is not ok, and the benchmark stops with an error.
  if (pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // The child drops its copy of the read end, and the parent closes its write end below; otherwise
  // read would never see end of file.
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string self = self_path().string(), dir = root.string();
  char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(mode), const_cast<char*>(dir.c_str()), nullptr};
  // Taken just before the spawn, so both times include process start-up.
  const double start = now_ms();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return {};
  }
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  rusage usage{};
  // The rusage from wait4 describes the reaped child; its ru_maxrss is the peak used below.
  wait4(pid, &status, 0, &usage);
  Sample s;
  double stage = 0, index = 0;
  // When a kind appears more than once, the last mark wins.
  for (std::size_t pos = 0; (pos = text.find("MARK ", pos)) != std::string::npos; pos += 5) {
    char what[16] = {};
    double t = 0;
    // %15s stops at 15 characters, so the NUL still fits in what[16].
    if (std::sscanf(text.c_str() + pos, "MARK %15s %lf", what, &t) == 2) {
      if (!std::strcmp(what, "stage")) stage = t;
      if (!std::strcmp(what, "index")) index = t;
    }
  }
  // Both marks must be present and the child must end normally; the exit code itself is not
  // checked. Example: start 12000.0 and stage 12345.0 give 345.0 ms.
  s.ok = stage > 0 && index > 0 && WIFEXITED(status);
  s.stage = stage - start;
  s.index = index - start;
  // ru_maxrss is in KiB on Linux, so 204800 becomes 200.0 MiB.
  s.peak_mib = usage.ru_maxrss / 1024.0;
  return s;
}

fs::path prepare_root() {
  // Static so the frontend is copied only once per process. The name carries the pid so that main
  // can remove the folder afterwards.
  static fs::path root;
  if (!root.empty()) return root;
  root = fs::temp_directory_path() / ("velmora-bench-" + std::to_string(getpid()));
  fs::create_directories(root / "here");
  fs::copy(fs::path(VELMORA_SOURCE_DIR) / "frontend", root / "here",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  return root;
}

void BM_StartupBesideTheFloor(benchmark::State& state) {
  const fs::path root = prepare_root();
  // fs_ has a trailing underscore because fs is already the namespace alias.
  double ls = 0, li = 0, lm = 0, fs_ = 0, fi = 0, fm = 0;
  int samples = 0;
  for (auto _ : state) {
    const Sample floor = run_child("--floor", root);
    const Sample launcher = run_child("--launcher", root);
    if (!floor.ok || !launcher.ok) {
      // One failed child ends the whole benchmark, and no averages are reported.
      state.SkipWithError("a child did not reach the main page");
      return;
    }
    ++samples;
    ls += launcher.stage, li += launcher.index, lm += launcher.peak_mib;
    fs_ += floor.stage, fi += floor.index, fm += floor.peak_mib;
    // The reported time is the launcher's index time; floor figures appear only in the counters.
    state.SetIterationTime(launcher.index / 1000.0);
  }
  // This is reached only after all iterations succeed, so samples is at least 1.
  auto avg = [&](double v) { return v / samples; };
  state.counters["launcher_stage_ms"] = avg(ls);
  state.counters["floor_stage_ms"] = avg(fs_);
  // Both sums have the same count, so a ratio of sums equals the ratio of averages: 990 ms over
  // 660 ms gives 1.5.
  state.counters["stage_ratio"] = ls / fs_;
  state.counters["launcher_index_ms"] = avg(li);
  state.counters["floor_index_ms"] = avg(fi);
  state.counters["index_ratio"] = li / fi;
  state.counters["launcher_peak_MiB"] = avg(lm);
  state.counters["floor_peak_MiB"] = avg(fm);
  state.counters["memory_ratio"] = lm / fm;
  std::printf("\n%-18s %12s %12s %8s\n", "", "launcher", "floor", "ratio");
  std::printf("%-18s %12.1f %12.1f %8.2f\n", "first __stage, ms", avg(ls), avg(fs_), ls / fs_);
  std::printf("%-18s %12.1f %12.1f %8.2f\n", "index.html, ms", avg(li), avg(fi), li / fi);
  std::printf("%-18s %12.1f %12.1f %8.2f\n\n", "peak memory, MiB", avg(lm), avg(fm), lm / fm);
}
// UseManualTime reports the SetIterationTime values rather than the parent's own wall time around
// each iteration.
BENCHMARK(BM_StartupBesideTheFloor)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// Stays 0 when a display already existed, so main has nothing to stop.
pid_t xvfb = 0;
void ensure_display() {
  if (const char* d = std::getenv("DISPLAY"); d && *d) return;
  // Tries :81 to :99 and skips any number whose socket or lock file already exists.
  for (int n = 81; n < 100; ++n) {
    if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
    const std::string display = ":" + std::to_string(n);
    char* argv[] = {const_cast<char*>("Xvfb"), const_cast<char*>(display.c_str()), const_cast<char*>("-screen"),
                    const_cast<char*>("0"), const_cast<char*>("1400x900x24"), const_cast<char*>("-nolisten"),
                    const_cast<char*>("tcp"), nullptr};
    // If the spawn fails, DISPLAY stays unset and no other number is tried.
    if (posix_spawnp(&xvfb, "Xvfb", nullptr, nullptr, argv, environ) != 0) return;
    // Waits at most 50 × 100 ms = 5 s for the socket, and sets DISPLAY even if it never appears.
    for (int i = 0; i < 50 && !fs::exists("/tmp/.X11-unix/X" + std::to_string(n)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    setenv("DISPLAY", display.c_str(), 1);
    return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Child modes are checked before benchmark setup, so children never run benchmarks.
  if (argc == 3 && !std::strcmp(argv[1], "--launcher")) return run_launcher(argv[2]);
  if (argc == 3 && !std::strcmp(argv[1], "--floor")) return run_floor(argv[2]);
  // Runs before any child is spawned, so children inherit the DISPLAY set here.
  ensure_display();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (xvfb) {
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
  }
  std::error_code ec;
  // The same pid gives the same name prepare_root built; the error_code keeps a missing folder
  // from throwing.
  fs::remove_all(fs::temp_directory_path() / ("velmora-bench-" + std::to_string(getpid())), ec);
  return 0;
}
