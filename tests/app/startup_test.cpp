// The start: WebView2 check, cache bust, splash status, the start-up worker and the order of main.
#include "app/startup.h"

#include <gtest/gtest.h>

#include <mutex>

#include "app/bridge.h"
#include "common/text.h"
#include "platform/files.h"
#include "support/support.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace velmora {
namespace {

using platform::RegistryRoot;
using platform::RegistryView;
using test::TempDir;

// ---- WebView2 check -------------------------------------------------------------------------

struct Place {
  RegistryRoot root;
  RegistryView view;
  bool operator==(const Place&) const = default;
};
const Place kLm32{RegistryRoot::LocalMachine, RegistryView::Wow64_32};
const Place kLm{RegistryRoot::LocalMachine, RegistryView::Default};
const Place kCu{RegistryRoot::CurrentUser, RegistryView::Default};

TEST(WebView2Check, ClientKeyTable) {
  struct Case {
    const char* name;
    std::vector<std::pair<Place, std::string>> values;  // "pv" per place; absent: no key
    bool installed;
  };
  const std::vector<Case> cases{
      {"nothing installed", {}, false},
      {"only the user's own install", {{kCu, "120.0.2210.91"}}, true},
      {"32-bit machine view", {{kLm32, "119.0.1"}}, true},
      {"default machine view", {{kLm, "119.0.1"}}, true},
      {"0.0.0.0 in every view", {{kLm32, "0.0.0.0"}, {kLm, "0.0.0.0"}, {kCu, "0.0.0.0"}}, false},
      {"empty in every view", {{kLm32, ""}, {kLm, ""}, {kCu, ""}}, false},
      {"placeholders first, user install last", {{kLm32, "0.0.0.0"}, {kLm, ""}, {kCu, "1.2.3.4"}}, true},
  };
  for (const auto& c : cases) {
    std::vector<Place> asked;
    const bool got = webview2_runtime_installed([&](RegistryRoot root, RegistryView view, const std::string& key,
                                                    const std::string& name) -> std::optional<std::string> {
      EXPECT_EQ(key, "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}");
      EXPECT_EQ(name, "pv");
      asked.push_back({root, view});
      for (const auto& [place, value] : c.values)
        if (place == Place{root, view}) return value;
      return std::nullopt;
    });
    EXPECT_EQ(got, c.installed) << c.name;
    if (!c.installed) EXPECT_EQ(asked, (std::vector<Place>{kLm32, kLm, kCu})) << c.name << ": all three, in order";
  }
}

TEST(WebView2Check, AFailingLookupMovesOnToTheNextView) {
  int calls = 0;
  EXPECT_TRUE(webview2_runtime_installed([&](RegistryRoot root, RegistryView, const std::string&, const std::string&)
                                             -> std::optional<std::string> {
    ++calls;
    if (root == RegistryRoot::LocalMachine) throw std::runtime_error("access denied");
    return "118.0";
  }));
  EXPECT_EQ(calls, 3);
}

#ifdef _WIN32
TEST(WebView2Check, TheTestPrefixHasNoRuntime) { EXPECT_FALSE(_webview2_available()); }

TEST(WebView2Check, RegistryReaderSeesWhatWasWritten) {
  const std::wstring key = L"Software\\VelmoraTests\\reader-" + std::to_wstring(GetCurrentProcessId());
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr), ERROR_SUCCESS);
  const std::wstring version = L"версия 1.2";
  RegSetValueExW(h, L"pv", 0, REG_SZ, reinterpret_cast<const BYTE*>(version.c_str()),
                 static_cast<DWORD>((version.size() + 1) * sizeof(wchar_t)));
  const DWORD number = 7;
  RegSetValueExW(h, L"n", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
  RegCloseKey(h);
  const std::string k = narrow(key);
  EXPECT_EQ(platform::read_registry_string(RegistryRoot::CurrentUser, k, "pv"), "версия 1.2");
  EXPECT_EQ(platform::read_registry_string(RegistryRoot::CurrentUser, k, "n"), std::nullopt) << "no string";
  EXPECT_EQ(platform::read_registry_string(RegistryRoot::CurrentUser, k, "missing"), std::nullopt);
  EXPECT_EQ(platform::read_registry_string(RegistryRoot::CurrentUser, k + "\\nope", "pv"), std::nullopt);
  RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
}
#else
TEST(WebView2Check, PassesOnASystemOtherThanWindows) { EXPECT_TRUE(_webview2_available()); }
#endif

