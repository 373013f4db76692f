// The WebView2 back end without a runtime: our COM declarations against the interface facts,
// handler objects, the hand-over to the UI thread, the page channel, the runtime lookup, and the
// launcher's own answer to a machine without the runtime.
#ifdef _WIN32
// The layout first: windows.h would turn one of its constants into a macro.
#include "runtime/layout.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app/startup.h"
#include "common/text.h"
#include "shell/message_box_text.h"
#include "platform/process.h"
#include "shell/webview2/com_handler.h"
#include "shell/webview2/loader.h"
#include "shell/webview2/page_channel.h"
#include "shell/webview2/ui_queue.h"
#include "shell/webview2/webview2_abi.h"
#include "support/support.h"

namespace {

// When this program is registered as the handler of https links (see LauncherWithoutRuntime), the
// shell starts it as: tests_shell.exe --velmora-record-url <file> <url>. It records and leaves
// before any test runs.
const bool recorded_url = [] {
  // Runs during static initialization, before main, so the process the shell starts for a link
  // records it and ends without ever reaching the test runner; CommandLineToArgvW splits the
  // command line the same way HttpsHandler quotes it.
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  // argv[1] is the marker, argv[2] the record file and argv[3] the URL the shell put in place of
  // %1; any other command line is an ordinary test run.
  if (argv && argc >= 4 && std::wcscmp(argv[1], L"--velmora-record-url") == 0) {
    // The URL is written narrowed to UTF-8 with no newline, so the test can compare the file's
    // whole text with the expected URL.
    std::ofstream(std::filesystem::path(argv[2]), std::ios::binary) << velmora::narrow(argv[3]);
    // ExitProcess ends the process at once, before any test can run.
    ExitProcess(0);
  }
  // In an ordinary run the value is never read; the variable exists so that the lambda runs.
  return false;
}();

}  // namespace

