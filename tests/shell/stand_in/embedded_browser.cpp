// EmbeddedBrowserWebView.dll for the tests: a web view without a web engine, found by the launcher's
// own loader in place of the installed runtime. It answers through the same interfaces the launcher
// declares for itself, and behaves the way the launcher depends on: completions and events arrive
// later on the UI thread through its message queue, never inside the call that asked for them; a
// call from any other thread fails with RPC_E_WRONG_THREAD and is written down as a fault; the web
// content is a real child window of the launcher's window at the controller's bounds.
//
// Everything it sees goes to journal.jsonl in the runtime folder (three levels above this file), one
// JSON object a line. stand_in.json in the same folder says how it misbehaves, and a WM_COPYDATA
// sent to its message window (class VelmoraStandInQueue, titled with the process id) lets a test act
// as the page: post a message, finish a navigation that was held back.
//
// Built a second time with VELMORA_STAND_IN_NO_ENTRY, it exports nothing: a runtime without the
// entry point the loader looks for.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>
#include <cstring>

#include "shell/webview2/webview2_abi.h"

namespace {

using namespace velmora::shell::wv2;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// The base interface id that every query method below accepts besides the class's own ids, so each
// object can be asked for its IUnknown.
constexpr IID kIUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr UINT WM_STAND_IN_TASK = WM_APP + 0x2A0;
// Timer ids handed out by later() start here and only grow, so each scheduled task gets its own id
// on the queue window and its own key in StandIn::timers.
constexpr UINT_PTR kFirstTimer = 1000;

// Asks for the size first; passing -1 makes n count the terminator, so the string is sized n - 1
// and the terminator lands in the slot std::string keeps after its last character. Example: L"ab"
// gives n = 3 and a two-byte result. Null gives an empty string, and an empty text gives n = 1, so
// nothing is converted.
std::string utf8(const wchar_t* text) {
  if (!text) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// Converts exactly text.size() bytes with no terminator counted, so n is the exact wide length; an
// empty input gives n = 0 and an empty result.
std::wstring wide(const std::string& text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// Result strings go out through CoTaskMemAlloc, the COM allocator, so the receiver can free them
// with CoTaskMemFree; the copy includes the terminator. Returns null when the allocation fails.
LPWSTR task_mem_copy(const std::wstring& text) {
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (out) std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  return out;
}

// Integers are taken as they are; strings are parsed with base 0, so "0x80070005" is read as hex
// and "5" as decimal. The unsigned value is then cast, so anything above 0x7FFFFFFF becomes a
// negative, failing HRESULT. std::stoul throws on a string that is not a number. Any other JSON
// type, null included, gives the fallback.
HRESULT parse_hr(const Json& value, HRESULT fallback) {
  if (value.is_number_integer()) return static_cast<HRESULT>(value.get<long long>());
  if (value.is_string()) return static_cast<HRESULT>(std::stoul(value.get<std::string>(), nullptr, 0));
  return fallback;
}

// ---- the runtime's process-wide state --------------------------------------------------------

struct StandIn {
  // Derived in start_up from the DLL's own path, three levels up.
  fs::path folder;  // the runtime folder: journal and configuration live here
  // The parsed stand_in.json; start_up keeps it an object even when the file is missing or not an
  // object, so value() lookups on it cannot throw for type.
  Json config = Json::object();
  // The thread that made the first entry call; every UI_ONLY check compares against it, and it
  // stays 0 until start_up runs.
  DWORD ui_thread = 0;
  // The message-only window that owns every timer and receives the test's WM_COPYDATA; it being
  // non-null is how the entry point knows start_up has already succeeded.
  HWND queue = nullptr;
  // Guards seq and the file append, the only parts of the journal reachable from more than one
  // thread (a fault is journaled from the wrong thread).
  std::mutex journal_mutex;
  long long seq = 0;
  // Tasks waiting for their timer, by timer id; queue_proc removes each before running it.
  std::map<UINT_PTR, std::function<void()>> timers;
  UINT_PTR next_timer = kFirstTimer;
  HHOOK call_hook = nullptr, message_hook = nullptr;
  // Set when a controller is asked for, before it completes; from then on the hooks journal this
  // window's messages and the dpi command targets it.
  HWND host = nullptr;  // the launcher's window, once a controller was asked for
  // Keyed by the fail rule's "contains" text; seeded with the rule's "times" (default 1) on its
  // first match and counted down on each failure it causes.
  std::map<std::string, int> failures_left;  // per "navigation.fail" entry
};

// A function-local static, built on first use and kept for the life of the process, shared by
// every object and callback in the DLL.
StandIn& state() {
  static StandIn s;
  return s;
}

// Builds seq, ui and pid first and then copies the entry's keys, so with ordered_json each line
// starts with those three; an entry key with the same name overwrites them. The file is opened and
// closed per line in append mode, so each line is on disk before journal returns and lines from
// several processes interleave whole. Invalid UTF-8 is replaced rather than thrown on.
void journal(Json entry) {
  StandIn& s = state();
  std::lock_guard lock(s.journal_mutex);
  Json line = Json::object();
  line["seq"] = ++s.seq;
  line["ui"] = s.ui_thread != 0 && GetCurrentThreadId() == s.ui_thread;
  // Several launchers can share one runtime folder (one updating, the next version it started).
  line["pid"] = static_cast<long long>(GetCurrentProcessId());
  for (auto& [k, v] : entry.items()) line[k] = v;
  std::ofstream out(s.folder / L"journal.jsonl", std::ios::binary | std::ios::app);
  out << line.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
}

// Default 20 ms unless stand_in.json sets "delay_ms".
int delay_ms() { return state().config.value("delay_ms", 20); }

// Later, on the UI thread, from its own message queue: a timer of the queue window.
void later(std::function<void()> task, int ms = -1) {
  // Touches timers without the journal mutex, so it is to be called on the UI thread only; every
  // caller shown runs there.
  StandIn& s = state();
  // A negative delay means the configured one; 0 still goes through the queue, so the task never
  // runs inside the call that scheduled it.
  if (ms < 0) ms = delay_ms();
  const UINT_PTR id = s.next_timer++;
  s.timers[id] = std::move(task);
  // The timer fires only when the UI thread pumps its messages; queue_proc then kills it, making
  // each task run once.
  SetTimer(s.queue, id, static_cast<UINT>(ms), nullptr);
}

// Every call of the web view's objects comes through here first.
bool wrong_thread(const char* call) {
  // Returns false on the UI thread; on any other it journals a fault naming the call and the
  // thread id and returns true.
  if (GetCurrentThreadId() == state().ui_thread) return false;
  journal({{"event", "fault"}, {"call", call}, {"thread", GetCurrentThreadId()}});
  return true;
}
// Expands to a bare if with a return, so it must be a statement of its own at the top of a method;
// the name only goes into the journal.
#define UI_ONLY(name) \
  if (wrong_thread(name)) return RPC_E_WRONG_THREAD

// ---- COM plumbing ---------------------------------------------------------------------------

template <class... Interfaces>
class Object : public Interfaces... {
 public:
  // Virtual so the delete this in release() runs the derived class's destructor, which releases
  // what that class holds.
  virtual ~Object() = default;
  // The count starts at 1 (refs_ below), so whoever calls new owns the first reference and must
  // Release it; the completion tasks and event raisers do so after invoking their handlers.
  ULONG add_ref() { return ++refs_; }
  // Deletes the object when the last reference goes; the value returned is the count after the
  // decrement.
  ULONG release() {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 private:
  // Atomic so AddRef and Release from any thread keep the count whole; these two are the only
  // methods without a thread check.
  std::atomic<ULONG> refs_{1};
};

// Forwards the three IUnknown slots to each class's own query(), add_ref() and release(); every
// class using it must define query with the same signature.
#define IUNKNOWN_METHODS(First)                                                               \
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override { return query(riid, out); } \
  ULONG STDMETHODCALLTYPE AddRef() override { return add_ref(); }                            \
  ULONG STDMETHODCALLTYPE Release() override { return release(); }

class Settings;
class WebView;
class Controller;

// ---- settings -------------------------------------------------------------------------------

class Settings final : public Object<ICoreWebView2Settings9> {
 public:
  IUNKNOWN_METHODS(ICoreWebView2Settings9)
  HRESULT query(REFIID riid, void** out) {
    if (!out) return E_POINTER;
    // With "settings9": false in stand_in.json, the newer settings interface is denied, as an
    // older runtime would.
    const bool ninth = state().config.value("settings9", true);
    if (IsEqualIID(riid, kIUnknown) || IsEqualIID(riid, IID_Settings) || (ninth && IsEqualIID(riid, IID_Settings9))) {
      *out = static_cast<ICoreWebView2Settings9*>(this);
      add_ref();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // A setting never put reads as TRUE; the thread fault is journaled under the bare setting name.
  HRESULT get(const char* name, BOOL* out) {
    UI_ONLY(name);
    if (!out) return E_POINTER;
    *out = values_.count(name) ? values_[name] : TRUE;
    return S_OK;
  }
  // Every put is stored and journaled, even one that repeats the current value, so the journal
  // shows each write the launcher made.
  HRESULT put(const char* name, BOOL value) {
    UI_ONLY(name);
    values_[name] = value;
    journal({{"event", "setting"}, {"name", name}, {"value", value != FALSE}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL* v) override { return get("IsScriptEnabled", v); }
  HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL v) override { return put("IsScriptEnabled", v); }
  HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL* v) override { return get("IsWebMessageEnabled", v); }
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL v) override { return put("IsWebMessageEnabled", v); }
  HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL* v) override { return get("AreDefaultScriptDialogsEnabled", v); }
  HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL v) override { return put("AreDefaultScriptDialogsEnabled", v); }
  HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL* v) override { return get("IsStatusBarEnabled", v); }
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL v) override { return put("IsStatusBarEnabled", v); }
  HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL* v) override { return get("AreDevToolsEnabled", v); }
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL v) override { return put("AreDevToolsEnabled", v); }
  HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL* v) override { return get("AreDefaultContextMenusEnabled", v); }
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL v) override { return put("AreDefaultContextMenusEnabled", v); }
  // Slots 15 to 37 belong to settings the launcher never touches.
  HRESULT STDMETHODCALLTYPE slot15() override { return unexpected(15); }
  HRESULT STDMETHODCALLTYPE slot16() override { return unexpected(16); }
  HRESULT STDMETHODCALLTYPE slot17() override { return unexpected(17); }
  HRESULT STDMETHODCALLTYPE slot18() override { return unexpected(18); }
  HRESULT STDMETHODCALLTYPE slot19() override { return unexpected(19); }
  HRESULT STDMETHODCALLTYPE slot20() override { return unexpected(20); }
  HRESULT STDMETHODCALLTYPE slot21() override { return unexpected(21); }
  HRESULT STDMETHODCALLTYPE slot22() override { return unexpected(22); }
  HRESULT STDMETHODCALLTYPE slot23() override { return unexpected(23); }
  HRESULT STDMETHODCALLTYPE slot24() override { return unexpected(24); }
  HRESULT STDMETHODCALLTYPE slot25() override { return unexpected(25); }
  HRESULT STDMETHODCALLTYPE slot26() override { return unexpected(26); }
  HRESULT STDMETHODCALLTYPE slot27() override { return unexpected(27); }
  HRESULT STDMETHODCALLTYPE slot28() override { return unexpected(28); }
  HRESULT STDMETHODCALLTYPE slot29() override { return unexpected(29); }
  HRESULT STDMETHODCALLTYPE slot30() override { return unexpected(30); }
  HRESULT STDMETHODCALLTYPE slot31() override { return unexpected(31); }
  HRESULT STDMETHODCALLTYPE slot32() override { return unexpected(32); }
  HRESULT STDMETHODCALLTYPE slot33() override { return unexpected(33); }
  HRESULT STDMETHODCALLTYPE slot34() override { return unexpected(34); }
  HRESULT STDMETHODCALLTYPE slot35() override { return unexpected(35); }
  HRESULT STDMETHODCALLTYPE slot36() override { return unexpected(36); }
  HRESULT STDMETHODCALLTYPE slot37() override { return unexpected(37); }
  // Stored and journaled like the other puts.
  HRESULT STDMETHODCALLTYPE put_IsNonClientRegionSupportEnabled(BOOL v) override {
    return put("IsNonClientRegionSupportEnabled", v);
  }

 private:
  // Static and without a thread check: the slot number alone is journaled.
  static HRESULT unexpected(int slot) {
    journal({{"event", "unexpected"}, {"interface", "Settings"}, {"slot", slot}});
    return E_NOTIMPL;
  }
  // Only names that were put are present; get() answers TRUE for the rest.
  std::map<std::string, BOOL> values_;
};

