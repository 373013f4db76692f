// The real VelmoraHelper.exe (development and packaged build) under Wine, against the test web view
// runtime: start-up from splash page to main page, the page bridge through the real message path,
// the frameless window at the prefix's display scale, and the ways a broken runtime ends the start.
// Each suite runs in a Wine prefix of its own (cmake/wine-own-prefix.sh); VELMORA_TEST_DPI says at
// which scale.
#ifdef _WIN32
// The layout first: windows.h would turn one of its constants into a macro.
#include "runtime/layout.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <fstream>
#include <set>
#include <thread>

#include "common/text.h"
#include "install.h"
#include "shell/message_box_text.h"
#include "shell/webview2/com_handler.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "support/support.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using stand_in::Json;

// This program measures the launcher's window in physical pixels, whatever the scale.
const bool measures_physical_pixels = [] {
  using SetContext = BOOL(WINAPI*)(HANDLE);
  // The entry point is looked up at run time, so a user32 without it simply skips the call. The
  // initializer runs before any test, so every window rectangle, client rectangle and screen pixel
  // read below is taken in the same units the launcher uses.
  if (auto fn = reinterpret_cast<SetContext>(reinterpret_cast<void*>(
          GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext"))))
    fn(reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4)));
  // The result is true whether or not the function was found or the call succeeded; only the side
  // effect matters.
  return true;
}();

// An unset VELMORA_TEST_DPI means the default 96; text that is not a number makes std::stoi throw,
// which fails the test that asked.
int expected_dpi() {
  const auto text = platform::get_env("VELMORA_TEST_DPI");
  return text ? std::stoi(*text) : 96;
}
// MulDiv multiplies before dividing and rounds to nearest. For example, 1180 at 144 gives 1770,
// 760 at 144 gives 1140, and the 5-pixel border at 144 gives 7.5, which rounds to 8.
int scaled(int logical, int dpi) { return MulDiv(logical, dpi, 96); }

fs::path source_dir() {
  std::string dir = VELMORA_SOURCE_DIR;
  // A Unix-style absolute path such as "/home/u/src" becomes "Z:/home/u/src". An empty or already
  // drive-lettered path is left as it is.
  if (!dir.empty() && dir[0] == '/') dir = "Z:" + dir;  // the Linux side, as Wine's drive shows it
  return path_from_utf8(dir);
}

enum class Build { Development, Packaged };
const char* build_name(Build b) { return b == Build::Development ? "development" : "packaged"; }

// Names every process in the prefix by executable file name only, with no path. If the snapshot
// fails the list is empty, so program_running then reports false.
std::vector<std::string> running_programs() {
  std::vector<std::string> names;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return names;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL ok = Process32FirstW(snap, &entry); ok; ok = Process32NextW(snap, &entry))
    names.push_back(narrow(entry.szExeFile));
  CloseHandle(snap);
  return names;
}

// The comparison ignores case because Windows executable names are not case-sensitive.
bool program_running(const std::string& name) {
  for (const auto& n : running_programs())
    if (_stricmp(n.c_str(), name.c_str()) == 0) return true;
  return false;
}

// If GetWindowRect fails, for instance on a destroyed window, the zero-initialized rectangle comes
// back unchanged.
RECT window_rect(HWND h) {
  RECT r{};
  GetWindowRect(h, &r);
  return r;
}

// One launcher: its install folder, its LOCALAPPDATA, the runtime it finds, the running process.
class LauncherRun {
 public:
  // By default: the development build, a working runtime, and an empty configuration object.
  struct Options {
    Build build = Build::Development;
    stand_in::Kind runtime = stand_in::Kind::Working;
    Json config = Json::object();
  };

  // The program is copied into a folder with a Cyrillic name, so every path the launcher builds
  // from its own location carries non-ASCII characters.
  explicit LauncherRun(Options options) : options_(std::move(options)), dir_("desktop") {
    install_dir_ = dir_.path() / path_from_utf8("Программа");
    local_ = dir_.path() / "local";
    fs::create_directories(install_dir_);
    fs::create_directories(local_);
    const fs::path bin = executable_dir();
    if (options_.build == Build::Development) {
      fs::copy_file(bin / "VelmoraHelper.exe", install_dir_ / "VelmoraHelper.exe");
      // Copying a directory into an existing directory copies its contents, so splash.html and
      // index.html end up directly beside the executable, which is where here() looks for the
      // development build.
      fs::copy(source_dir() / "frontend", install_dir_, fs::copy_options::recursive);
    } else {
      // The packaged executable is copied alone; here() expects it to write its front end out
      // under APP_DIR itself.
      fs::copy_file(bin / "packaged" / "VelmoraHelper.exe", install_dir_ / "VelmoraHelper.exe");
    }
    stand_in::Setup setup;
    setup.root = dir_.path() / "EdgeWebView";
    setup.kind = options_.runtime;
    setup.config = options_.config;
    setup.libraries = bin;
    // The runtime is installed last, into EdgeWebView inside the same temporary folder, with its
    // libraries taken from the test binaries' folder.
    runtime_ = std::make_unique<stand_in::Installed>(setup);
  }

  // Only a process that is still alive is terminated, with a wait of up to 10 s. Members are then
  // destroyed in reverse order, so the runtime is torn down before the temporary folder is
  // removed.
  ~LauncherRun() {
    if (process_ && process_->alive()) {
      process_->terminate();
      process_->wait_for(10s);
    }
  }

  Layout layout() const {
    Layout::Options o;
    o.kind = options_.build == Build::Development ? LayoutKind::Development : LayoutKind::Packaged;
    // APP_DIR sits under the same local folder that start() passes to the launcher as
    // LOCALAPPDATA, so both sides agree on where data goes.
    o.app_dir = local_ / "VelmoraHelper";
    o.here = here();
    return Layout::make(o);
  }
  // HERE: beside the program, or the front end the packaged one writes out under APP_DIR.
  fs::path here() const {
    if (options_.build == Build::Development) return install_dir_;
    std::error_code ec;
    // The error code keeps a missing frontend folder from throwing; iteration is then empty.
    // Directory order is unspecified, so if several folders exist, any one of them may be
    // returned.
    for (const auto& entry : fs::directory_iterator(local_ / "VelmoraHelper" / "frontend", ec))
      if (entry.is_directory()) return entry.path();
    return install_dir_;  // not written out yet
  }