namespace velmora::shell::wv2 {
namespace {

using namespace std::chrono_literals;

// The vtable slot of a virtual method, from its pointer-to-member (Itanium ABI: 1 + byte offset).
template <class F>
std::ptrdiff_t slot(F member) {
  // Only a two-word member pointer is accepted, where the first word is the field read below.
  static_assert(sizeof(F) == 2 * sizeof(std::ptrdiff_t));
  std::ptrdiff_t raw[2];
  // The member pointer's bytes are copied out because they cannot be read through a cast; for a
  // virtual method raw[0] holds 1 plus the byte offset of its slot.
  std::memcpy(raw, &member, sizeof raw);
  // Example on a 64-bit build: offset 24 is stored as 25, and (25 - 1) / 8 gives slot 3, the first
  // slot after IUnknown's three methods.
  return (raw[0] - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
}

// Slots count from the start of the vtable, with QueryInterface, AddRef and Release at 0 to 2; a
// method left out or moved in a declaration shifts it and every later slot, and a case here fails.
TEST(WebView2Abi, MethodsSitInTheirSlots) {
  struct Case {
    const char* name;
    std::ptrdiff_t got, want;
  };
  const std::vector<Case> cases{
      {"Environment::CreateCoreWebView2Controller", slot(&ICoreWebView2Environment::CreateCoreWebView2Controller), 3},
      {"Environment::get_BrowserVersionString", slot(&ICoreWebView2Environment::get_BrowserVersionString), 5},
      {"Controller::put_IsVisible", slot(&ICoreWebView2Controller::put_IsVisible), 4},
      {"Controller::put_Bounds", slot(&ICoreWebView2Controller::put_Bounds), 6},
      {"Controller::SetBoundsAndZoomFactor", slot(&ICoreWebView2Controller::SetBoundsAndZoomFactor), 11},
      {"Controller::put_ParentWindow", slot(&ICoreWebView2Controller::put_ParentWindow), 22},
      {"Controller::NotifyParentWindowPositionChanged", slot(&ICoreWebView2Controller::NotifyParentWindowPositionChanged), 23},
      {"Controller::Close", slot(&ICoreWebView2Controller::Close), 24},
      {"Controller::get_CoreWebView2", slot(&ICoreWebView2Controller::get_CoreWebView2), 25},
      {"Controller2::put_DefaultBackgroundColor", slot(&ICoreWebView2Controller2::put_DefaultBackgroundColor), 27},
      {"WebView::get_Settings", slot(&ICoreWebView2::get_Settings), 3},
      {"WebView::Navigate", slot(&ICoreWebView2::Navigate), 5},
      {"WebView::add_NavigationCompleted", slot(&ICoreWebView2::add_NavigationCompleted), 15},
      {"WebView::add_ProcessFailed", slot(&ICoreWebView2::add_ProcessFailed), 25},
      {"WebView::AddScriptToExecuteOnDocumentCreated", slot(&ICoreWebView2::AddScriptToExecuteOnDocumentCreated), 27},
      {"WebView::ExecuteScript", slot(&ICoreWebView2::ExecuteScript), 29},
      {"WebView::Reload", slot(&ICoreWebView2::Reload), 31},
      {"WebView::PostWebMessageAsJson", slot(&ICoreWebView2::PostWebMessageAsJson), 32},
      {"WebView::PostWebMessageAsString", slot(&ICoreWebView2::PostWebMessageAsString), 33},
      {"WebView::add_WebMessageReceived", slot(&ICoreWebView2::add_WebMessageReceived), 34},
      {"WebView::remove_WebMessageReceived", slot(&ICoreWebView2::remove_WebMessageReceived), 35},
      {"Settings::put_IsStatusBarEnabled", slot(&ICoreWebView2Settings::put_IsStatusBarEnabled), 10},
      {"Settings::put_AreDevToolsEnabled", slot(&ICoreWebView2Settings::put_AreDevToolsEnabled), 12},
      {"Settings::put_AreDefaultContextMenusEnabled", slot(&ICoreWebView2Settings::put_AreDefaultContextMenusEnabled), 14},
      {"Settings9::put_IsNonClientRegionSupportEnabled", slot(&ICoreWebView2Settings9::put_IsNonClientRegionSupportEnabled), 38},
      {"MessageArgs::get_WebMessageAsJson", slot(&ICoreWebView2WebMessageReceivedEventArgs::get_WebMessageAsJson), 4},
      {"MessageArgs::TryGetWebMessageAsString", slot(&ICoreWebView2WebMessageReceivedEventArgs::TryGetWebMessageAsString), 5},
      {"NavigationArgs::get_IsSuccess", slot(&ICoreWebView2NavigationCompletedEventArgs::get_IsSuccess), 3},
      {"EnvironmentHandler::Invoke", slot(&ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler::Invoke), 3},
      {"MessageHandler::Invoke", slot(&ICoreWebView2WebMessageReceivedEventHandler::Invoke), 3},
  };
  // The case name goes into the failure message, so a mismatch names the declaration that moved.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // Both types are passed by value across the ABI, so their sizes must be exactly these.
  EXPECT_EQ(sizeof(Color), 4u);
  EXPECT_EQ(sizeof(EventRegistrationToken), 8u);
}

std::string guid_text(const IID& id) {
  wchar_t buffer[64];
  // StringFromGUID2 writes the braced upper-case form that the published strings below use; the
  // 64-character buffer has room for it.
  StringFromGUID2(id, buffer, 64);
  return narrow(buffer);
}

// A single wrong digit in a declared id would make the runtime's QueryInterface fail, so each id
// is compared with its published text.
TEST(WebView2Abi, InterfaceIdsAsPublished) {
  const std::vector<std::pair<const IID*, const char*>> cases{
      {&IID_Environment, "{B96D755E-0319-4E92-A296-23436F46A1FC}"},
      {&IID_Controller, "{4D00C0D1-9434-4EB6-8078-8697A560334F}"},
      {&IID_Controller2, "{C979903E-D4CA-4228-92EB-47EE3FA96EAB}"},
      {&IID_WebView, "{76ECEACB-0462-4D94-AC83-423A6793775E}"},
      {&IID_Settings, "{E562E4F0-D7FA-43AC-8D71-C05150499F00}"},
      {&IID_Settings9, "{0528A73B-E92D-49F4-927A-E547DDDAA37D}"},
      {&IID_WebMessageReceivedEventArgs, "{0F99A40C-E962-4207-9E92-E3D542EFF849}"},
      {&IID_NavigationCompletedEventArgs, "{30D68B7D-20D9-4752-A9CA-EC8448FBB5C1}"},
      {&IID_EnvironmentCompletedHandler, "{4E8A3389-C9D8-4BD2-B6B5-124FEE6CC14D}"},
      {&IID_ControllerCompletedHandler, "{6C4819F3-C9B7-4260-8127-C9F5BDE7F68C}"},
      {&IID_WebMessageReceivedEventHandler, "{57213F19-00E6-49FA-8E07-898EA01ECBD2}"},
      {&IID_ExecuteScriptCompletedHandler, "{49511172-CC67-4BCA-9923-137112F4C4CC}"},
      {&IID_AddScriptCompletedHandler, "{B99369F3-9B11-47B5-BC6F-8E7895FCEA17}"},
      {&IID_NavigationCompletedEventHandler, "{D33A35BF-1C49-4F98-93AB-006E0533FE1C}"},
      {&IID_IUnknownSelf, "{00000000-0000-0000-C000-000000000046}"},
  };
  for (const auto& [id, text] : cases) EXPECT_EQ(guid_text(*id), text);
}

// make returns one reference and each successful QueryInterface adds one, so three Release calls
// in all bring the count to zero.
TEST(WebView2Handlers, AnswerTheirOwnInterfaceAndForwardInvoke) {
  HRESULT seen = S_OK;
  // The callback records the HRESULT and returns S_OK only for the text "null", so Invoke's result
  // shows that both arguments reach the callback and that its result comes back.
  auto* handler = ExecuteScriptCompleted::make([&](HRESULT hr, LPCWSTR json) {
    seen = hr;
    return json && std::wcscmp(json, L"null") == 0 ? S_OK : E_FAIL;
  });
  void* out = nullptr;
  EXPECT_EQ(handler->QueryInterface(IID_ExecuteScriptCompletedHandler, &out), S_OK);
  EXPECT_EQ(out, handler);
  EXPECT_EQ(handler->QueryInterface(IID_IUnknownSelf, &out), S_OK);
  // An unknown interface id must give E_NOINTERFACE and set the out pointer to null; out was
  // non-null after the earlier calls, so the null check means something.
  EXPECT_EQ(handler->QueryInterface(IID_AddScriptCompletedHandler, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(handler->Release(), 2u);  // two references from QueryInterface remain
  // E_ABORT rather than S_OK is passed so that `seen` can only have taken its value from this
  // call.
  EXPECT_EQ(handler->Invoke(E_ABORT, L"null"), S_OK);
  EXPECT_EQ(seen, E_ABORT);
  EXPECT_EQ(handler->Release(), 1u);
  EXPECT_EQ(handler->Release(), 0u);
}

// A hidden window on this thread that runs UI tasks, as the launcher's window does.
class UiThread : public ::testing::Test {
 protected:
  // Each message goes to run_ui_task first; DefWindowProcW handles only the messages it does not
  // claim as queued tasks.
  void SetUp() override {
    WNDCLASSW wc{};
    wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
      if (run_ui_task(m, w, l)) return 0;
      return DefWindowProcW(h, m, w, l);
    };
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"VelmoraTestUiQueue";
    RegisterClassW(&wc);
    // HWND_MESSAGE makes a message-only window: it is never shown but still receives posted
    // messages on the thread that created it, here the test's own thread.
    hwnd_ = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    ASSERT_TRUE(hwnd_);
  }
  void TearDown() override {
    // A test that destroys the window itself sets hwnd_ to null, so it is not destroyed twice.
    if (hwnd_) DestroyWindow(hwnd_);
  }
  // Pumps this thread's messages until `done` or the timeout.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    // The deadline is checked only between rounds, so one round of dispatching may run slightly
    // past it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // Every posted message waiting on this thread is dispatched before the next check of `done`.
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
      Sleep(5);
    }
    return true;
  }
  HWND hwnd_ = nullptr;
};

// Four workers post 25 tasks each, tagged w * 100 + i, so n / 100 names the worker and n % 100
// gives the task's place in that worker's sequence.
TEST_F(UiThread, TasksFromWorkersRunOnTheWindowsThreadInOrder) {
  const DWORD ui = GetCurrentThreadId();
  std::mutex m;
  std::vector<std::pair<int, DWORD>> ran;
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      // The tag is captured by value because the task runs later on the UI thread, after the
      // worker's loop has moved on.
      for (int i = 0; i < 25; ++i)
        post_to_ui(hwnd_, [&, n = w * 100 + i] {
          std::lock_guard lock(m);
          ran.emplace_back(n, GetCurrentThreadId());
        });
    });
  }
  // All posting ends before any pumping starts, so the 100 tasks wait in the window's queue until
  // pump_until dispatches them.
  for (auto& t : workers) t.join();
  ASSERT_TRUE(pump_until([&] { std::lock_guard lock(m); return ran.size() == 100; }, 20s));
  std::vector<int> last(4, -1);
  for (const auto& [n, thread] : ran) {
    EXPECT_EQ(thread, ui);
    // Tasks from different workers may interleave; only each worker's own order must hold, so each
    // tag must exceed the last one seen for its worker, which starts at -1.
    EXPECT_GT(n % 100, last[n / 100]) << "each worker's tasks keep their order";
    last[n / 100] = n % 100;
  }
}

