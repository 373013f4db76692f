// velmora-demo-drive: the launcher's main job, played through the real page in the real window
// against the demonstration service, with a screenshot of every step. scripts/run uses it when
// there is no display to show the window on, and its test runs it the same way.
//
//   velmora-demo-drive --origin URL --app-dir DIR --shots DIR [--login NAME] [--mode KEY]
//                      [--frontend DIR]
//
// The password of the demonstration account comes from VELMORA_DEMO_PASSWORD. The launcher runs
// in the packaged layout with APP_DIR as given; its front end is the embedded one, or a copy of
// --frontend in a build that embeds none. Prints one line per step and exits 0 only when every
// step happened.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/bridge.h"
#include "app/self_update.h"
#include "app/startup.h"
#include "common/json.h"
#include "common/text.h"
#include "platform/zip.h"
#include "runtime/modes.h"
#include "shell/window_probe.h"
#include "update/packaged_frontend.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Options {
  std::string origin;
  fs::path app_dir;
  fs::path shots;
  fs::path frontend;
  std::string login = "demo";
  std::string password;
  std::string mode = "fishing";
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string v = argv[++i];
    if (a == "--origin") o.origin = v;
    else if (a == "--app-dir") o.app_dir = fs::absolute(v);
    else if (a == "--shots") o.shots = fs::absolute(v);
    else if (a == "--frontend") o.frontend = fs::absolute(v);
    else if (a == "--login") o.login = v;
    else if (a == "--mode") o.mode = v;
    else return std::nullopt;
  }
  if (const char* p = std::getenv("VELMORA_DEMO_PASSWORD")) o.password = p;
  if (o.origin.empty() || o.app_dir.empty() || o.shots.empty() || o.password.empty()) return std::nullopt;
  return o;
}

// A JavaScript string literal of any text.
std::string js(const std::string& text) { return dump_json(Json(text), Escape::NonAscii); }

class Steps {
 public:
  explicit Steps(fs::path shots) : shots_(std::move(shots)) {}

  // Records one step; its screenshot is taken at once when it happened.
  bool mark(const std::string& name, bool happened, const std::string& detail = "") {
    std::optional<fs::path> png;
    if (happened) png = test::screenshot_to(shots_ / (number() + "-" + name + ".png"));
    record(name, happened && png, detail, png);
    return happened && png;
  }
  // A step whose picture is of the whole screen (the window has gone).
  bool mark_screen(const std::string& name, bool happened, const std::string& detail = "") {
    const fs::path png = shots_ / (number() + "-" + name + ".png");
    if (happened) test::command_output("import -window root '" + png.string() + "' 2>&1");
    const bool shot = happened && fs::exists(png);
    record(name, shot, detail, shot ? std::optional<fs::path>(png) : std::nullopt);
    return shot;
  }
  bool all_happened() const { return !steps_.empty() && failures_ == 0; }
  std::size_t count() const { return steps_.size(); }

 private:
  std::string number() const {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%02zu", steps_.size() + 1);
    return buffer;
  }
  void record(const std::string& name, bool ok, const std::string& detail, const std::optional<fs::path>& png) {
    steps_.push_back(name);
    if (!ok) ++failures_;
    std::printf("step %-10s %s%s%s\n", name.c_str(), ok ? "ok" : "FAILED",
                detail.empty() ? "" : (" — " + detail).c_str(), png ? (" " + png->string()).c_str() : "");
    std::fflush(stdout);
  }
  fs::path shots_;
  std::vector<std::string> steps_;
  int failures_ = 0;
};

// Every member of the report unpacked: a summary is there, and none of the session's secrets.
bool holds_no_secret(const fs::path& file, const Json& auth) {
  std::vector<std::string> secrets;
  for (const char* field : {"token", "session_token", "hwid"})
    if (auth.contains(field) && auth[field].is_string() && !auth[field].get<std::string>().empty())
      secrets.push_back(auth[field]);
  unzFile zip = platform::open_unzip(file);
  if (!zip || secrets.size() < 2) return false;
  bool summary = false, clean = true;
  for (int r = unzGoToFirstFile(zip); r == UNZ_OK; r = unzGoToNextFile(zip)) {
    unz_file_info64 info{};
    char name[256] = {};
    unzGetCurrentFileInfo64(zip, &info, name, sizeof name - 1, nullptr, 0, nullptr, 0);
    std::string data(info.uncompressed_size, '\0');
    if (unzOpenCurrentFile(zip) != UNZ_OK) {
      clean = false;
      continue;
    }
    const int n = data.empty() ? 0 : unzReadCurrentFile(zip, data.data(), static_cast<unsigned>(data.size()));
    unzCloseCurrentFile(zip);
    if (n != static_cast<int>(data.size())) clean = false;
    summary |= std::string(name) == "summary.txt";
    for (const auto& secret : secrets) clean &= data.find(secret) == std::string::npos;
  }
  unzClose(zip);
  return summary && clean;
}