// ---- event arguments ------------------------------------------------------------------------

class MessageArgs final : public Object<ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  // json is the message as JSON text; text is set only when the page posted a string, which
  // decides what TryGetWebMessageAsString answers.
  MessageArgs(std::string json, std::optional<std::string> text, std::string source)
      : json_(std::move(json)), text_(std::move(text)), source_(std::move(source)) {}
  IUNKNOWN_METHODS(ICoreWebView2WebMessageReceivedEventArgs)
  HRESULT query(REFIID riid, void** out) {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, kIUnknown) || IsEqualIID(riid, IID_WebMessageReceivedEventArgs)) {
      *out = static_cast<ICoreWebView2WebMessageReceivedEventArgs*>(this);
      add_ref();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Each call hands out a fresh task-memory copy, which the caller owns.
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override {
    UI_ONLY("MessageArgs.get_Source");
    if (!out) return E_POINTER;
    *out = task_mem_copy(wide(source_));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* out) override {
    UI_ONLY("MessageArgs.get_WebMessageAsJson");
    if (!out) return E_POINTER;
    *out = task_mem_copy(wide(json_));
    return S_OK;
  }
  // A message that was not a string answers E_INVALIDARG with the out pointer set to null first,
  // so the caller never sees a stale value.
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override {
    UI_ONLY("MessageArgs.TryGetWebMessageAsString");
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!text_) return E_INVALIDARG;
    *out = task_mem_copy(wide(*text_));
    return S_OK;
  }

 private:
  std::string json_;
  std::optional<std::string> text_;
  std::string source_;
};