  // Each call replaces process_. The cache test calls this twice on one run, so both starts share
  // one install folder, one local folder and one runtime journal.
  void start() {
    platform::ProcessOptions o;
    o.program = install_dir_ / "VelmoraHelper.exe";
    auto env = platform::Environment::current();
    // The environment is a copy of the test's own with LOCALAPPDATA overridden, so the launcher's
    // storage lands inside the temporary folder.
    env.set("LOCALAPPDATA", path_to_utf8(local_));
    o.environment = env;
    process_ = platform::Process::start(o);
  }

  // The launcher's top-level window once it exists.
  HWND wait_for_window(std::chrono::milliseconds timeout = 60s) {
    // Polls every 5 ms until the deadline, and stops early if the process has ended. The handle
    // found is kept in window_ for ui_answers and window().
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline && process_->alive()) {
      // Walks every top-level window of the launcher's class and keeps the first one owned by this
      // process, so windows left by other launchers in the prefix are ignored.
      for (HWND h = FindWindowW(L"VelmoraHelperWindow", nullptr); h; h = FindWindowExW(nullptr, h, L"VelmoraHelperWindow", nullptr)) {
        DWORD pid = 0;
        GetWindowThreadProcessId(h, &pid);
        if (static_cast<std::int64_t>(pid) == process_->pid()) return window_ = h;
      }
      Sleep(5);
    }
    return nullptr;
  }

  std::optional<Json> wait(const std::string& event, const std::function<bool(const Json&)>& match = {},
                           std::chrono::milliseconds timeout = 30s, std::size_t from = 0) const {
    // from is handed on as the journal position to start at; callers pass journal().size() taken
    // before an action, so only entries written after that action match.
    return runtime_->wait_for(
        [&](const Json& e) { return e.value("event", "") == event && (!match || match(e)); }, timeout, from);
  }
  std::vector<Json> journal() const { return runtime_->journal(); }
  std::vector<Json> events(const std::string& event) const {
    // Each call takes a fresh copy of the whole journal and filters it by event name.
    std::vector<Json> out;
    for (auto& e : journal())
      if (e.value("event", "") == event) out.push_back(e);
    return out;
  }

  // The main page is up: its navigation completed.
  bool main_page_up(std::chrono::milliseconds timeout = 60s) const {
    // The search starts at the beginning of the journal, so a successful main-page completion
    // logged before the call also counts.
    return wait("navigation_completed",
                [](const Json& e) { return e["success"] == true && e.value("uri", "").ends_with("/index.html"); },
                timeout)
        .has_value();
  }

  // As the page: posts a bridge call and returns at once.
  void send(int id, const std::string& op, const Json& args) const {
    // The message has the page's call shape, for example {"id":1,"op":"app_version","args":[]},
    // and reaches the launcher as the runtime's "message" command. A failing ASSERT here only
    // leaves send; the calling test goes on.
    const Json message{{"id", id}, {"op", op}, {"args", args}};
    ASSERT_TRUE(stand_in::command(static_cast<unsigned long>(process_->pid()), "message " + message.dump()));
  }
  void page_command(const std::string& text) const {
    ASSERT_TRUE(stand_in::command(static_cast<unsigned long>(process_->pid()), text));
  }
  // The reply the launcher posted for `id`, parsed, with the journal entry that carried it.
  std::optional<std::pair<Json, Json>> reply(int id, std::chrono::milliseconds timeout = 30s) const {
    // Every post_json entry is parsed. Text that does not parse gives a discarded value, which is
    // not an object and is skipped. The first entry whose id equals `id` wins, searching from the
    // start of the journal, so ids are kept unique within a run.
    std::optional<std::pair<Json, Json>> found;
    runtime_->wait_for(
        [&](const Json& e) {
          if (e.value("event", "") != "post_json") return false;
          const Json r = Json::parse(e.value("text", ""), nullptr, false);
          if (!r.is_object() || r.value("id", Json()) != Json(id)) return false;
          found.emplace(r, e);
          return true;
        },
        timeout);
    return found;
  }
  // With no reply within 30 s the result is a null Json, so the caller's comparison fails instead
  // of touching an empty optional.
  Json call(int id, const std::string& op, const Json& args = Json::array()) const {
    send(id, op, args);
    auto r = reply(id);
    return r ? r->first : Json();
  }

  bool ui_answers(std::chrono::milliseconds within = 1000ms) const {
    DWORD_PTR ignored = 0;
    // WM_NULL does nothing, so a nonzero result only shows that the window's thread pumped its
    // queue within `within`. With SMTO_ABORTIFHUNG the call returns at once if the system already
    // regards the thread as hung.
    return SendMessageTimeoutW(window_, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, static_cast<UINT>(within.count()), &ignored) != 0;
  }

  // Closes through the bridge as the page's close button does and checks the whole way down. Its
  // reply has no page left to go to: the window is destroyed before it is handed back.
  void close_and_check_exit(int id = 9000) {
    // The journal size taken before sending means a close entry from an earlier start of the same
    // run cannot satisfy the wait.
    const std::size_t from = journal().size();
    send(id, "close", Json::array());
    EXPECT_TRUE(wait("close", {}, 30s, from)) << "the controller was not closed";
    expect_clean_exit();
  }

  void expect_clean_exit() {
    ASSERT_TRUE(process_->wait_for(60s)) << "the launcher did not end";
    EXPECT_EQ(process_->exit_code(), 0);
    // The check is by executable name, not by pid, so any VelmoraHelper.exe still running in the
    // prefix fails it.
    EXPECT_TRUE(test::wait_until([] { return !program_running("VelmoraHelper.exe"); }, 10s)) << "left running";
    expect_no_faults();
  }

  void expect_no_faults() const {
    for (const auto& e : journal()) {
      // "fault" is what the runtime writes when one of its objects is called off its own thread,
      // as the first test below shows.
      EXPECT_NE(e.value("event", ""), "fault") << "a call on a wrong thread: " << e.dump();
      EXPECT_NE(e.value("event", ""), "unexpected") << e.dump();
    }
  }

  // Valid only after start(); before that process_ is empty.
  platform::Process& process() { return *process_; }
  HWND window() const { return window_; }
  const fs::path& install_dir() const { return install_dir_; }
  const fs::path& runtime_folder() const { return runtime_->folder(); }

 private:
  Options options_;
  test::TempDir dir_;
  fs::path install_dir_, local_;
  std::unique_ptr<stand_in::Installed> runtime_;
  std::shared_ptr<platform::Process> process_;
  HWND window_ = nullptr;
};