// ---- cache bust -----------------------------------------------------------------------------

class CacheBust : public ::testing::Test {
 protected:
  TempDir dir_{"bust"};
  Layout layout_ = test::make_layout(dir_.path(), LayoutKind::Packaged);
  std::filesystem::path profiles() const { return layout_.STORAGE_DIR / "EBWebView"; }
  std::filesystem::path marker() const { return layout_.STORAGE_DIR / ".frontend_sig"; }

  static void put(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    test::write_text(file, text);
  }
  void make_profile_tree() {
    for (const char* profile : {"Default", "Profile 1"})
      for (const char* name : {"Cache", "Code Cache", "GPUCache", "Local Storage"}) put(profiles() / profile / name / "data", "x");
    put(profiles() / "Default" / "Cache" / "deep" / "f", "x");
    put(profiles() / "Local State", "{}");
  }
  int caches_left() const {
    int n = 0;
    for (const char* profile : {"Default", "Profile 1"})
      for (const char* name : {"Cache", "Code Cache", "GPUCache"}) n += std::filesystem::exists(profiles() / profile / name);
    return n;
  }
  void stamp(const char* file, std::int64_t seconds, std::int64_t hundred_ns) {
    std::filesystem::create_directories(layout_.HERE);
    test::write_text(layout_.HERE / file, "<p>");
#ifdef _WIN32
    // The C runtime under std::filesystem keeps whole seconds only; the system keeps 100 ns.
    const std::int64_t ticks = (seconds * 10000000 + hundred_ns) + 116444736000000000;
    FILETIME ft{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(ticks >> 32)};
    HANDLE h = CreateFileW((layout_.HERE / file).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    SetFileTime(h, nullptr, nullptr, &ft);
    CloseHandle(h);
#else
    const auto sys = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(seconds) + std::chrono::nanoseconds(hundred_ns * 100)));
    std::filesystem::last_write_time(layout_.HERE / file, std::chrono::file_clock::from_sys(sys));
#endif
  }
  bool everything_else_kept() const {
    return std::filesystem::exists(profiles() / "Default" / "Local Storage" / "data") &&
           std::filesystem::exists(profiles() / "Profile 1" / "Local Storage" / "data") &&
           std::filesystem::exists(profiles() / "Local State");
  }
};

TEST_F(CacheBust, SignatureIsTheNewestFrontEndFileInNanoseconds) {
  EXPECT_EQ(frontend_signature(layout_.HERE), "0") << "no front-end file";
  stamp("index.html", 1735787045, 1234567);  // 2025-01-02 03:04:05.1234567 UTC
  EXPECT_EQ(frontend_signature(layout_.HERE), "1735787045123456700");
  stamp("app.js", 1735787046, 0);
  stamp("auth.html", 1600000000, 0);
  stamp("splash.html", 1900000000, 0);  // not part of the signature
  EXPECT_EQ(frontend_signature(layout_.HERE), "1735787046000000000");
}

TEST_F(CacheBust, FirstStartClearsTheCachesAndWritesTheMarker) {
  stamp("index.html", 1735787045, 0);
  make_profile_tree();
  _bust_webview_cache_if_changed(layout_);
  EXPECT_EQ(caches_left(), 0);
  EXPECT_TRUE(everything_else_kept());
  EXPECT_EQ(test::read_text(marker()), "1735787045000000000") << "no line end";
}

TEST_F(CacheBust, UnchangedFrontEndKeepsTheCaches) {
  stamp("app.js", 1735787045, 0);
  std::filesystem::create_directories(layout_.STORAGE_DIR);  // as main makes it before the bust
  _bust_webview_cache_if_changed(layout_);
  make_profile_tree();
  _bust_webview_cache_if_changed(layout_);
  EXPECT_EQ(caches_left(), 6);
}

TEST_F(CacheBust, MarkerWithALineEndStillMatches) {
  stamp("auth.html", 1735787045, 0);
  put(marker(), " 1735787045000000000\r\n");
  make_profile_tree();
  _bust_webview_cache_if_changed(layout_);
  EXPECT_EQ(caches_left(), 6);
}