class NavigationArgs final : public Object<ICoreWebView2NavigationCompletedEventArgs> {
 public:
  // finish_navigation passes status 0 on success and 6 on failure, and the id that Navigate gave.
  NavigationArgs(bool success, int status, UINT64 id) : success_(success), status_(status), id_(id) {}
  IUNKNOWN_METHODS(ICoreWebView2NavigationCompletedEventArgs)
  HRESULT query(REFIID riid, void** out) {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, kIUnknown) || IsEqualIID(riid, IID_NavigationCompletedEventArgs)) {
      *out = static_cast<ICoreWebView2NavigationCompletedEventArgs*>(this);
      add_ref();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* out) override {
    UI_ONLY("NavigationArgs.get_IsSuccess");
    if (!out) return E_POINTER;
    *out = success_ ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(int* out) override {
    UI_ONLY("NavigationArgs.get_WebErrorStatus");
    if (!out) return E_POINTER;
    *out = status_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override {
    UI_ONLY("NavigationArgs.get_NavigationId");
    if (!out) return E_POINTER;
    *out = id_;
    return S_OK;
  }

 private:
  bool success_;
  int status_;
  UINT64 id_;
};

// ---- the page: a child window of the launcher's window --------------------------------------

constexpr const wchar_t* kPageClass = L"VelmoraStandInPage";

// The page's look, shared by the one painter: background from put_DefaultBackgroundColor, uri from
// the last successful navigation, stage from the last script that called __stage(.
struct PageLook {
  COLORREF background = RGB(255, 255, 255);
  std::wstring uri;
  std::wstring stage;
};
// Function-local static, shared by every page window of the process.
PageLook& look() {
  static PageLook l;
  return l;
}

// Paints everything from look() on each WM_PAINT, so any change to it shows only after an
// InvalidateRect, which each writer of look() issues.
LRESULT CALLBACK page_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_PAINT) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    RECT r;
    GetClientRect(hwnd, &r);
    // Brushes are created and deleted within each paint, so no GDI object outlives the message.
    HBRUSH fill = CreateSolidBrush(look().background);
    FillRect(dc, &r, fill);
    DeleteObject(fill);
    // A band where the page's title bar would be, and a frame, so a screenshot shows where the
    // web content sits inside the launcher's window.
    RECT band{r.left, r.top, r.right, r.top + 40};
    HBRUSH accent = CreateSolidBrush(RGB(0x2d, 0x7d, 0xf6));
    FillRect(dc, &band, accent);
    FrameRect(dc, &r, accent);
    DeleteObject(accent);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(0xf2, 0xf2, 0xf2));
    RECT text{r.left + 16, r.top + 12, r.right - 16, r.bottom - 16};
    std::wstring lines = L"Web view stand-in\n\n" + look().uri + L"\n" + look().stage;
    wchar_t size[64];
    // The client size as text, e.g. "\n800 x 560", so a screenshot shows the bounds the controller
    // was given.
    std::swprintf(size, 64, L"\n%ld x %ld", r.right - r.left, r.bottom - r.top);
    lines += size;
    DrawTextW(dc, lines.c_str(), -1, &text, DT_LEFT | DT_TOP | DT_WORDBREAK | DT_NOPREFIX);
    EndPaint(hwnd, &ps);
    return 0;
  }
  // Background erasing is skipped because WM_PAINT fills the whole client area anyway; erasing
  // first would only flash white.
  if (msg == WM_ERASEBKGND) return 1;
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

// ---- the web view ---------------------------------------------------------------------------