std::string uri_of(const fs::path& file) {
  // file:///C:/... with every byte outside the unreserved set percent-encoded.
  std::string out = "file:///";
  // The path is read as UTF-8, so a Cyrillic character becomes two bytes, and each byte is encoded
  // on its own.
  for (unsigned char c : path_to_utf8(file)) {
    if (c == '\\') c = '/';
    // The value is an unsigned char, so std::isalnum gets a valid argument; in the default C
    // locale it accepts only ASCII letters and digits, never a byte of 0x80 or above.
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == ':')
      out += static_cast<char>(c);
    else {
      char hex[4];
      // "%%" prints a literal percent sign and "%02X" prints two uppercase hex digits; hex has
      // room for those three characters and the terminating NUL.
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// ---- the runtime stand-in itself ------------------------------------------------------------

// What the window tests rely on when they find no fault in a journal: the stand-in does refuse
// calls from other threads, and answers only later, from the message queue.
TEST(DesktopStandIn, AnswersLaterOnItsThreadAndRefusesEveryOtherThread) {
  using namespace shell::wv2;
  // The runtime is driven directly from the test process, with no launcher, to check the behaviour
  // the other suites rely on.
  test::TempDir dir("stand-in");
  stand_in::Setup setup;
  setup.root = dir.path();
  setup.libraries = executable_dir();
  // Navigations wait for the test; one script has an answer of its own.
  setup.config = {{"navigation", {{"manual", true}}}, {"scripts", {{{"contains", "title"}, {"result", "\"Вход\""}}}}};
  // Its EmbeddedBrowserWebView.dll is loaded straight from the installed folder, and the test
  // calls its internal entry point itself.
  stand_in::Installed runtime(setup);
  HMODULE library = LoadLibraryW((runtime.folder() / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll").c_str());
  ASSERT_TRUE(library);
  using Entry = HRESULT(STDMETHODCALLTYPE*)(bool, int, PCWSTR, IUnknown*,
                                              ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
  auto entry = reinterpret_cast<Entry>(
      reinterpret_cast<void*>(GetProcAddress(library, "CreateWebViewEnvironmentWithOptionsInternal")));
  ASSERT_TRUE(entry);
  // The test thread becomes a single-threaded COM apartment and owns a plain popup window that
  // serves as the web view's parent.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  HWND parent = CreateWindowExW(0, L"STATIC", L"parent", WS_POPUP, 0, 0, 400, 300, nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(parent);
  // Dispatches every queued message of this thread until done() holds or 10 s pass, then returns
  // done() once more. Completion handlers queued by the runtime can only run inside this pump.
  const auto pump_until = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
      Sleep(5);
    }
    return done();
  };
  // The thread id is recorded so the test can show that callbacks arrive on this thread and no
  // other.
  const DWORD ui = GetCurrentThreadId();

  ComRef<ICoreWebView2Environment> environment;
  DWORD invoked_on = 0;
  // The handler's environment argument is borrowed, so it gets its own reference before the ComRef
  // takes it.
  auto* created = EnvironmentCompleted::make([&](HRESULT hr, ICoreWebView2Environment* e) {
    invoked_on = GetCurrentThreadId();
    if (SUCCEEDED(hr) && e) {
      e->AddRef();
      environment.reset(e);
    }
    return S_OK;
  });
  // The test releases its own reference to the handler right after the call. invoked_on must still
  // be 0, which proves the callback did not run inside the call.
  ASSERT_EQ(entry(true, 0, dir.path().c_str(), nullptr, created), S_OK);
  created->Release();
  EXPECT_EQ(invoked_on, 0u) << "never inside the call";
  ASSERT_TRUE(pump_until([&] { return environment.get() != nullptr; }));
  EXPECT_EQ(invoked_on, ui);

  ComRef<ICoreWebView2Controller> controller;
  auto* done = ControllerCompleted::make([&](HRESULT, ICoreWebView2Controller* c) {
    if (c) {
      c->AddRef();
      controller.reset(c);
    }
    return S_OK;
  });
  // Controller creation follows the same pattern: it succeeds at once, but the controller is
  // handed over only while messages are pumped.
  ASSERT_EQ(environment->CreateCoreWebView2Controller(parent, done), S_OK);
  EXPECT_FALSE(controller);
  ASSERT_TRUE(pump_until([&] { return controller.get() != nullptr; }));
  HWND page = FindWindowExW(parent, nullptr, L"VelmoraStandInPage", nullptr);
  ASSERT_TRUE(page) << "the web content is a child of the parent window";

  // Bounds and visibility move and hide the child window.
  ASSERT_EQ(controller->put_Bounds(RECT{10, 20, 110, 220}), S_OK);
  // Bounds {10,20,110,220} mean a child 100 wide and 200 high, 10 pixels from the parent's left
  // edge. Both rectangles are in screen coordinates, so the difference is the offset inside the
  // parent.
  RECT pr = window_rect(page), par = window_rect(parent);
  EXPECT_EQ(pr.left - par.left, 10);
  EXPECT_EQ(pr.bottom - pr.top, 200);
  ASSERT_EQ(controller->put_IsVisible(FALSE), S_OK);
  EXPECT_FALSE(IsWindowVisible(page));

  // From another thread: refused and written down, whatever the call.
  HRESULT bounds = S_OK, navigate = S_OK, create = S_OK;
  // Three different calls are made from a second thread; each must be refused with
  // RPC_E_WRONG_THREAD.
  std::thread([&] {
    bounds = controller->put_Bounds(RECT{0, 0, 1, 1});
    create = environment->CreateCoreWebView2Controller(parent, nullptr);
    ComRef<ICoreWebView2> webview;
    navigate = controller->get_CoreWebView2(webview.put());
  }).join();
  EXPECT_EQ(bounds, RPC_E_WRONG_THREAD);
  EXPECT_EQ(create, RPC_E_WRONG_THREAD);
  EXPECT_EQ(navigate, RPC_E_WRONG_THREAD);
  std::vector<std::string> faults;
  for (const auto& e : runtime.journal())
    if (e.value("event", "") == "fault") faults.push_back(e.value("call", ""));
  // The faults must be exactly these three, in call order, and no others.
  EXPECT_EQ(faults, (std::vector<std::string>{"Controller.put_Bounds", "Environment.CreateCoreWebView2Controller",
                                              "Controller.get_CoreWebView2"}));

  // Acting as the page: a held navigation ends when the test says so, a message posted before any
  // document exists is lost, a script gets its configured answer.
  ComRef<ICoreWebView2> webview;
  // The same getter that was refused on the other thread succeeds on the UI thread.
  ASSERT_EQ(controller->get_CoreWebView2(webview.put()), S_OK);
  std::vector<bool> navigations;
  auto* navigated = NavigationCompleted::make([&](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
    BOOL ok = TRUE;
    args->get_IsSuccess(&ok);
    navigations.push_back(ok != FALSE);
    return S_OK;
  });
  EventRegistrationToken token{};
  ASSERT_EQ(webview->add_NavigationCompleted(navigated, &token), S_OK);
  navigated->Release();
  // Posted before any navigation, so there is no document to receive it; further down it shows up
  // with "delivered" false.
  ASSERT_EQ(webview->PostWebMessageAsJson(L"{\"early\": true}"), S_OK);
  ASSERT_EQ(webview->Navigate(L"file:///C:/page.html"), S_OK);
  // With manual navigation configured, a full second of pumping must not complete the navigation.
  const auto idle_until = std::chrono::steady_clock::now() + 1s;
  pump_until([&] { return std::chrono::steady_clock::now() > idle_until; });  // nothing ends by itself
  EXPECT_TRUE(navigations.empty());
  // This process hosts the runtime, so the command goes to its own pid; "navigation fail" ends the
  // held navigation as a failure.
  ASSERT_TRUE(stand_in::command(GetCurrentProcessId(), "navigation fail"));
  ASSERT_TRUE(pump_until([&] { return navigations.size() == 1; }));
  EXPECT_EQ(navigations, std::vector<bool>{false});
  std::wstring answer;
  auto* answered = ExecuteScriptCompleted::make([&](HRESULT, LPCWSTR json) {
    answer = json ? json : L"";
    return S_OK;
  });
  // The script text contains "title", so it gets the configured answer instead of a default one.
  ASSERT_EQ(webview->ExecuteScript(L"document.title", answered), S_OK);
  answered->Release();
  ASSERT_TRUE(pump_until([&] { return !answer.empty(); }));
  EXPECT_EQ(narrow(answer), "\"Вход\"");
  // Searching from the start finds the first post_json entry, which is the early message.
  const auto posted = runtime.wait_for([](const Json& e) { return e.value("event", "") == "post_json"; }, 1s);
  ASSERT_TRUE(posted);
  EXPECT_EQ((*posted)["delivered"], false);
  // The web view is released before Close, and Close must also destroy the page's child window.
  webview.reset();

  ASSERT_EQ(controller->Close(), S_OK);
  EXPECT_FALSE(IsWindow(page));
  controller.reset();
  environment.reset();
  DestroyWindow(parent);
}

// ---- start-up -------------------------------------------------------------------------------

TEST(DesktopStartup, SplashThenMainPageFromTheRuntimeTheLoaderFinds) {
  for (Build build : {Build::Development, Build::Packaged}) {
    // Both builds run in the same test, each with a fresh LauncherRun, so a failure message names
    // the build it came from.
    SCOPED_TRACE(build_name(build));
    LauncherRun run({.build = build});
    run.start();
    ASSERT_TRUE(run.wait_for_window());
    ASSERT_TRUE(run.main_page_up()) << "the main page never came up";
    const Layout layout = run.layout();

    // The options the launcher gave when it created the environment: user data under STORAGE_DIR,
    // the given background colour, and the call made on the UI thread.
    const auto env = run.wait("create_environment");
    ASSERT_TRUE(env);
    EXPECT_EQ((*env)["check_running_instance"], true);
    EXPECT_EQ((*env)["runtime_type"], 0);
    EXPECT_EQ((*env)["user_data"], path_to_utf8(layout.STORAGE_DIR));
    EXPECT_EQ((*env)["com_apartment_sta"], true);
    EXPECT_EQ((*env)["background_variable"], "FF0C0C0E");
    EXPECT_EQ((*env)["ui"], true);

    std::map<std::string, bool> settings;
    // A later setting of the same name overwrites an earlier one, so the map holds each setting's
    // last value. Exact equality also means no other setting was touched.
    for (const auto& e : run.events("setting")) settings[e["name"]] = e["value"];
    EXPECT_EQ(settings, (std::map<std::string, bool>{{"AreDefaultContextMenusEnabled", false},
                                                      {"AreDevToolsEnabled", false},
                                                      {"IsNonClientRegionSupportEnabled", true},
                                                      {"IsStatusBarEnabled", false}}));
    // The same ARGB value is set once on the controller; the window test reads it back as the
    // border's screen colour.
    const auto background = run.events("background");
    ASSERT_EQ(background.size(), 1u);
    EXPECT_EQ(background[0]["argb"], "FF0C0C0E");

    // The bridge script is in place before the first page; then the splash page, then the main one.
    const auto scripts = run.events("add_script");
    // Exactly one document script is added, and the first navigation records that one script was
    // already in place.
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(scripts[0]["defines_bridge"], true);
    const auto navigations = run.events("navigate");
    // Exactly two navigations, splash then main; any retry would make three.
    ASSERT_EQ(navigations.size(), 2u);
    if (build == Build::Packaged)
      EXPECT_EQ(layout.HERE.parent_path(), layout.APP_DIR / "frontend") << "the extracted front end";
    EXPECT_EQ(navigations[0]["uri"], uri_of(layout.HERE / "splash.html"));
    // Only the development build loads its pages from the Cyrillic install folder, so only there
    // does the URI have to carry the percent-escaped folder name.
    if (build == Build::Development)  // the program's Cyrillic folder, as UTF-8 escapes
      EXPECT_NE(navigations[0].value("uri", "").find("/%D0%9F%D1%80%D0%BE%D0%B3%D1%80%D0%B0%D0%BC%D0%BC%D0%B0/splash.html"),
                std::string::npos) << navigations[0].dump();
    EXPECT_EQ(navigations[0]["scripts_before"], 1);
    EXPECT_EQ(navigations[1]["uri"], uri_of(layout.HERE / "index.html"));

    // The update check shows its status on the splash page in the packaged build only.
    const auto stages = run.events("execute_script");
    // In the packaged build the first script must have run in the splash document, and its
    // sequence number must be lower than that of the main page's navigation.
    if (build == Build::Packaged) {
      ASSERT_GE(stages.size(), 1u);
      EXPECT_EQ(stages[0]["script"],
                "window.__stage && window.__stage(\"\\u041f\\u0440\\u043e\\u0432\\u0435\\u0440\\u044f\\u0435\\u043c "
                "\\u043e\\u0431\\u043d\\u043e\\u0432\\u043b\\u0435\\u043d\\u0438\\u044f\\u2026\",{\"bar\": false})");
      EXPECT_EQ(stages[0]["document"], uri_of(layout.HERE / "splash.html"));
      EXPECT_LT(stages[0]["seq"].get<long long>(), navigations[1]["seq"].get<long long>());
    } else {
      // The streamed message is evaluated only when the expectation fails, that is, when stages is
      // not empty, so front() is never called on an empty vector.
      EXPECT_TRUE(stages.empty()) << stages.front().dump();
    }

    // The bridge's reply shape: the call's id, ok true, and the result.
    EXPECT_EQ(run.call(1, "app_version"), (Json{{"id", 1}, {"ok", true}, {"result", std::string(VERSION)}}));
    run.close_and_check_exit();
    EXPECT_EQ(run.events("close").size(), 1u) << "the controller is closed once";
    // Searches the whole journal, so a WM_DESTROY logged before this line counts.
    EXPECT_TRUE(run.wait("window_message", [](const Json& e) { return e["name"] == "WM_DESTROY"; }, 1s));
  }
}

TEST(DesktopStartup, WebViewCachesClearedOnlyWhenTheFrontEndChanged) {
  // These three folders are removed on a front-end change; Local Storage, which holds sign-in
  // data, must survive.
  const std::vector<std::string> caches{"Cache", "Code Cache", "GPUCache"};
  for (Build build : {Build::Development, Build::Packaged}) {
    SCOPED_TRACE(build_name(build));
    LauncherRun run({.build = build});
    const Layout layout = run.layout();
    // The layout is taken before start; only STORAGE_DIR is used from it here.
    const fs::path profile = layout.STORAGE_DIR / "EBWebView" / "Default";
    // Fills the caches and Local Storage afresh before each start, so every start decides on files
    // that exist.
    const auto fill = [&] {
      for (const auto& c : caches) {
        fs::create_directories(profile / c);
        test::write_text(profile / c / "data_0", "old");
      }
      fs::create_directories(profile / "Local Storage");
      test::write_text(profile / "Local Storage" / "leveldb", "sign-in");
    };
    const fs::path marker = layout.STORAGE_DIR / ".frontend_sig";
    fill();
    // "1" matches no real front end, so the first start must see a change, clear the caches and
    // write its own signature.
    test::write_text(marker, "1");  // the signature of a front end that is gone

    run.start();
    ASSERT_TRUE(run.wait_for_window());
    ASSERT_TRUE(run.main_page_up());
    for (const auto& c : caches) EXPECT_FALSE(fs::exists(profile / c)) << c;
    EXPECT_TRUE(fs::exists(profile / "Local Storage" / "leveldb"));
    // The launcher's signature is at least eleven characters long and differs from "1"; the second
    // start must leave it unchanged.
    const std::string signature = test::read_text(marker);
    EXPECT_NE(signature, "1");
    EXPECT_GT(signature.size(), 10u);
    run.close_and_check_exit();

    // Unchanged front end: the next start leaves the caches alone.
    fill();
    // The second start reuses the same runtime journal, so its two navigations bring the navigate
    // count from 2 to at least 4.
    run.start();
    ASSERT_TRUE(run.wait_for_window());
    ASSERT_TRUE(test::wait_until([&] { return run.events("navigate").size() >= 4; }, 60s));
    for (const auto& c : caches) EXPECT_TRUE(fs::exists(profile / c)) << c;
    EXPECT_EQ(test::read_text(marker), signature);
    // A different id from the first close of this run.
    run.close_and_check_exit(9001);
  }
}

TEST(DesktopStartup, AFailedMainPageIsTriedOnceMore) {
  // How many times the main page fails, how many main-page navigations are expected, and whether
  // the last one succeeds.
  struct Case {
    int failures;
    std::size_t main_page_navigations;
    bool main_page_up;
  };
  // One failure: the retry succeeds, making 2 navigations and a page that is up. Two failures:
  // still 2 navigations, with no third attempt, and the last one failed.
  for (const Case& c : std::vector<Case>{{1, 2, true}, {2, 2, false}}) {
    SCOPED_TRACE(c.failures);
    // The runtime fails navigations whose URI contains "index.html", for the given number of
    // times.
    LauncherRun run({.config = {{"navigation", {{"fail", {{{"contains", "index.html"}, {"times", c.failures}}}}}}}});
    run.start();
    ASSERT_TRUE(run.wait_for_window());
    // One completion is the splash page; the rest are main-page attempts, for example 1 + 2 = 3.
    ASSERT_TRUE(test::wait_until(
        [&] { return run.events("navigation_completed").size() >= 1 + c.main_page_navigations; }, 60s));
    Sleep(500);  // a third attempt, which must not come, would be there by now
    std::size_t main = 0;
    // A bool adds 0 or 1, so this counts the main-page navigations.
    for (const auto& e : run.events("navigate")) main += e.value("uri", "").ends_with("/index.html");
    EXPECT_EQ(main, c.main_page_navigations);
    const auto completed = run.events("navigation_completed");
    EXPECT_EQ(completed.back()["success"], c.main_page_up);
    // Either way the window stays and answers: the splash page keeps showing after a second failure.
    EXPECT_TRUE(run.ui_answers());
    // The window is still shown after the main page failed twice.
    EXPECT_TRUE(IsWindowVisible(run.window()));
    run.close_and_check_exit();
  }
}

// ---- the page bridge ------------------------------------------------------------------------

TEST(DesktopBridge, CallsTravelTheRealMessagePathAndRepliesComeBackOnTheUiThread) {
  LauncherRun run({.build = Build::Packaged});
  // A bot that ignores its stop file: close then waits its full time on a bridge thread.
  const Layout layout = run.layout();
  // The fake bot is installed into the packaged layout before start, so the launcher finds it as
  // "rock".
  test::install_fake_bot(layout, "rock_collector", Json{{"honour_stop", false}});
  run.start();
  ASSERT_TRUE(run.wait_for_window());
  ASSERT_TRUE(run.main_page_up());

  // Several calls in flight at once, Cyrillic arguments among them.
  struct Case {
    // A null reply marks a call that must be refused.
    int id;
    std::string op;
    Json args;
    Json reply;
  };
  // Cases 5 to 7 are an unknown name and two names starting with an underscore; the bridge refuses
  // all three.
  const std::vector<Case> cases{
      {1, "app_version", Json::array(), {{"id", 1}, {"ok", true}, {"result", std::string(VERSION)}}},
      {2, "read_log", {"Карьер"}, {{"id", 2}, {"ok", true}, {"result", ""}}},
      {3, "open_external", {"https://пример.рф/путь"},
       {{"id", 3}, {"ok", true}, {"result", {{"ok", false}, {"error", "URL не разрешён"}}}}},
      {4, "play_notification", {"предупреждение"}, {{"id", 4}, {"ok", true}, {"result", {{"ok", true}}}}},
      {5, "no_such_operation", Json::array(), Json()},
      {6, "_gc_cache", Json::array(), Json()},
      {7, "_close_log", {"rock"}, Json()},
      {8, "running", Json::array(), {{"id", 8}, {"ok", true}, {"result", Json::array()}}},
  };
  // All eight are sent before any reply is read, so they are in flight together. reply() searches
  // by id, so the order in which replies arrive does not matter.
  for (const auto& c : cases) run.send(c.id, c.op, c.args);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    const auto r = run.reply(c.id);
    ASSERT_TRUE(r) << "no reply";
    // "ui" and "delivered" are fields of the journal entry that carried the reply, not of the
    // reply itself.
    EXPECT_EQ(r->second["ui"], true) << "posted from the UI thread";
    EXPECT_EQ(r->second["delivered"], true);
    if (!c.reply.is_null()) {
      EXPECT_EQ(r->first, c.reply);
    } else {
      // Unknown and internal names: the call itself is refused, and says so.
      EXPECT_EQ(r->first["ok"], false);
      // A refused call has ok false and a non-empty error string, and no result at all.
      EXPECT_TRUE(r->first["error"].is_string() && !r->first["error"].get<std::string>().empty());
      EXPECT_FALSE(r->first.contains("result"));
    }
  }
  // Replies travel as text with every non-ASCII character escaped.
  for (const auto& e : run.events("post_json"))
    for (unsigned char ch : e.value("text", "")) EXPECT_LT(ch, 0x80) << e.dump();

  // The bot's pid is kept so its end can be checked after the launcher has exited.
  const Json launched = run.call(10, "launch_bot", {"rock"});
  ASSERT_EQ(launched["result"]["ok"], true) << launched.dump();
  const auto pid = launched["result"]["pid"].get<std::int64_t>();
  EXPECT_EQ(run.call(11, "running")["result"], Json::array({"rock"}));

  // close waits for the stubborn bot on a bridge thread; the UI thread goes on answering, and
  // another call is served meanwhile.
  const auto close_sent = std::chrono::steady_clock::now();
  // The bot ignores its stop file, so close waits its full time. The test does not wait for this
  // reply.
  run.send(20, "close", Json::array());
  Sleep(300);
  int answered = 0;
  // Five probes of up to 300 ms with 100 ms pauses, covering about two seconds after the first 300
  // ms; every one of them must be answered.
  for (int i = 0; i < 5; ++i) {
    answered += run.ui_answers(300ms);
    Sleep(100);
  }
  EXPECT_EQ(answered, 5) << "the UI thread kept answering while close waited";
  run.send(21, "app_version", Json::array());
  const auto during = run.reply(21);
  ASSERT_TRUE(during);
  EXPECT_EQ(during->first, (Json{{"id", 21}, {"ok", true}, {"result", std::string(VERSION)}}));
  const auto closed = run.wait("close", {}, 30s);
  ASSERT_TRUE(closed) << "the controller was not closed";
  // At least two seconds between sending close and the controller's close show that close really
  // waited for the bot.
  EXPECT_GE(std::chrono::steady_clock::now() - close_sent, 2s) << "close waited for the bot";
  // Sequence numbers order the journal, so the reply to call 21 was posted before the controller
  // closed.
  EXPECT_LT(during->second["seq"].get<long long>(), (*closed)["seq"].get<long long>())
      << "the call made while close waited was answered before the window went";

  run.expect_clean_exit();
  // If the pid is already gone, OpenProcess fails and only the name check below is left. A
  // zero-timeout wait reports WAIT_OBJECT_0 only for a process that has ended.
  HANDLE bot = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (bot) {
    EXPECT_EQ(WaitForSingleObject(bot, 0), WAIT_OBJECT_0) << "the bot was stopped";
    CloseHandle(bot);
  }
  EXPECT_FALSE(program_running("rock_collector.exe"));
  EXPECT_EQ(run.events("close").size(), 1u);
}

// ---- the window -----------------------------------------------------------------------------

COLORREF screen_pixel(int x, int y) {
  // Reads from the whole screen, so whatever is drawn on top at that point is what comes back.
  HDC screen = GetDC(nullptr);
  const COLORREF c = GetPixel(screen, x, y);
  ReleaseDC(nullptr, screen);
  return c;
}

// A bitmap of the window as the screen shows it, for people to look at.
void save_screenshot(HWND window, const fs::path& file) {
  // The capture copies the screen area the window covers, including anything lying over it.
  const RECT r = window_rect(window);
  const int w = r.right - r.left, h = r.bottom - r.top;
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = w;
  // A negative height makes the rows run top-down, matching the BitBlt's order.
  bi.bmiHeader.biHeight = -h;
  bi.bmiHeader.biPlanes = 1;
  // 32 bits per pixel means no row padding, so the pixel data is exactly w * h * 4 bytes.
  bi.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP bmp = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(mem, bmp);
  BitBlt(mem, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
  SelectObject(mem, old);
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  BITMAPFILEHEADER fh{};
  fh.bfType = 0x4D42;
  // The file holds the file header, then the info header, then the pixels straight after both
  // headers.
  fh.bfOffBits = sizeof fh + sizeof bi.bmiHeader;
  fh.bfSize = fh.bfOffBits + static_cast<DWORD>(w * h * 4);
  out.write(reinterpret_cast<const char*>(&fh), sizeof fh);
  out.write(reinterpret_cast<const char*>(&bi.bmiHeader), sizeof bi.bmiHeader);
  out.write(static_cast<const char*>(bits), static_cast<std::streamsize>(w) * h * 4);
  DeleteObject(bmp);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
}

// The journal's bounds are compared as [x, y, width, height].
Json rect_of(int x, int y, int w, int h) { return Json::array({x, y, w, h}); }

TEST(DesktopWindow, FramelessAtTheMonitorsScaleWithResizeBordersDragAndMinimize) {
  // Every expected size is scaled from logical pixels at this DPI. At 96 the window is 1180 by
  // 760; at 144 it is 1770 by 1140.
  const int dpi = expected_dpi();
  LauncherRun run({});
  run.start();
  HWND w = run.wait_for_window();
  ASSERT_TRUE(w);
  // From the first frame on the whole window is client area.
  RECT client{};
  // This check runs as soon as the window exists, before the main page is up: the client area
  // already equals the whole window.
  GetClientRect(w, &client);
  const RECT first = window_rect(w);
  EXPECT_EQ(client.right, first.right - first.left);
  EXPECT_EQ(client.bottom, first.bottom - first.top);

  ASSERT_TRUE(run.main_page_up());
  // The window must report the prefix's scale and per-monitor awareness; otherwise the scaled
  // sizes below would not hold.
  EXPECT_EQ(static_cast<int>(GetDpiForWindow(w)), dpi) << "the prefix's scale";
  EXPECT_EQ(GetAwarenessFromDpiAwarenessContext(GetWindowDpiAwarenessContext(w)), DPI_AWARENESS_PER_MONITOR_AWARE)
      << "the manifest's per-monitor awareness";
  const RECT r = window_rect(w);
  const int width = r.right - r.left, height = r.bottom - r.top;
  EXPECT_EQ(width, scaled(1180, dpi));
  EXPECT_EQ(height, scaled(760, dpi));
  GetClientRect(w, &client);
  EXPECT_EQ(client.right, width);
  EXPECT_EQ(client.bottom, height);

  const LONG style = GetWindowLongW(w, GWL_STYLE);
  EXPECT_TRUE(style & WS_POPUP);
  EXPECT_TRUE(style & WS_THICKFRAME) << "resizable";
  EXPECT_TRUE(style & WS_MINIMIZEBOX);
  // WS_CAPTION combines the border and title-bar flags; only both together would give a system
  // title bar, so the test checks that they are not both set.
  EXPECT_FALSE((style & WS_CAPTION) == WS_CAPTION) << "no system title bar";
  EXPECT_EQ(narrow([&] {
              wchar_t t[64];
              return std::wstring(t, GetWindowTextW(w, t, 64));
            }()),
            "Velmora Helper");

  // The web content: a child window of the launcher's, at the bounds, inset by the resize border.
  const int border = scaled(5, dpi);
  // The last bounds set is the one that counts. At 96 with a 1180-pixel width, the border is 5 and
  // the page is 1170 wide, starting at x 5.
  const auto bounds = run.events("bounds");
  ASSERT_FALSE(bounds.empty());
  EXPECT_EQ(bounds.back()["rect"], rect_of(border, border, width - 2 * border, height - 2 * border));
  HWND page = FindWindowExW(w, nullptr, L"VelmoraStandInPage", nullptr);
  ASSERT_TRUE(page);
  EXPECT_TRUE(IsWindowVisible(page));
  RECT pr = window_rect(page);
  // The page child window sits at the same inset on screen as the bounds in the journal.
  EXPECT_EQ(pr.left - r.left, border);
  EXPECT_EQ(pr.right - pr.left, width - 2 * border);

  // What the screen shows: the page's band inside, the window's own background on the border.
  Sleep(300);
  // The screenshot goes beside the test binaries, named after the DPI, as for example
  // desktop-dpi144.bmp.
  save_screenshot(w, executable_dir() / "screenshots" / ("desktop-dpi" + std::to_string(dpi) + ".bmp"));
  // One point is sampled 20 pixels in and 4 down inside the page, and one is sampled 1 pixel
  // inside the window's left edge, on the border strip.
  EXPECT_EQ(screen_pixel(pr.left + 20, pr.top + 4), RGB(0x2d, 0x7d, 0xf6));
  EXPECT_EQ(screen_pixel(r.left + 1, r.top + height / 2), RGB(0x0c, 0x0c, 0x0e));

  // Resize codes on every edge and corner, the page's own area in the middle.
  struct Hit {
    const char* where;
    int x, y;
    LRESULT code;
  };
  // right and bottom are the last pixel row and column inside the window, since a RECT's right and
  // bottom lie outside it.
  const int cx = r.left + width / 2, cy = r.top + height / 2, right = r.right - 1, bottom = r.bottom - 1;
  // The pixel at border - 1 from the left edge is still resize border; the pixel at border is
  // already the page's client area.
  const std::vector<Hit> hits{
      {"left", r.left, cy, HTLEFT},          {"right", right, cy, HTRIGHT},
      {"top", cx, r.top, HTTOP},             {"bottom", cx, bottom, HTBOTTOM},
      {"top left", r.left, r.top, HTTOPLEFT}, {"top right", right, r.top, HTTOPRIGHT},
      {"bottom left", r.left, bottom, HTBOTTOMLEFT}, {"bottom right", right, bottom, HTBOTTOMRIGHT},
      {"inner edge of the border", r.left + border - 1, cy, HTLEFT},
      {"inside", cx, cy, HTCLIENT},          {"just inside", r.left + border, cy, HTCLIENT},
  };
  for (const auto& h : hits) {
    DWORD_PTR code = 0;
    // The coordinates are screen coordinates packed as the message expects; a 5 s timeout keeps a
    // hung window from stalling the test.
    ASSERT_TRUE(SendMessageTimeoutW(w, WM_NCHITTEST, 0, MAKELPARAM(h.x, h.y), SMTO_ABORTIFHUNG, 5000, &code));
    EXPECT_EQ(static_cast<LRESULT>(code), h.code) << h.where;
  }

  // The minimum size holds whatever asks for less, scaled like the window.
  SetWindowPos(w, nullptr, r.left, r.top, 200, 100, SWP_NOZORDER | SWP_NOACTIVATE);
  // Asked for 200 by 100, the window must settle at the scaled minimum. At 144 that is 1470 by
  // 960.
  ASSERT_TRUE(test::wait_until(
      [&] {
        const RECT s = window_rect(w);
        return s.right - s.left == scaled(980, dpi) && s.bottom - s.top == scaled(640, dpi);
      },
      5s))
      << window_rect(w).right - window_rect(w).left;
  // The web view's bounds follow the clamped size, inset by the border on each side.
  ASSERT_TRUE(run.wait("bounds", [&](const Json& e) {
    return e["rect"] == rect_of(border, border, scaled(980, dpi) - 2 * border, scaled(640, dpi) - 2 * border);
  }, 5s)) << "the web view follows the size";
  // The original size is restored so the drag and minimize steps start from the normal window.
  SetWindowPos(w, nullptr, r.left, r.top, width, height, SWP_NOZORDER | SWP_NOACTIVATE);

  // Dragging from a region the page marks: the page says so, the window is moved by the system.
  const std::size_t before_drag = run.journal().size();
  // The command stands in for the page sending {"shell":"drag"}. before_drag keeps older window
  // messages from matching.
  run.page_command(R"(message {"shell":"drag"})");
  // The launcher posts a caption hit, HTCAPTION, on a button-down, and the system's move command
  // follows.
  EXPECT_TRUE(run.wait("window_message", [](const Json& e) {
    return e["name"] == "WM_NCLBUTTONDOWN" && e["hit"] == HTCAPTION && e["how"] == "posted";
  }, 10s, before_drag));
  EXPECT_TRUE(run.wait("window_message", [](const Json& e) {
    return e["name"] == "WM_SYSCOMMAND" && e["command"] == SC_MOVE;
  }, 10s, before_drag));
  // No button is down: the system's move ends at once, and the window answers again.
  INPUT up{};
  up.type = INPUT_MOUSE;
  up.mi.dwFlags = MOUSEEVENTF_LEFTUP;
  // Releasing the left button ends the system's move loop, so the window's thread pumps its own
  // queue again.
  SendInput(1, &up, sizeof up);
  EXPECT_TRUE(test::wait_until([&] { return run.ui_answers(200ms); }, 10s));

  // minimize
  EXPECT_EQ(run.call(30, "minimize"), (Json{{"id", 30}, {"ok", true}, {"result", {{"ok", true}}}}));
  // Minimizing is asynchronous, so the state is polled for up to 5 s.
  EXPECT_TRUE(test::wait_until([&] { return IsIconic(w) != FALSE; }, 5s));
  // The window is restored before closing so close goes through a normal window.
  ShowWindow(w, SW_RESTORE);
  EXPECT_TRUE(test::wait_until([&] { return !IsIconic(w); }, 5s));

  run.close_and_check_exit();
}

TEST(DesktopWindow, ANewScaleTakesTheSuggestedRectangleAndTheWebViewFollows) {
  const int dpi = expected_dpi();
  LauncherRun run({});
  run.start();
  HWND w = run.wait_for_window();
  ASSERT_TRUE(w);
  ASSERT_TRUE(run.main_page_up());
  // As the system does when the window moves to a monitor of another scale (or the scale of this
  // one changes): the new DPI and a rectangle of the same logical size.
  const int next = dpi == 96 ? 144 : 96;
  // At 96 the next scale is 144, so the rectangle is 1770 by 1140 at (40, 30); at any other DPI it
  // is 1180 by 760.
  const int x = 40, y = 30, width = scaled(1180, next), height = scaled(760, next);
  const std::size_t from = run.journal().size();
  // The dpi command makes the runtime deliver a scale change to the launcher's window with this
  // suggested rectangle.
  run.page_command("dpi " + std::to_string(next) + " " + std::to_string(x) + " " + std::to_string(y) + " " +
                   std::to_string(width) + " " + std::to_string(height));
  ASSERT_TRUE(run.wait("window_message", [&](const Json& e) { return e["name"] == "WM_DPICHANGED" && e["dpi"] == next; },
                       10s, from));
  ASSERT_TRUE(test::wait_until(
      [&] {
        const RECT r = window_rect(w);
        return r.left == x && r.top == y && r.right - r.left == width && r.bottom - r.top == height;
      },
      5s));
  // For example, at 144 the border is 8 and the bounds are (8, 8, 1754, 1124).
  const int border = scaled(5, next);
  EXPECT_TRUE(run.wait("bounds", [&](const Json& e) {
    return e["rect"] == rect_of(border, border, width - 2 * border, height - 2 * border);
  }, 5s, from)) << "the web view's bounds follow, inset by the border at the new scale";
  RECT client{};
  GetClientRect(w, &client);
  EXPECT_EQ(client.right, width);
  EXPECT_EQ(client.bottom, height);
  // The minimum follows the new scale too.
  SetWindowPos(w, nullptr, x, y, 100, 100, SWP_NOZORDER | SWP_NOACTIVATE);
  // Asked for 100 by 100, the window must hold the minimum at the new scale, for example 1470 by
  // 960 at 144.
  EXPECT_TRUE(test::wait_until(
      [&] {
        const RECT r = window_rect(w);
        return r.right - r.left == scaled(980, next) && r.bottom - r.top == scaled(640, next);
      },
      5s));
  run.close_and_check_exit();
}

// ---- a broken runtime -----------------------------------------------------------------------

TEST(DesktopFailures, ABrokenRuntimeEndsTheStartWithAMessageAndNothingLeftRunning) {
  struct Case {
    const char* name;
    stand_in::Kind kind;
    Json config;
    std::string says;  // part of the message's text
  };
  // Three cases fail inside the runtime's calls and two break the runtime's folder itself; each
  // names the text its message must contain.
  const std::vector<Case> cases{
      {"environment refused", stand_in::Kind::Working, {{"environment", {{"refuse", "0x80004005"}}}}, "0x80004005"},
      {"environment failed", stand_in::Kind::Working, {{"environment", {{"hr", "0x80070005"}}}}, "0x80070005"},
      {"controller failed", stand_in::Kind::Working, {{"controller", {{"hr", "0x8007000E"}}}}, "0x8007000E"},
      {"runtime folder missing", stand_in::Kind::MissingFolder, Json::object(), "EmbeddedBrowserWebView.dll"},
      {"no entry point", stand_in::Kind::NoEntryPoint, Json::object(), "нет точки входа"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own run, so no runtime or journal is shared between cases.
    LauncherRun run({.runtime = c.kind, .config = c.config});
    run.start();
    HWND box = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Looks for a dialog titled "Velmora Helper" every 20 ms, and stops early if the launcher ends
    // without showing one.
    while (!box && std::chrono::steady_clock::now() < deadline && run.process().alive()) {
      box = FindWindowW(L"#32770", L"Velmora Helper");
      Sleep(20);
    }
    ASSERT_TRUE(box) << "no message";
    // The message must name WebView2 and the case's own detail.
    const std::string text = narrow(test::box_text(box));
    EXPECT_NE(text.find("WebView2"), std::string::npos) << text;
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    // Pressing OK through a posted command lets the launcher go on to its exit.
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    run.expect_clean_exit();
    // No launcher window of this class is left anywhere in the prefix.
    EXPECT_FALSE(FindWindowW(L"VelmoraHelperWindow", nullptr)) << "the window is gone";
  }
}

TEST(DesktopFailures, AFailedSplashPageStillLeadsToTheMainPage) {
  // The splash page fails once; the launcher must still go on to the main page.
  LauncherRun run({.config = {{"navigation", {{"fail", {{{"contains", "splash.html"}, {"times", 1}}}}}}}});
  run.start();
  ASSERT_TRUE(run.wait_for_window());
  ASSERT_TRUE(run.main_page_up());
  const auto completed = run.events("navigation_completed");
  // Exactly two completions, splash then main, so the failed splash page was not retried.
  ASSERT_EQ(completed.size(), 2u);
  EXPECT_EQ(completed[0]["success"], false);
  run.close_and_check_exit();
}

}  // namespace
}  // namespace velmora
#endif