int run(const Options& o) {
  fs::create_directories(o.shots);
  for (const auto& entry : fs::directory_iterator(o.shots))
    if (entry.path().extension() == ".png") fs::remove(entry.path());

  Launcher launcher;
  Layout::Options layout;
  layout.kind = LayoutKind::Packaged;
  layout.app_dir = o.app_dir;
  if (!update::embedded_frontend().files.empty()) {
    layout.here = update::packaged_here(o.app_dir);
  } else {
    if (o.frontend.empty()) {
      std::fprintf(stderr, "velmora-demo-drive: this build embeds no front end; give --frontend\n");
      return 2;
    }
    layout.here = o.app_dir / "frontend_copy";
    fs::create_directories(layout.here);
    fs::copy(o.frontend, layout.here, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }
  launcher.layout = Layout::make(layout);
  launcher.config.api_base = o.origin;
  // The support report goes beside APP_DIR, not onto this machine's own desktop; no file manager
  // is opened for a run nobody watches.
  const fs::path desktop = o.app_dir.parent_path() / "desktop";
  fs::create_directories(desktop);
  launcher.config.support_report.desktop_folder = [desktop] { return desktop; };
  launcher.config.support_report.show_in_folder = [](const fs::path&) {};
  launcher.gc_cache = [](Api& api) { api._gc_cache(); };

  Steps steps(o.shots);
  Api* api_seen = nullptr;
  std::optional<Json> ready_view;
  // The page launches a mode as soon as its preparation is ready, and shows it ready meanwhile:
  // the launch call is where that moment is caught.
  test::ProbingShell* probe = nullptr;
  const auto is_true = [](const Json& v) { return v.is_boolean() && v.get<bool>(); };
  if (!find_mode(o.mode)) {
    std::fprintf(stderr, "velmora-demo-drive: no mode %s\n", o.mode.c_str());
    return 2;
  }
  const std::string card = "document.querySelector('.card[data-mode=\"" + o.mode + "\"]')";
  test::ProbingShell shell({"launch_bot"}, [&](const std::string&, const Json& args) {
    Window* window = api_seen ? api_seen->_window.load() : nullptr;
    const bool shown = window && ask_page(*window, probe->reports(),
                                          card + ".dataset.state === 'ready' && " + card +
                                              ".querySelector('.badge').textContent === 'Готов'",
                                          is_true, 10s);
    std::this_thread::sleep_for(400ms);
    steps.mark("ready", shown, "the card shows the mode ready as its launch begins");
    BridgeReply reply = dispatch(*api_seen, "launch_bot", args);
    return BridgeOutcome{reply.ok, std::move(reply.result), std::move(reply.error)};
  });
  probe = &shell;
  launcher.shell = &shell;
  auto& reports = shell.reports();

  std::thread follower;
  launcher.check_and_apply_update = [&](Api& api, Window& window) {
    api_seen = &api;
    // The status the updater shows while it asks the service, then the real update check of a
    // packaged launcher: the demonstration service has no release, so the main page follows.
    bool splash = ask_page(window, reports, "typeof window.__stage === 'function'", is_true, 30s).has_value();
    _splash_stage(&window, "Проверка обновлений…", true);
    splash = splash && ask_page(window, reports, "document.getElementById('bar').classList.contains('on')", is_true, 10s);
    std::this_thread::sleep_for(1500ms);
    steps.mark("splash", splash);
    _check_and_apply_update(api, &window);
    follower = std::thread([&] {
      auto page = [&](const std::string& expression, std::chrono::milliseconds timeout = 30s) {
        return ask_page(window, reports, expression, is_true, timeout).has_value();
      };
      auto finish = [&] { window.evaluate_script("window.velmora.api.close()"); };

      const bool main_page = page("document.querySelectorAll('.card').length === 12 && "
                                  "document.getElementById('version').textContent !== ''");
      // The engine paints a moment after the page reported itself ready.
      std::this_thread::sleep_for(1500ms);
      if (!steps.mark("main", main_page)) return finish();

      window.evaluate_script("document.getElementById('account').click()");
      bool form = page("location.pathname.endsWith('/auth.html') && !!document.getElementById('password')");
      if (form) {
        window.evaluate_script("document.getElementById('login').value = " + js(o.login) +
                               "; document.getElementById('password').value = " + js(o.password) + ";");
        std::this_thread::sleep_for(400ms);
      }
      if (!steps.mark("sign-in", form)) return finish();
      window.evaluate_script("document.getElementById('form').requestSubmit()");
      const bool signed_in = page("location.pathname.endsWith('/index.html') && "
                                  "document.getElementById('account').textContent === 'Аккаунт ✓'");
      const Json auth = dispatch(api, "read_auth", Json::array()).result;
      const bool session = auth.is_object() && auth.value("session_token", "").rfind("ses-", 0) == 0;
      std::this_thread::sleep_for(500ms);
      if (!steps.mark("signed-in", signed_in && session, session ? "session stored by write_auth" : "no session"))
        return finish();

      window.evaluate_script(card + ".querySelector('.launch').click()");
      // Part-way: some bytes down, far from all, drawn in the panel with its figures.
      const bool partway = page(
          "(function () { var f = document.getElementById('p-progress-fill'); var p = parseFloat(f.style.width);"
          " return !document.getElementById('p-progress').hidden && p >= 8 && p <= 80 &&"
          " /МБ/.test(document.getElementById('p-progress-text').textContent); })()",
          60s);
      std::this_thread::sleep_for(300ms);
      if (!steps.mark("progress", partway, "the bar part-way")) return finish();

      const bool launched = page(card + ".dataset.state === 'running'", 60s);
      std::this_thread::sleep_for(500ms);
      if (!steps.mark("launched", launched)) return finish();

      window.evaluate_script("document.getElementById('log-toggle').click()");
      const bool log_tail = page("/первый заброс/.test(document.getElementById('log').textContent) && "
                                 "!document.getElementById('log').hidden", 30s);
      std::this_thread::sleep_for(400ms);
      if (!steps.mark("log-tail", log_tail)) return finish();

      window.evaluate_script(card + ".querySelector('.launch').click()");
      const bool stopped = page(card + ".dataset.state === 'stopped' && " + card +
                                ".querySelector('.badge').textContent === 'Готов'", 30s);
      std::this_thread::sleep_for(400ms);
      if (!steps.mark("stopped", stopped)) return finish();

      window.evaluate_script("document.getElementById('report').click()");
      const bool reported = page("/^Сохранён: /.test(document.getElementById('report-status').textContent)", 30s);
      bool clean = false;
      for (const auto& entry : fs::directory_iterator(desktop))
        if (entry.path().extension() == ".zip") clean = holds_no_secret(entry.path(), auth);
      std::this_thread::sleep_for(400ms);
      steps.mark("report", reported && clean, clean ? "the zip is on the desktop and holds no session" : "no clean zip");
      window.evaluate_script("document.getElementById('close').click()");
    });
  };

  const int code = velmora::main(launcher);
  if (follower.joinable()) follower.join();
  std::this_thread::sleep_for(500ms);
  const bool gone = code == 0 && test::launcher_window_id() == 0;
  steps.mark_screen("closed", gone, "the window is gone and the launcher returned " + std::to_string(code));
  if (steps.count() < 11 || !steps.all_happened()) {
    std::printf("the main job did not complete: %zu of 11 steps recorded\n", steps.count());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  const auto options = velmora::parse(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: velmora-demo-drive --origin URL --app-dir DIR --shots DIR [--login NAME] [--mode KEY] "
                 "[--frontend DIR]\n(the password in VELMORA_DEMO_PASSWORD)\n");
    return 2;
  }
  if (!velmora::test::have_display()) {
    std::fprintf(stderr, "velmora-demo-drive: no X display\n");
    return 2;
  }
  return velmora::run(*options);
}