class WebView final : public Object<ICoreWebView2> {
 public:
  // The Settings comes from new with one reference, which this WebView owns and gives back in its
  // destructor; page_ is not owned.
  explicit WebView(HWND page) : page_(page), settings_(new Settings) {}
  ~WebView() override { settings_->Release(); }
  IUNKNOWN_METHODS(ICoreWebView2)
  HRESULT query(REFIID riid, void** out) {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, kIUnknown) || IsEqualIID(riid, IID_WebView)) {
      *out = static_cast<ICoreWebView2*>(this);
      add_ref();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }

  // Hands out the one Settings object with a reference added, so values put through it persist
  // across calls.
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
    UI_ONLY("WebView.get_Settings");
    if (!out) return E_POINTER;
    settings_->AddRef();
    *out = settings_;
    return S_OK;
  }
  // about:blank until a navigation succeeds.
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override {
    UI_ONLY("WebView.get_Source");
    if (!out) return E_POINTER;
    *out = task_mem_copy(source_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    UI_ONLY("WebView.Navigate");
    // After Controller::Close the web view refuses navigations.
    if (closed_) return E_UNEXPECTED;
    if (!uri) return E_INVALIDARG;
    const std::string text = utf8(uri);
    // Ids start at 1 and rise per call, failed navigations included.
    const UINT64 id = ++navigation_id_;
    // scripts_before records how many scripts were added before this navigation, so a test can
    // check the bridge script was in place first.
    journal({{"event", "navigate"}, {"uri", text}, {"id", id}, {"scripts_before", scripts_.size()}});
    // Queued first-in first-out; finish_navigation always ends the oldest.
    pending_.push_back({id, uri});
    const Json& nav = state().config.value("navigation", Json::object());
    // Unless navigation.manual is set, each Navigate schedules one completion; the Keep copy in
    // the task holds a reference, so the WebView survives until the timer fires even if the
    // launcher let go. With manual set, only a "navigation" command ends it.
    if (!nav.value("manual", false)) later([this, self = keep()] { finish_navigation(std::nullopt); });
    return S_OK;
  }
  // The events and calls the launcher does not use are journaled as "unexpected" and answer
  // E_NOTIMPL.
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR) override { return unexpected("NavigateToString"); }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(IUnknown*, EventRegistrationToken*) override { return unexpected("add_NavigationStarting"); }
  HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken) override { return unexpected("remove_NavigationStarting"); }
  HRESULT STDMETHODCALLTYPE add_ContentLoading(IUnknown*, EventRegistrationToken*) override { return unexpected("add_ContentLoading"); }
  HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken) override { return unexpected("remove_ContentLoading"); }
  HRESULT STDMETHODCALLTYPE add_SourceChanged(IUnknown*, EventRegistrationToken*) override { return unexpected("add_SourceChanged"); }
  HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken) override { return unexpected("remove_SourceChanged"); }
  HRESULT STDMETHODCALLTYPE add_HistoryChanged(IUnknown*, EventRegistrationToken*) override { return unexpected("add_HistoryChanged"); }
  HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventRegistrationToken) override { return unexpected("remove_HistoryChanged"); }
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* handler,
                                                    EventRegistrationToken* token) override {
    // The thread check comes first, then add() checks the pointers.
    UI_ONLY("WebView.add_NavigationCompleted");
    return add(navigation_handlers_, handler, token, "NavigationCompleted");
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken token) override {
    UI_ONLY("WebView.remove_NavigationCompleted");
    return remove(navigation_handlers_, token, "NavigationCompleted");
  }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(IUnknown*, EventRegistrationToken*) override { return unexpected("add_FrameNavigationStarting"); }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken) override { return unexpected("remove_FrameNavigationStarting"); }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(IUnknown*, EventRegistrationToken*) override { return unexpected("add_FrameNavigationCompleted"); }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventRegistrationToken) override { return unexpected("remove_FrameNavigationCompleted"); }
  HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(IUnknown*, EventRegistrationToken*) override { return unexpected("add_ScriptDialogOpening"); }
  HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventRegistrationToken) override { return unexpected("remove_ScriptDialogOpening"); }
  HRESULT STDMETHODCALLTYPE add_PermissionRequested(IUnknown*, EventRegistrationToken*) override { return unexpected("add_PermissionRequested"); }
  HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken) override { return unexpected("remove_PermissionRequested"); }
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(IUnknown*, EventRegistrationToken*) override { return unexpected("add_ProcessFailed"); }
  HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken) override { return unexpected("remove_ProcessFailed"); }

  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
    // No script ever runs; it is only counted and described in the journal.
    UI_ONLY("WebView.AddScriptToExecuteOnDocumentCreated");
    if (!script) return E_INVALIDARG;
    const std::string text = utf8(script);
    scripts_.push_back(text);
    // Ids are the 1-based count as text, "1" for the first script; scripts_ only grows, so ids
    // keep counting.
    const std::string id = std::to_string(scripts_.size());
    journal({{"event", "add_script"}, {"id", id}, {"length", text.size()}, {"defines_bridge",
             text.find("window.velmora") != std::string::npos}});
    // The handler is held with its own reference until the timer task has invoked it, then
    // released.
    if (handler) {
      handler->AddRef();
      later([handler, id] {
        journal({{"event", "add_script_completed"}, {"id", id}});
        handler->Invoke(S_OK, wide(id).c_str());
        handler->Release();
      });
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) override {
    return unexpected("RemoveScriptToExecuteOnDocumentCreated");
  }
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
    UI_ONLY("WebView.ExecuteScript");
    if (!script) return E_INVALIDARG;
    const std::string text = utf8(script);
    // What the script evaluates to: the first configured answer whose text it contains, else
    // null, which is what a page answers to a statement.
    std::string result = "null";
    // The first rule whose "contains" text appears in the script wins; a rule without "contains"
    // is looked up with a one-character placeholder rather than an empty string, since an empty
    // one would match every script. Example: rules [{"contains":"version()","result":"\"1.2\""}]
    // and the script "app.version()" give the result "\"1.2\"".
    for (const auto& rule : state().config.value("scripts", Json::array()))
      if (text.find(rule.value("contains", std::string("\x01"))) != std::string::npos) {
        result = rule.value("result", std::string("null"));
        break;
      }
    journal({{"event", "execute_script"}, {"script", text}, {"document", utf8(source_.c_str())}, {"result", result}});
    // Called after the journal line, so the entry records the script even when it sets a stage.
    remember_stage(text);
    if (handler) {
      handler->AddRef();
      // The result is handed over as JSON text exactly as configured, later, on the UI thread.
      later([handler, result] {
        handler->Invoke(S_OK, wide(result).c_str());
        handler->Release();
      });
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CapturePreview(int, IUnknown*, IUnknown*) override { return unexpected("CapturePreview"); }
  HRESULT STDMETHODCALLTYPE Reload() override { return unexpected("Reload"); }
  // Nothing reaches a page: the message is only journaled, with whether a document was there to
  // receive it.
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    UI_ONLY("WebView.PostWebMessageAsJson");
    return post_to_page("post_json", json);
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
    UI_ONLY("WebView.PostWebMessageAsString");
    return post_to_page("post_string", text);
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                   EventRegistrationToken* token) override {
    UI_ONLY("WebView.add_WebMessageReceived");
    return add(message_handlers_, handler, token, "WebMessageReceived");
  }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken token) override {
    UI_ONLY("WebView.remove_WebMessageReceived");
    return remove(message_handlers_, token, "WebMessageReceived");
  }

  // -- driven by the stand-in itself and by the test, on the UI thread --

  // Ends the oldest navigation still open, as configured or as the test says.
  void finish_navigation(std::optional<bool> forced) {
    if (pending_.empty() || closed_) return;
    // The pair is copied out before pop_front frees it.
    const auto [id, uri] = pending_.front();
    pending_.pop_front();
    bool success = forced.value_or(true);
    if (!forced) {
      const Json& nav = state().config.value("navigation", Json::object());
      // Only the first rule whose non-empty "contains" is in the uri is consulted, even once its
      // count has run out. Example: {"contains":"index.html","times":2} fails the first two
      // navigations to index.html and lets the third succeed; the count is kept in StandIn, so it
      // carries over to later web views of the same process.
      for (const auto& rule : nav.value("fail", Json::array())) {
        const std::string part = rule.value("contains", std::string());
        if (part.empty() || utf8(uri.c_str()).find(part) == std::string::npos) continue;
        auto [it, fresh] = state().failures_left.try_emplace(part, rule.value("times", 1));
        if (it->second > 0) {
          --it->second;
          success = false;
        }
        break;
      }
    }
    // Only success changes the document: a failed navigation leaves source_, document_loaded_ and
    // the page as they were, and document_loaded_ stays true once set.
    if (success) {
      source_ = uri;
      document_loaded_ = true;
      look().uri = uri;
      look().stage.clear();
      InvalidateRect(page_, nullptr, TRUE);
    }
    journal({{"event", "navigation_completed"}, {"uri", utf8(uri.c_str())}, {"id", id}, {"success", success}});
    // The args start with one reference, owned here and released after every handler ran; a
    // handler that keeps them must AddRef.
    auto* args = new NavigationArgs(success, success ? 0 : 6 /* a file that could not be read */, id);
    // Iterates over a copy, since a handler may remove itself while it runs.
    for (auto& [token, handler] : copy(navigation_handlers_)) handler->Invoke(this, args);
    args->Release();
  }

  // The page posts a message: a string (the bridge's way) or any other JSON value.
  void page_posts(const std::string& json, std::optional<std::string> text) {
    // Ignored after close; before the first successful navigation the message is journaled as
    // lost, since a page without a document has no listener.
    if (closed_) return;
    if (!document_loaded_) {
      journal({{"event", "page_message_lost"}, {"json", json}});
      return;
    }
    journal({{"event", "page_message"}, {"json", json}});
    auto* args = new MessageArgs(json, std::move(text), utf8(source_.c_str()));
    for (auto& [token, handler] : copy(message_handlers_)) handler->Invoke(this, args);
    args->Release();
  }

  // Called by Controller::Close: drops the held-back navigations, so completions already scheduled
  // find nothing to end, and releases every handler so the launcher's objects are freed.
  void close() {
    closed_ = true;
    pending_.clear();
    for (auto& [t, h] : message_handlers_) h->Release();
    for (auto& [t, h] : navigation_handlers_) h->Release();
    message_handlers_.clear();
    navigation_handlers_.clear();
  }
  bool closed() const { return closed_; }

 private:
  // A counted reference for scheduled tasks: construction and copy both AddRef, so each copy
  // std::function makes holds its own.
  struct Keep {
    WebView* p;
    Keep(WebView* w) : p(w) { p->AddRef(); }
    Keep(const Keep& o) : p(o.p) { p->AddRef(); }
    ~Keep() { p->Release(); }
  };
  Keep keep() { return Keep(this); }

  // Returns the map by value; the handler pointers are copied without references added.
  template <class H>
  static std::map<INT64, H*> copy(const std::map<INT64, H*>& handlers) {
    return handlers;  // a handler may remove itself while it runs
  }
  template <class H>
  HRESULT add(std::map<INT64, H*>& handlers, H* handler, EventRegistrationToken* token, const char* name) {
    if (!handler || !token) return E_POINTER;
    handler->AddRef();
    token->value = ++next_token_;
    handlers[token->value] = handler;
    journal({{"event", "add_handler"}, {"name", name}, {"token", token->value}});
    return S_OK;
  }
  template <class H>
  HRESULT remove(std::map<INT64, H*>& handlers, EventRegistrationToken token, const char* name) {
    auto it = handlers.find(token.value);
    journal({{"event", "remove_handler"}, {"name", name}, {"token", token.value}, {"known", it != handlers.end()}});
    if (it != handlers.end()) {
      it->second->Release();
      handlers.erase(it);
    }
    return S_OK;
  }
  HRESULT post_to_page(const char* kind, LPCWSTR text) {
    // The null check comes before the closed check, so a null message answers E_INVALIDARG even
    // after Close.
    if (!text) return E_INVALIDARG;
    if (closed_) return E_UNEXPECTED;
    // The page has no listener before its document exists: such a message is gone.
    journal({{"event", kind}, {"text", utf8(text)}, {"delivered", document_loaded_}});
    return S_OK;
  }
  // Keeps everything from "__stage(" to the end of the script and shows it on the page. Example:
  // "init(); __stage('ready')" shows "__stage('ready')".
  void remember_stage(const std::string& script) {
    const auto at = script.find("__stage(");
    if (at == std::string::npos) return;
    look().stage = wide(script.substr(at));
    InvalidateRect(page_, nullptr, TRUE);
  }
  // Static and without a thread check; only the method's name is journaled.
  static HRESULT unexpected(const char* method) {
    journal({{"event", "unexpected"}, {"interface", "WebView"}, {"method", method}});
    return E_NOTIMPL;
  }

  HWND page_;
  Settings* settings_;
  std::wstring source_ = L"about:blank";
  bool document_loaded_ = false;
  bool closed_ = false;
  UINT64 navigation_id_ = 0;
  INT64 next_token_ = 0;
  // Navigations started and not yet ended, oldest first, as (id, uri).
  std::deque<std::pair<UINT64, std::wstring>> pending_;
  std::vector<std::string> scripts_;
  // Handlers by token, each holding one reference taken in add() and given back in remove() or
  // close().
  std::map<INT64, ICoreWebView2WebMessageReceivedEventHandler*> message_handlers_;
  std::map<INT64, ICoreWebView2NavigationCompletedEventHandler*> navigation_handlers_;
};