TEST_F(UiThread, ATaskForAWindowThatIsGoneIsDropped) {
  // The window is destroyed first, so post_to_ui receives a handle that no longer names a window.
  DestroyWindow(hwnd_);
  const HWND gone = hwnd_;
  hwnd_ = nullptr;
  bool ran = false;
  // A stale handle and a null one must both return false, and neither may run the task then or
  // keep it for later.
  EXPECT_FALSE(post_to_ui(gone, [&] { ran = true; }));
  EXPECT_FALSE(post_to_ui(nullptr, [&] { ran = true; }));
  EXPECT_FALSE(ran);
}

// The real page bridge over a temporary packaged layout is wrapped so that each call records its
// thread; the post callback records the thread each reply is posted from.
TEST_F(UiThread, PageMessagesReachTheDispatchTableAndRepliesComeBackOnTheUiThread) {
  test::TempDir dir("channel");
  auto api = std::make_shared<Api>(test::make_layout(dir.path(), LayoutKind::Packaged));
  const DWORD ui = GetCurrentThreadId();
  std::mutex m;
  std::vector<std::pair<std::wstring, DWORD>> posted;
  std::vector<std::string> shell_requests;
  std::set<DWORD> call_threads;
  Bridge bridge = page_bridge(api);
  Bridge counted;
  counted.operations = bridge.operations;
  // The wrapper notes the thread under the lock, then forwards to the original call, so the
  // dispatch itself is unchanged.
  counted.call = [&, inner = bridge.call](const std::string& op, const Json& args) {
    {
      std::lock_guard lock(m);
      call_threads.insert(GetCurrentThreadId());
    }
    return inner(op, args);
  };
  // The channel receives the window that replies are marshalled to, the bridge, a callback that
  // gets each reply's JSON text, and one that gets shell requests.
  PageChannel channel(
      hwnd_, counted,
      [&](const std::wstring& json) {
        std::lock_guard lock(m);
        posted.emplace_back(json, GetCurrentThreadId());
      },
      [&](const ShellRequest& r) { shell_requests.push_back(r.name); });

  // Eight messages: five calls in good form, one whose op is not a string, one shell request, and
  // one text that is not JSON.
  channel.on_page_message(R"({"id": 1, "op": "app_version", "args": []})");
  channel.on_page_message(R"({"id": 2, "op": "read_log", "args": ["нет_такого"]})");
  channel.on_page_message(R"({"id": 3, "op": "open_external", "args": ["http://t.me"]})");
  channel.on_page_message(R"({"id": 4, "op": "_close_log", "args": ["rock"]})");
  channel.on_page_message(R"({"id": 5, "op": "no_such", "args": []})");
  channel.on_page_message(R"({"id": 6, "op": 1})");
  channel.on_page_message(R"({"shell": "drag"})");
  channel.on_page_message("not json");
  // Six replies are awaited, one for each id from 1 to 6; neither the shell request nor the text
  // that is not JSON has an id to answer.
  ASSERT_TRUE(pump_until([&] { std::lock_guard lock(m); return posted.size() == 6; }, 20s));

  std::map<int, Json> replies;
  for (const auto& [text, thread] : posted) {
    EXPECT_EQ(thread, ui) << "PostWebMessageAsJson is called on the UI thread only";
    const Json j = *parse_json(narrow(text));
    // Replies are keyed by id because the calls run off the UI thread and may come back in any
    // order.
    replies[j["id"].get<int>()] = j;
  }
  EXPECT_EQ(replies[1], (Json{{"id", 1}, {"ok", true}, {"result", "1.5.14"}}));
  EXPECT_EQ(replies[2], (Json{{"id", 2}, {"ok", true}, {"result", ""}}));
  // The operation's own refusal of the http URL is still a successful call: the outer reply has ok
  // true and carries the refusal in its result.
  EXPECT_EQ(replies[3], (Json{{"id", 3}, {"ok", true}, {"result", {{"ok", false}, {"error", "URL не разрешён"}}}}));
  // Id 4 is an operation whose name starts with an underscore, id 5 an unknown name and id 6 an op
  // that is not a string; the call itself must fail for each, with an error text.
  for (int id : {4, 5, 6}) {
    EXPECT_FALSE(replies[id]["ok"].get<bool>()) << id;
    EXPECT_TRUE(replies[id]["error"].is_string()) << id;
  }
  // Only the message with a "shell" key reaches the shell callback, under its name.
  EXPECT_EQ(shell_requests, std::vector<std::string>{"drag"});
  // No bridge call may run on the UI thread, so a slow operation cannot hold up the window's
  // message loop.
  EXPECT_EQ(call_threads.count(ui), 0u) << "no call ran on the UI thread";
}

// Both roots are asked for the same key and value name; a machine value that is present and not
// empty wins, and an empty one falls through to the user value.
TEST(WebView2Loader, RuntimeFolderFromClientStateMachineFirst) {
  struct Case {
    std::optional<std::string> machine, user;
    std::optional<std::string> folder;
  };
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt, std::nullopt},
      {"C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\120.0.2210.91", std::nullopt,
       "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\120.0.2210.91"},
      {std::nullopt, "C:\\Users\\Иван\\AppData\\Local\\Microsoft\\EdgeWebView\\Application\\119.0.1",
       "C:\\Users\\Иван\\AppData\\Local\\Microsoft\\EdgeWebView\\Application\\119.0.1"},
      {"C:\\machine\\1.0", "C:\\user\\2.0", "C:\\machine\\1.0"},
      {"", "C:\\user\\2.0", "C:\\user\\2.0"},
  };
  for (const auto& c : cases) {
    // The registry is read through the function passed in, so each case answers per root without
    // touching the real registry.
    const auto got = find_runtime_folder([&](platform::RegistryRoot root, const std::string& key, const std::string& name) {
      EXPECT_EQ(key, "Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}");
      EXPECT_EQ(name, "EBWebView");
      return root == platform::RegistryRoot::LocalMachine ? c.machine : c.user;
    });
    if (c.folder) {
      ASSERT_TRUE(got);
      EXPECT_EQ(path_to_utf8(*got), *c.folder);
    } else {
      EXPECT_FALSE(got);
    }
  }
  // The client library lies at a fixed relative path below the runtime folder.
  EXPECT_EQ(path_to_utf8(client_library(path_from_utf8("C:\\rt\\120.0"))), "C:\\rt\\120.0\\EBWebView\\x64\\EmbeddedBrowserWebView.dll");
}