TEST_F(CacheBust, ChangedFrontEndClearsAgain) {
  stamp("app.js", 1735787045, 0);
  std::filesystem::create_directories(layout_.STORAGE_DIR);
  _bust_webview_cache_if_changed(layout_);
  make_profile_tree();
  stamp("app.js", 1735787099, 0);
  _bust_webview_cache_if_changed(layout_);
  EXPECT_EQ(caches_left(), 0);
  EXPECT_TRUE(everything_else_kept());
  EXPECT_EQ(test::read_text(marker()), "1735787099000000000");
}

TEST_F(CacheBust, NoFrontEndGivesZero) {
  make_profile_tree();
  _bust_webview_cache_if_changed(layout_);
  EXPECT_EQ(test::read_text(marker()), "0");
  EXPECT_EQ(caches_left(), 0);
}

// ---- splash status and the start-up worker --------------------------------------------------

class FakeWindow : public Window {
 public:
  std::mutex m;
  std::vector<std::string> scripts;
  std::vector<std::filesystem::path> pages;
  int load_failures = 0;  // the next loads that throw
  bool script_throws = false;
  int minimized = 0, destroyed = 0;

  void evaluate_script(const std::string& script) override {
    if (script_throws) throw std::runtime_error("page not ready");
    std::lock_guard lock(m);
    scripts.push_back(script);
  }
  void load_page(const std::filesystem::path& file) override {
    std::lock_guard lock(m);
    pages.push_back(file);
    if (load_failures > 0) {
      --load_failures;
      throw std::runtime_error("gone");
    }
  }
  void minimize() override { ++minimized; }
  void destroy() override { ++destroyed; }
};

TEST(SplashStage, ScriptTextIsExact) {
  FakeWindow w;
  _splash_stage(&w, "Проверка обновлений…", true);
  _splash_stage(&w, "Ready \"now\"");
  ASSERT_EQ(w.scripts.size(), 2u);
  EXPECT_EQ(w.scripts[0],
            "window.__stage && window.__stage(\"\\u041f\\u0440\\u043e\\u0432\\u0435\\u0440\\u043a\\u0430 "
            "\\u043e\\u0431\\u043d\\u043e\\u0432\\u043b\\u0435\\u043d\\u0438\\u0439\\u2026\",{\"bar\": true})");
  EXPECT_EQ(w.scripts[1], "window.__stage && window.__stage(\"Ready \\\"now\\\"\",{\"bar\": false})");
}

TEST(SplashStage, NoWindowOrAFailingPageIsSilent) {
  _splash_stage(nullptr, "x");
  FakeWindow w;
  w.script_throws = true;
  EXPECT_NO_THROW(_splash_stage(&w, "x", true));
}

class StartupWorker : public ::testing::Test {
 protected:
  TempDir dir_{"worker"};
  std::vector<std::string> steps_;
  Launcher launcher(LayoutKind kind) {
    Launcher l;
    l.layout = test::make_layout(dir_.path(), kind);
    l.check_and_apply_update = [this](Api&, Window&) { steps_.push_back("update"); };
    l.gc_cache = [this](Api&) { steps_.push_back("gc"); };
    return l;
  }
};

TEST_F(StartupWorker, PackagedRunsUpdateThenCollectionThenMainPage) {
  const Launcher l = launcher(LayoutKind::Packaged);
  Api api(l.layout);
  FakeWindow w;
  _startup_worker(l, api, w);
  EXPECT_EQ(steps_, (std::vector<std::string>{"update", "gc"}));
  EXPECT_EQ(w.pages, (std::vector<std::filesystem::path>{l.layout.HERE / "index.html"}));
}

TEST_F(StartupWorker, DevelopmentSkipsTheCollection) {
  const Launcher l = launcher(LayoutKind::Development);
  Api api(l.layout);
  FakeWindow w;
  _startup_worker(l, api, w);
  EXPECT_EQ(steps_, (std::vector<std::string>{"update"}));
  EXPECT_EQ(w.pages.size(), 1u);
}