// Set by the newest Controller and cleared only by the destructor of the one it points at; it
// holds no reference of its own, the Controller's keeps the WebView alive.
WebView* g_webview = nullptr;  // UI thread only: the one web view, for the test's commands

// ---- the controller -------------------------------------------------------------------------

Json rect_json(const RECT& r) { return Json::array({r.left, r.top, r.right - r.left, r.bottom - r.top}); }

// One controller per page window; it owns its WebView's first reference and the page window until
// Close destroys it.
class Controller final : public Object<ICoreWebView2Controller2> {
 public:
  // Each new controller takes over g_webview, so the test's commands go to the newest web view.
  Controller(HWND parent, HWND page) : parent_(parent), page_(page), webview_(new WebView(page)) {
    g_webview = webview_;
  }
  ~Controller() override {
    if (g_webview == webview_) g_webview = nullptr;
    webview_->Release();
  }
  IUNKNOWN_METHODS(ICoreWebView2Controller2)
  HRESULT query(REFIID riid, void** out) {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, kIUnknown) || IsEqualIID(riid, IID_Controller) || IsEqualIID(riid, IID_Controller2)) {
      *out = static_cast<ICoreWebView2Controller2*>(this);
      add_ref();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }

  // Starts TRUE, matching the page window, which is created visible.
  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* out) override {
    UI_ONLY("Controller.get_IsVisible");
    if (!out) return E_POINTER;
    *out = visible_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
    UI_ONLY("Controller.put_IsVisible");
    if (closed_) return E_UNEXPECTED;
    visible_ = visible;
    // SW_SHOWNA shows the page without activating it, so focus stays where the launcher put it.
    ShowWindow(page_, visible ? SW_SHOWNA : SW_HIDE);
    journal({{"event", "visible"}, {"value", visible != FALSE}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* out) override {
    UI_ONLY("Controller.get_Bounds");
    if (!out) return E_POINTER;
    *out = bounds_;
    return S_OK;
  }
  // Bounds are in the parent's client coordinates; the journal gets them as [x, y, width, height]
  // beside the parent's client size. Example: {0, 40, 800, 600} is journaled as [0, 40, 800, 560].
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    UI_ONLY("Controller.put_Bounds");
    if (closed_) return E_UNEXPECTED;
    bounds_ = bounds;
    MoveWindow(page_, bounds.left, bounds.top, bounds.right - bounds.left, bounds.bottom - bounds.top, TRUE);
    RECT client{};
    GetClientRect(parent_, &client);
    journal({{"event", "bounds"}, {"rect", rect_json(bounds)}, {"parent_client", rect_json(client)}});
    return S_OK;
  }
  // Always 1.0; setting it is one of the unexpected calls.
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* out) override {
    UI_ONLY("Controller.get_ZoomFactor");
    if (!out) return E_POINTER;
    *out = 1.0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) override { return unexpected("put_ZoomFactor"); }
  HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(IUnknown*, EventRegistrationToken*) override { return unexpected("add_ZoomFactorChanged"); }
  HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken) override { return unexpected("remove_ZoomFactorChanged"); }
  HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT, double) override { return unexpected("SetBoundsAndZoomFactor"); }
  HRESULT STDMETHODCALLTYPE MoveFocus(int) override { return unexpected("MoveFocus"); }
  HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(IUnknown*, EventRegistrationToken*) override { return unexpected("add_MoveFocusRequested"); }
  HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken) override { return unexpected("remove_MoveFocusRequested"); }
  HRESULT STDMETHODCALLTYPE add_GotFocus(IUnknown*, EventRegistrationToken*) override { return unexpected("add_GotFocus"); }
  HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken) override { return unexpected("remove_GotFocus"); }
  HRESULT STDMETHODCALLTYPE add_LostFocus(IUnknown*, EventRegistrationToken*) override { return unexpected("add_LostFocus"); }
  HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken) override { return unexpected("remove_LostFocus"); }
  HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(IUnknown*, EventRegistrationToken*) override { return unexpected("add_AcceleratorKeyPressed"); }
  HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken) override { return unexpected("remove_AcceleratorKeyPressed"); }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* out) override {
    UI_ONLY("Controller.get_ParentWindow");
    if (!out) return E_POINTER;
    *out = parent_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND) override { return unexpected("put_ParentWindow"); }
  // Only journals the parent's screen rectangle; the page moves with its parent on its own as a
  // child window.
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    UI_ONLY("Controller.NotifyParentWindowPositionChanged");
    RECT r{};
    GetWindowRect(parent_, &r);
    journal({{"event", "parent_moved"}, {"window", rect_json(r)}});
    return S_OK;
  }
  // A second Close is journaled with "again": true and answers S_OK without acting; the first
  // closes the web view and destroys the page, after which get_CoreWebView2 and the puts answer
  // E_UNEXPECTED.
  HRESULT STDMETHODCALLTYPE Close() override {
    UI_ONLY("Controller.Close");
    journal({{"event", "close"}, {"again", closed_}});
    if (closed_) return S_OK;
    closed_ = true;
    webview_->close();
    DestroyWindow(page_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
    UI_ONLY("Controller.get_CoreWebView2");
    if (!out) return E_POINTER;
    if (closed_) return E_UNEXPECTED;
    webview_->AddRef();
    *out = webview_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(Color* out) override {
    UI_ONLY("Controller2.get_DefaultBackgroundColor");
    if (!out) return E_POINTER;
    *out = background_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(Color color) override {
    UI_ONLY("Controller2.put_DefaultBackgroundColor");
    // Only fully opaque and fully transparent backgrounds exist.
    if (color.A != 0 && color.A != 255) return E_INVALIDARG;
    background_ = color;
    char text[16];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X", color.A, color.R, color.G, color.B);
    journal({{"event", "background"}, {"argb", text}});
    // The page is painted from the colour channels only, so a transparent background still paints
    // its RGB.
    look().background = RGB(color.R, color.G, color.B);
    InvalidateRect(page_, nullptr, TRUE);
    return S_OK;
  }

 private:
  static HRESULT unexpected(const char* method) {
    journal({{"event", "unexpected"}, {"interface", "Controller"}, {"method", method}});
    return E_NOTIMPL;
  }
  HWND parent_;
  HWND page_;
  WebView* webview_;
  // Matches the page window, which is created WS_VISIBLE.
  BOOL visible_ = TRUE;
  RECT bounds_{};
  // All four channels 255: opaque white until the launcher sets another.
  Color background_{255, 255, 255, 255};
  bool closed_ = false;
};

// ---- the environment ------------------------------------------------------------------------

class Environment final : public Object<ICoreWebView2Environment> {
 public:
  IUNKNOWN_METHODS(ICoreWebView2Environment)
  HRESULT query(REFIID riid, void** out) {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, kIUnknown) || IsEqualIID(riid, IID_Environment)) {
      *out = static_cast<ICoreWebView2Environment*>(this);
      add_ref();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // A null handler or a parent that is not a window is answered at once with no completion;
  // otherwise the answer is S_OK and the outcome comes later through the handler.
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    UI_ONLY("Environment.CreateCoreWebView2Controller");
    if (!handler) return E_POINTER;
    if (!IsWindow(parent)) return E_INVALIDARG;
    journal({{"event", "create_controller"}, {"parent_is_top_level", GetAncestor(parent, GA_ROOT) == parent}});
    // Recorded before the completion, so the hooks journal the parent's messages from this call
    // on.
    state().host = parent;
    handler->AddRef();
    later([parent, handler] {
      // controller.hr in stand_in.json (an integer or a hex string) makes creation fail with that
      // code and a null controller; missing, it reads 0, which is S_OK.
      HRESULT hr = parse_hr(state().config.value("controller", Json::object()).value("hr", Json(0)), S_OK);
      if (SUCCEEDED(hr) && !IsWindow(parent)) hr = E_ABORT;  // the window went away meanwhile
      Controller* controller = nullptr;
      if (SUCCEEDED(hr)) {
        // The page starts at zero size until put_Bounds; its class is registered under the
        // program's module, the same instance passed here.
        HWND page = CreateWindowExW(0, kPageClass, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0, 0, 0, parent,
                                    nullptr, GetModuleHandleW(nullptr), nullptr);
        if (!page) hr = HRESULT_FROM_WIN32(GetLastError());
        else controller = new Controller(parent, page);
      }
      journal({{"event", "controller_completed"}, {"hr", static_cast<long long>(hr)}});
      handler->Invoke(hr, controller);
      handler->Release();
      // The creation reference is given back after Invoke, so a handler that keeps the controller
      // must AddRef it.
      if (controller) controller->Release();
    });
    return S_OK;
  }
  // Answered without a thread check or journal entry.
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IUnknown*, int, LPCWSTR, LPCWSTR, IUnknown**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* out) override {
    UI_ONLY("Environment.get_BrowserVersionString");
    if (!out) return E_POINTER;
    *out = task_mem_copy(state().folder.filename().wstring());
    return S_OK;
  }
  // The version event is not offered, without a journal entry.
  HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(IUnknown*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken) override { return E_NOTIMPL; }
};