// Two ways to fail: the system registry of a machine without the runtime, and an entry that points
// at a folder lacking the client library.
TEST(WebView2Loader, FailsCleanlyWithoutARuntime) {
  test::TempDir dir("loader");
  int invoked = 0;
  auto* handler = EnvironmentCompleted::make([&](HRESULT, ICoreWebView2Environment*) {
    ++invoked;
    return S_OK;
  });
  const LoadResult none = create_environment(dir.path(), handler, system_runtime_registry());
  EXPECT_TRUE(FAILED(none.hr));
  EXPECT_FALSE(none.error.empty());
  // A registry entry that points at a folder without the client library.
  const LoadResult empty = create_environment(
      dir.path(), handler,
      [&](platform::RegistryRoot, const std::string&, const std::string&) -> std::optional<std::string> {
        // Every root answers with the empty temporary folder, so the lookup succeeds and loading
        // the library is the step that fails.
        return path_to_utf8(dir.path());
      });
  EXPECT_TRUE(FAILED(empty.hr));
  // The error text names the library, so the user can see which file was missing.
  EXPECT_NE(empty.error.find("EmbeddedBrowserWebView.dll"), std::string::npos) << empty.error;
  // No failure may invoke the completion handler; the test still holds make's reference and
  // releases it.
  EXPECT_EQ(invoked, 0);
  handler->Release();
}