TEST_F(StartupWorker, AnyErrorGivesTheMainPageOneMoreTry) {
  struct Case {
    const char* name;
    bool update_throws, gc_throws;
    int load_failures;
    std::size_t loads;
  };
  const std::vector<Case> cases{
      {"update fails", true, false, 0, 1},
      {"collection fails", false, true, 0, 1},
      {"first load fails", false, false, 1, 2},
      {"both loads fail", false, false, 2, 2},
  };
  for (const auto& c : cases) {
    Launcher l = launcher(LayoutKind::Packaged);
    l.check_and_apply_update = [&](Api&, Window&) { if (c.update_throws) throw std::runtime_error("no network"); };
    l.gc_cache = [&](Api&) { if (c.gc_throws) throw std::runtime_error("locked"); };
    Api api(l.layout);
    FakeWindow w;
    w.load_failures = c.load_failures;
    EXPECT_NO_THROW(_startup_worker(l, api, w)) << c.name;
    EXPECT_EQ(w.pages.size(), c.loads) << c.name;
    for (const auto& p : w.pages) EXPECT_EQ(p, l.layout.HERE / "index.html") << c.name;
  }
}

// ---- main -----------------------------------------------------------------------------------

class FakeShell : public WindowShell {
 public:
  FakeWindow window;
  std::optional<WindowOptions> options;
  Bridge bridge;
  std::optional<EventLoopOptions> loop;
  Window& create_window(const WindowOptions& o, Bridge b) override {
    options = o;
    bridge = std::move(b);
    return window;
  }
  void run(const EventLoopOptions& l) override {
    loop = l;
    // What the page would do, on a thread that is not this one.
    std::thread([&] {
      l.worker(window);
      version = bridge.call("app_version", Json::array());
      bridge.call("minimize", Json::array());
    }).join();
  }
  BridgeOutcome version;
};

TEST(LauncherMain, WithoutTheRuntimeWarnsAndCreatesNoWindow) {
  TempDir dir("main-missing");
  FakeShell shell;
  Launcher l;
  l.layout = test::make_layout(dir.path(), LayoutKind::Packaged);
  l.shell = &shell;
  int warned = 0;
  l.webview2_available = [] { return false; };
  l.warn_missing_webview2 = [&] { ++warned; };
  EXPECT_EQ(velmora::main(l), 0);
  EXPECT_EQ(warned, 1);
  EXPECT_FALSE(shell.options.has_value());
  EXPECT_FALSE(shell.loop.has_value());
}

TEST(LauncherMain, OpensTheSplashWindowAndRunsTheLoopOnTheProfile) {
  TempDir dir("main");
  FakeShell shell;
  Launcher l;
  l.layout = test::make_layout(dir.path(), LayoutKind::Development);
  l.shell = &shell;
  l.webview2_available = [] { return true; };
  l.warn_missing_webview2 = [] { ADD_FAILURE() << "no warning expected"; };
  std::filesystem::create_directories(l.layout.HERE);
  test::write_text(l.layout.HERE / "index.html", "<p>");
  EXPECT_EQ(velmora::main(l), 0);

  ASSERT_TRUE(shell.options);
  EXPECT_EQ(shell.options->title, "Velmora Helper");
  EXPECT_EQ(shell.options->first_page, l.layout.HERE / "splash.html");
  EXPECT_EQ(std::make_pair(shell.options->width, shell.options->height), std::make_pair(1180, 760));
  EXPECT_EQ(std::make_pair(shell.options->min_width, shell.options->min_height), std::make_pair(980, 640));
  EXPECT_TRUE(shell.options->frameless);
  EXPECT_FALSE(shell.options->easy_drag);
  EXPECT_EQ(shell.options->background, "#0c0c0e");
  EXPECT_EQ(shell.bridge.operations, bridge_operations());

  ASSERT_TRUE(shell.loop);
  EXPECT_FALSE(shell.loop->private_mode);
  EXPECT_EQ(shell.loop->storage_dir, l.layout.STORAGE_DIR);
  EXPECT_TRUE(std::filesystem::is_directory(l.layout.STORAGE_DIR));
  EXPECT_FALSE(test::read_text(l.layout.STORAGE_DIR / ".frontend_sig").empty()) << "cache bust ran before the loop";
  EXPECT_EQ(shell.window.pages, (std::vector<std::filesystem::path>{l.layout.HERE / "index.html"}));
  EXPECT_TRUE(shell.version.ok);
  EXPECT_EQ(shell.version.result, "1.5.14");
  EXPECT_EQ(shell.window.minimized, 1) << "the bridge's minimize reaches the window stored in _window";
}

TEST(LauncherMain, MinimizeBeforeTheWindowIsSetDoesNothing) {
  TempDir dir("min");
  Api api(test::make_layout(dir.path(), LayoutKind::Development));
  EXPECT_EQ(api.minimize(), (Json{{"ok", true}}));
}

}  // namespace
}  // namespace velmora