// ---- the queue window: timers and the test's commands ----------------------------------------

void run_command(const std::string& command) {
  // The verb is the text up to the first space and the rest follows it: "message hello there"
  // gives verb "message" and rest "hello there"; a command without a space has an empty rest.
  journal({{"event", "command"}, {"text", command}});
  const auto space = command.find(' ');
  const std::string verb = command.substr(0, space);
  const std::string rest = space == std::string::npos ? "" : command.substr(space + 1);
  if (verb == "dpi") {
    // What the system sends when the window reaches a monitor of another scale: the new DPI and
    // the rectangle it suggests ("dpi <dpi> <x> <y> <width> <height>").
    std::istringstream in(rest);
    // Missing numbers stay 0. Example: "dpi 144 100 100 1200 900" sends DPI 144 in both words and
    // the rectangle {100, 100, 1300, 1000}; being sent, the call hook journals it with how "sent".
    int dpi = 0, x = 0, y = 0, w = 0, h = 0;
    in >> dpi >> x >> y >> w >> h;
    RECT suggested{x, y, x + w, y + h};
    // Works without a web view, but needs a controller to have been asked for, since that is when
    // host is set.
    if (state().host) SendMessageW(state().host, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&suggested));
    return;
  }
  // The other verbs act on the web view and are refused until a controller exists.
  if (!g_webview) {
    journal({{"event", "command_refused"}, {"why", "no web view"}});
    return;
  }
  if (verb == "message") {
    // The bridge posts text: the JSON form of a string, and the string itself.
    g_webview->page_posts(Json(rest).dump(), rest);
  } else if (verb == "message-json") {
    // The rest is passed on as JSON text without checking; with no string form,
    // TryGetWebMessageAsString fails for it.
    g_webview->page_posts(rest, std::nullopt);
  } else if (verb == "navigation") {
    // "navigation ok" ends the oldest held-back navigation as a success; any other rest, an empty
    // one included, forces a failure.
    g_webview->finish_navigation(rest == "ok");
  } else {
    journal({{"event", "command_refused"}, {"why", "unknown"}});
  }
}