// ---- the launcher on a machine without the runtime --------------------------------------------

struct FoundBox {
  HWND box = nullptr;
  std::wstring text;
};

// Swaps the https open command under HKEY_CLASSES_ROOT for one that starts this program with the
// marker, and puts the previous value back when destroyed.
class HttpsHandler {
 public:
  // Registers this test program as the https handler; the shell then starts it with the URL.
  explicit HttpsHandler(const std::filesystem::path& record) {
    RegCreateKeyExW(HKEY_CLASSES_ROOT, kKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key_, nullptr);
    wchar_t old[2048];
    DWORD size = sizeof old;
    // RegQueryValueExW reports the size in bytes, so it is divided by the character size to
    // rebuild the string.
    if (RegQueryValueExW(key_, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(old), &size) == ERROR_SUCCESS)
      previous_ = std::wstring(old, size / sizeof(wchar_t));
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    // The program, the record path and %1 are each quoted, so paths with spaces survive the split
    // in the started process.
    const std::wstring command = L"\"" + std::wstring(self) + L"\" --velmora-record-url \"" + record.wstring() + L"\" \"%1\"";
    // The REG_SZ data includes the terminating null, hence size() + 1 characters.
    RegSetValueExW(key_, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                   static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  }
  ~HttpsHandler() {
    // When there was no earlier value, the default value is deleted rather than left pointing at
    // this program.
    if (previous_)
      RegSetValueExW(key_, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(previous_->c_str()),
                     static_cast<DWORD>(previous_->size() * sizeof(wchar_t)));
    else
      RegDeleteValueW(key_, nullptr);
    RegCloseKey(key_);
  }

 private:
  static constexpr const wchar_t* kKey = L"https\\shell\\open\\command";
  HKEY key_ = nullptr;
  std::optional<std::wstring> previous_;
};

TEST(LauncherWithoutRuntime, WarnsOpensTheDownloadPageAndExitsWithoutAWindow) {
  // The launcher's own check is used, so the test refuses to run wherever the launcher would find
  // a runtime.
  ASSERT_FALSE(_webview2_available()) << "this test needs a prefix without the WebView2 Runtime";
  test::TempDir dir("no-runtime");
  const auto record = dir.path() / "opened.txt";
  HttpsHandler handler(record);

  platform::ProcessOptions options;
  options.program = test::fixture_program("VelmoraHelper");
  auto env = platform::Environment::current();
  // LOCALAPPDATA points at a fresh folder, so the launcher finds no state left by earlier runs.
  env.set("LOCALAPPDATA", path_to_utf8(dir.path()));
  options.environment = env;
  auto launcher = platform::Process::start(options);

  HWND box = nullptr;
  bool main_window_seen = false;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  // The loop ends on the box, on the deadline or when the launcher exits; a main window seen at
  // any moment is remembered.
  while (!box && std::chrono::steady_clock::now() < deadline && launcher->alive()) {
    // #32770 is the window class of standard dialogs, message boxes among them; the caption picks
    // out the launcher's box.
    box = FindWindowW(L"#32770", L"Velmora Helper");
    main_window_seen = main_window_seen || FindWindowW(L"VelmoraHelperWindow", nullptr);
    Sleep(50);
  }
  ASSERT_TRUE(box) << "no message box captioned \"Velmora Helper\"";
  DWORD owner_pid = 0;
  GetWindowThreadProcessId(box, &owner_pid);
  // The box must belong to the launcher started here, not to another process with the same
  // caption.
  EXPECT_EQ(static_cast<std::int64_t>(owner_pid), launcher->pid());
  EXPECT_EQ(GetWindow(box, GW_OWNER), nullptr) << "no owner window";
  const std::string text = narrow(velmora::test::box_text(box));
  EXPECT_EQ(text,
            "Для работы Velmora Helper нужен компонент Microsoft Edge WebView2 Runtime.\n\n"
            "Сейчас откроется страница загрузки — установите «Evergreen Standalone Installer», затем запустите "
            "лаунчер снова.");
  // The record must not appear for half a second while the box is up, which shows that the page
  // opens only after the box is answered.
  EXPECT_FALSE(test::wait_until([&] { return std::filesystem::exists(record); }, 500ms)) << "the page opens after the box";
  // Posting WM_COMMAND with IDOK presses the OK button without needing input focus.
  PostMessageW(box, WM_COMMAND, IDOK, 0);

  ASSERT_TRUE(launcher->wait_for(60s));
  EXPECT_EQ(launcher->exit_code(), 0);
  EXPECT_FALSE(main_window_seen || FindWindowW(L"VelmoraHelperWindow", nullptr)) << "no main window was created";
  // The record is written by a separate process that the shell starts, so this wait covers that
  // process's start and its write.
  ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(record) && !test::read_text(record).empty(); }, 60s));
  EXPECT_EQ(test::read_text(record), "https://developer.microsoft.com/microsoft-edge/webview2/");
}

}  // namespace
}  // namespace velmora::shell::wv2
#endif