LRESULT CALLBACK queue_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  StandIn& s = state();
  // Win32 timers repeat, so each is killed first, making every later() task run once; an id with
  // no task left is ignored.
  if (msg == WM_TIMER) {
    KillTimer(hwnd, wparam);
    auto it = s.timers.find(wparam);
    if (it == s.timers.end()) return 0;
    // Moved out and erased before running, so a task that schedules more work or ends a navigation
    // leaves the map consistent.
    auto task = std::move(it->second);
    s.timers.erase(it);
    task();
    return 0;
  }
  if (msg == WM_COPYDATA) {
    const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
    // Copied into a string before returning, since the sender's buffer is valid only during the
    // message; cbData bytes are taken, so no terminator is needed.
    std::string command(static_cast<const char*>(data->lpData), data->cbData);
    // Acted on later from the queue, as the page's own events are: never inside the sender's call.
    later([command] { run_command(command); }, 0);
    return TRUE;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

// What happens to the launcher's own window, for the tests that check it: sent and posted messages
// seen through hooks on the UI thread.
void note_window_message(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, const char* how) {
  // Only the host window and only four messages are journaled; everything else passes unseen.
  StandIn& s = state();
  if (!s.host || hwnd != s.host) return;
  switch (msg) {
    case WM_DPICHANGED: {
      const RECT* r = reinterpret_cast<const RECT*>(lparam);
      // The new DPI is read from the high word; wParam carries it in both words.
      journal({{"event", "window_message"}, {"name", "WM_DPICHANGED"}, {"dpi", HIWORD(wparam)},
               {"suggested", rect_json(*r)}});
      break;
    }
    case WM_NCLBUTTONDOWN:
      journal({{"event", "window_message"}, {"name", "WM_NCLBUTTONDOWN"}, {"hit", wparam}, {"how", how}});
      break;
    case WM_SYSCOMMAND:
      // The low four bits of a system command are used by the system itself, so they are masked
      // off before journaling.
      journal({{"event", "window_message"}, {"name", "WM_SYSCOMMAND"}, {"command", wparam & 0xFFF0}, {"how", how}});
      break;
    case WM_DESTROY:
      journal({{"event", "window_message"}, {"name", "WM_DESTROY"}});
      break;
    default:
      break;
  }
}

// WH_CALLWNDPROC sees each sent message before its window procedure runs; the hook always passes
// the message on.
LRESULT CALLBACK call_hook(int code, WPARAM wparam, LPARAM lparam) {
  if (code == HC_ACTION) {
    const auto* m = reinterpret_cast<const CWPSTRUCT*>(lparam);
    note_window_message(m->hwnd, m->message, m->wParam, m->lParam, "sent");
  }
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

LRESULT CALLBACK message_hook(int code, WPARAM wparam, LPARAM lparam) {
  // WH_GETMESSAGE also sees messages that are only peeked; taking just PM_REMOVE journals each
  // posted message once, when it is taken off the queue.
  if (code == HC_ACTION && wparam == PM_REMOVE) {
    const auto* m = reinterpret_cast<const MSG*>(lparam);
    note_window_message(m->hwnd, m->message, m->wParam, m->lParam, "posted");
  }
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

// The address of a function in this file identifies the DLL rather than the program, and the
// unchanged reference count means no FreeLibrary is owed.
HMODULE self_module() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&self_module), &module);
  return module;
}

// Runs on the thread of the first entry call, which becomes the UI thread for every later check.
bool start_up() {
  StandIn& s = state();
  wchar_t path[MAX_PATH * 4];
  GetModuleFileNameW(self_module(), path, MAX_PATH * 4);
  // <runtime folder>\EBWebView\x64\EmbeddedBrowserWebView.dll
  s.folder = fs::path(path).parent_path().parent_path().parent_path();
  s.ui_thread = GetCurrentThreadId();
  std::ifstream in(s.folder / L"stand_in.json", std::ios::binary);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    // Parsed without exceptions: invalid JSON gives a discarded value, which is not an object and
    // so is replaced by an empty one.
    s.config = Json::parse(text.str(), nullptr, false);
    if (!s.config.is_object()) s.config = Json::object();
  }
  WNDCLASSW queue{};
  queue.lpfnWndProc = queue_proc;
  // The queue class belongs to this DLL and the page class to the program; each CreateWindowExW
  // passes the matching instance.
  queue.hInstance = self_module();
  queue.lpszClassName = L"VelmoraStandInQueue";
  RegisterClassW(&queue);
  WNDCLASSW page{};
  page.lpfnWndProc = page_proc;
  page.hInstance = GetModuleHandleW(nullptr);
  page.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  page.lpszClassName = kPageClass;
  RegisterClassW(&page);
  // The process id as title lets a test find the queue of the right launcher when several share
  // one runtime folder.
  const std::wstring title = std::to_wstring(GetCurrentProcessId());
  s.queue = CreateWindowExW(0, L"VelmoraStandInQueue", title.c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                            self_module(), nullptr);
  // Both hooks are tied to the UI thread, so no module handle is needed and messages of other
  // threads are not seen.
  s.call_hook = SetWindowsHookExW(WH_CALLWNDPROC, call_hook, nullptr, s.ui_thread);
  s.message_hook = SetWindowsHookExW(WH_GETMESSAGE, message_hook, nullptr, s.ui_thread);
  // Success depends only on the queue window; failed hooks or class registrations do not stop the
  // runtime.
  return s.queue != nullptr;
}

// The file version of the program that loaded the runtime, as its version resource gives it, so
// that a journal tells one release from the next.
std::string host_version() {
  wchar_t self[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  // n equal to the buffer size means the path was cut off, so nothing is reported.
  if (n == 0 || n >= MAX_PATH * 4) return {};
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(self, &ignored);
  if (size == 0) return {};
  std::vector<char> info(size);
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (!GetFileVersionInfoW(self, 0, size, info.data()) ||
      !VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || !fixed)
    return {};
  return std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." + std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
         std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." + std::to_string(LOWORD(fixed->dwFileVersionLS));
}

}  // namespace

#ifndef VELMORA_STAND_IN_NO_ENTRY
extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool check_running_instance, int runtime_type, PCWSTR user_data, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  // start_up runs once per process; if it fails the queue stays null and the next call tries
  // again.
  if (!state().queue && !start_up()) return E_FAIL;
  StandIn& s = state();
  journal({{"event", "create_environment"}, {"check_running_instance", check_running_instance},
           {"runtime_type", runtime_type}, {"user_data", utf8(user_data)}, {"options", options != nullptr},
           {"com_apartment_sta", [] {
              APTTYPE type;
              APTTYPEQUALIFIER qualifier;
              // True when the calling thread is in a single-threaded apartment, main or not.
              return SUCCEEDED(CoGetApartmentType(&type, &qualifier)) &&
                     (type == APTTYPE_STA || type == APTTYPE_MAINSTA);
            }()},
           {"host_version", host_version()},
           {"background_variable", [] {
              wchar_t value[32] = L"";
              // Left empty when the variable is unset, since the buffer starts as an empty string.
              GetEnvironmentVariableW(L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR", value, 32);
              return utf8(value);
            }()}});
  const Json env = s.config.value("environment", Json::object());
  // A configured "refuse" code is returned at once with no completion, E_FAIL when the value is
  // neither an integer nor a string; e.g. "refuse": "0x80070002".
  if (env.contains("refuse")) return parse_hr(env["refuse"], E_FAIL);
  if (!handler) return E_POINTER;
  handler->AddRef();
  // The code is read now and captured, so editing stand_in.json before the timer fires does not
  // change this completion.
  later([handler, hr = parse_hr(env.value("hr", Json(0)), S_OK)] {
    Environment* environment = SUCCEEDED(hr) ? new Environment : nullptr;
    journal({{"event", "environment_completed"}, {"hr", static_cast<long long>(hr)}});
    handler->Invoke(hr, environment);
    handler->Release();
    // The creation reference is given back after Invoke, so a handler that keeps the environment
    // must AddRef it.
    if (environment) environment->Release();
  });
  return S_OK;
}
#endif
