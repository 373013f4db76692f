// Only the Win32 + WebView2 window shell lives here: a frameless top-level window that hosts the
// web view, resizes from its border and moves through the page's drag regions.
#include <windows.h>
#include <windowsx.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/text.h"
#include "platform/desktop.h"
#include "platform/process.h"
#include "shell/bridge_host.h"
#include "shell/native.h"
#include "shell/webview2/com_handler.h"
#include "shell/webview2/loader.h"
#include "shell/webview2/page_channel.h"
#include "shell/webview2/ui_queue.h"
#include "shell/webview2/webview2_abi.h"

namespace velmora::shell {
namespace {

using namespace wv2;

constexpr const wchar_t* kWindowClass = L"VelmoraHelperWindow";
// Logical pixels of the host window left uncovered along each edge, where it answers as a resize
// border.
constexpr int kResizeBorder = 5;
// How long a page load waits for the web view to say whether the page came up. A page that takes
// longer is not called a failure: nothing is known about it yet.
constexpr auto kNavigationWait = std::chrono::seconds(60);

// The end of one navigation, waited for by the thread that asked for the page.
struct NavigationWait {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool success = false;
  void finish(bool ok) {
    {
      std::lock_guard lock(m);
      if (done) return;
      done = true;
      success = ok;
    }
    cv.notify_all();
  }
};

struct Wv2State {
  WindowOptions options;
  Bridge bridge;
  std::string script;
  std::atomic<HWND> hwnd{nullptr};
  std::atomic<bool> alive{false};
  std::atomic<bool> page_ready{false};
  std::function<void(Window&)> worker;
  Window* facade = nullptr;
  DWORD ui_thread = 0;
  UINT dpi = 96;  // of the monitor the window is on; UI thread only once the window exists

  // UI thread only.
  ComRef<ICoreWebView2Environment> environment;
  ComRef<ICoreWebView2Controller> controller;
  ComRef<ICoreWebView2> webview;
  std::unique_ptr<PageChannel> channel;
  std::optional<std::filesystem::path> pending_page;
  EventRegistrationToken message_token{};
  EventRegistrationToken navigation_token{};
  std::shared_ptr<NavigationWait> navigation_wait;  // the page load that waits for the next completion
  std::shared_ptr<NavigationWait> queued_wait;      // for pending_page, once it is navigated to
  bool worker_started = false;
};

int scaled(const Wv2State& s, int logical) { return MulDiv(logical, static_cast<int>(s.dpi), 96); }

// The DPI functions are looked up at run time: older systems lack some of them, and then the
// system DPI is all there is.
template <class F>
F user32_function(const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), name)));
}

UINT system_dpi() {
  static const auto fn = user32_function<UINT(WINAPI*)()>("GetDpiForSystem");
  const UINT dpi = fn ? fn() : 96;
  return dpi ? dpi : 96;
}

UINT monitor_dpi(HMONITOR monitor) {
  using GetDpiForMonitor = HRESULT(WINAPI*)(HMONITOR, int /* MDT_EFFECTIVE_DPI */, UINT*, UINT*);
  static const auto fn = [] {
    HMODULE shcore = LoadLibraryW(L"shcore.dll");
    return shcore ? reinterpret_cast<GetDpiForMonitor>(reinterpret_cast<void*>(GetProcAddress(shcore, "GetDpiForMonitor")))
                  : nullptr;
  }();
  UINT x = 0, y = 0;
  if (fn && monitor && SUCCEEDED(fn(monitor, 0, &x, &y)) && x) return x;
  return system_dpi();
}

UINT window_dpi(HWND hwnd) {
  static const auto fn = user32_function<UINT(WINAPI*)(HWND)>("GetDpiForWindow");
  const UINT dpi = fn ? fn(hwnd) : 0;
  return dpi ? dpi : monitor_dpi(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST));
}

void fit_view(Wv2State& s) {
  if (!s.controller) return;
  RECT r;
  GetClientRect(s.hwnd, &r);
  if (!IsZoomed(s.hwnd) && s.options.frameless) InflateRect(&r, -scaled(s, kResizeBorder), -scaled(s, kResizeBorder));
  s.controller->put_Bounds(r);
}

void start_worker(Wv2State& s, const std::shared_ptr<Wv2State>& keep) {
  if (s.worker_started || !s.worker) return;
  s.worker_started = true;
  std::thread([state = keep] {
    platform::set_thread_name("velmora-startup");
    try {
      state->worker(*state->facade);
    } catch (...) {
    }
  }).detach();
}

void fail_to_start(Wv2State& s, const std::string& why) {
  platform::show_message_box(s.options.title, "Не удалось запустить встроенный браузер WebView2.\n\n" + why, MB_ICONHAND);
  if (s.hwnd) DestroyWindow(s.hwnd);
}

std::string hr_text(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  return code;
}

// `wait`, when given, hears whether this page came up: the next navigation to complete is taken
// for this one, since the launcher never starts a second before the first has ended.
void navigate(Wv2State& s, const std::filesystem::path& page, std::shared_ptr<NavigationWait> wait = nullptr) {
  if (s.navigation_wait) s.navigation_wait->finish(false);  // replaced before it ended
  const HRESULT hr = s.webview->Navigate(widen(file_uri(page)).c_str());
  if (FAILED(hr)) {
    if (wait) wait->finish(false);
    return;
  }
  s.navigation_wait = std::move(wait);
}

void on_controller(Wv2State& s, const std::shared_ptr<Wv2State>& keep, ICoreWebView2Controller* controller) {
  controller->AddRef();
  s.controller.reset(controller);
  if (const auto rgb = parse_colour(s.options.background)) {
    ComRef<ICoreWebView2Controller2> second;
    if (SUCCEEDED(controller->QueryInterface(IID_Controller2, reinterpret_cast<void**>(second.put()))) && second)
      second->put_DefaultBackgroundColor(Color{255, rgb->r, rgb->g, rgb->b});
  }
  if (FAILED(controller->get_CoreWebView2(s.webview.put())) || !s.webview) {
    fail_to_start(s, "нет доступа к веб-странице");
    return;
  }
  ComRef<ICoreWebView2Settings> settings;
  if (SUCCEEDED(s.webview->get_Settings(settings.put())) && settings) {
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_AreDefaultContextMenusEnabled(FALSE);
    // CSS drag regions where the runtime offers them; the page's drag message covers older ones.
    ComRef<ICoreWebView2Settings9> ninth;
    if (SUCCEEDED(settings->QueryInterface(IID_Settings9, reinterpret_cast<void**>(ninth.put()))) && ninth)
      ninth->put_IsNonClientRegionSupportEnabled(TRUE);
  }

  HWND hwnd = s.hwnd;
  s.channel = std::make_unique<PageChannel>(
      hwnd, s.bridge,
      [&s](const std::wstring& json) {
        if (s.webview) s.webview->PostWebMessageAsJson(json.c_str());
      },
      [hwnd](const ShellRequest& request) {
        if (request.name != "drag") return;
        POINT p;
        GetCursorPos(&p);
        ReleaseCapture();
        // Posted, not sent: we are inside a WebView2 event handler.
        PostMessageW(hwnd, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(p.x, p.y));
      });

  auto* on_message = WebMessageReceived::make([&s](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
    LPWSTR text = nullptr;
    if (args && SUCCEEDED(args->TryGetWebMessageAsString(&text)) && text) {
      const std::string message = narrow(text);
      CoTaskMemFree(text);
      if (s.channel) s.channel->on_page_message(message);
    }
    return S_OK;
  });
  s.webview->add_WebMessageReceived(on_message, &s.message_token);
  on_message->Release();

  // The start-up worker begins once the first page has come up (or failed to), so the statuses it
  // shows find the splash page there; a page load waiting for its end hears of it.
  auto* on_navigated = NavigationCompleted::make(
      [&s, keep](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
        BOOL success = FALSE;
        if (args) args->get_IsSuccess(&success);
        if (auto wait = std::move(s.navigation_wait)) wait->finish(success != FALSE);
        start_worker(s, keep);
        return S_OK;
      });
  s.webview->add_NavigationCompleted(on_navigated, &s.navigation_token);
  on_navigated->Release();

  // The bridge script must be in place before the first page starts, so navigation waits for it.
  auto* added = AddScriptCompleted::make([&s](HRESULT, LPCWSTR) {
    if (!s.webview) return S_OK;
    s.page_ready = true;
    navigate(s, s.pending_page.value_or(s.options.first_page), std::move(s.queued_wait));
    s.pending_page.reset();
    return S_OK;
  });
  s.webview->AddScriptToExecuteOnDocumentCreated(widen(s.script).c_str(), added);
  added->Release();

  fit_view(s);
  s.controller->put_IsVisible(TRUE);
}

void on_environment(Wv2State& s, const std::shared_ptr<Wv2State>& keep, ICoreWebView2Environment* environment) {
  environment->AddRef();
  s.environment.reset(environment);
  auto* done = ControllerCompleted::make([&s, keep](HRESULT hr, ICoreWebView2Controller* controller) {
    if (!s.alive) return S_OK;  // the window went away first (E_ABORT)
    if (FAILED(hr) || !controller) {
      fail_to_start(s, "ошибка " + hr_text(hr));
      return S_OK;
    }
    on_controller(s, keep, controller);
    return S_OK;
  });
  const HRESULT hr = environment->CreateCoreWebView2Controller(s.hwnd, done);
  done->Release();
  if (FAILED(hr)) fail_to_start(s, "ошибка " + hr_text(hr));
}

LRESULT hit_test(Wv2State& s, LPARAM lparam) {
  if (!s.options.frameless || IsZoomed(s.hwnd)) return HTCLIENT;
  RECT r;
  GetWindowRect(s.hwnd, &r);
  const int x = GET_X_LPARAM(lparam), y = GET_Y_LPARAM(lparam);
  const int border = scaled(s, kResizeBorder);
  const bool left = x < r.left + border, right = x >= r.right - border;
  const bool top = y < r.top + border, bottom = y >= r.bottom - border;
  if (top && left) return HTTOPLEFT;
  if (top && right) return HTTOPRIGHT;
  if (bottom && left) return HTBOTTOMLEFT;
  if (bottom && right) return HTBOTTOMRIGHT;
  if (left) return HTLEFT;
  if (right) return HTRIGHT;
  if (top) return HTTOP;
  if (bottom) return HTBOTTOM;
  return HTCLIENT;
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (run_ui_task(msg, wparam, lparam)) return 0;
  auto* s = reinterpret_cast<Wv2State*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    return DefWindowProcW(hwnd, msg, wparam, lparam);
  }
  if (!s) return DefWindowProcW(hwnd, msg, wparam, lparam);
  switch (msg) {
    case WM_NCCALCSIZE:
      // The whole window is client area, from the very first calculation (the one made while the
      // window is created, without wparam) on: no system title bar or border is drawn.
      if (s->options.frameless) return 0;
      break;
    case WM_NCHITTEST: {
      const LRESULT hit = hit_test(*s, lparam);
      if (hit != HTCLIENT) return hit;
      break;
    }
    case WM_GETMINMAXINFO: {
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      info->ptMinTrackSize.x = scaled(*s, s->options.min_width);
      info->ptMinTrackSize.y = scaled(*s, s->options.min_height);
      return 0;
    }
    case WM_SIZE:
      fit_view(*s);
      return 0;
    case WM_DPICHANGED: {
      // Moved to a monitor of another scale: the system's suggested rectangle keeps the window
      // where the player put it, at the same logical size.
      s->dpi = HIWORD(wparam);
      const auto* r = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      fit_view(*s);  // the border inset changes with the scale even when the size does not
      return 0;
    }
    case WM_MOVE:
      if (s->controller) s->controller->NotifyParentWindowPositionChanged();
      return 0;
    case WM_DESTROY:
      s->alive = false;
      s->page_ready = false;
      if (s->navigation_wait) s->navigation_wait->finish(false);
      if (s->queued_wait) s->queued_wait->finish(false);
      s->navigation_wait.reset();
      s->queued_wait.reset();
      if (s->webview) {
        s->webview->remove_WebMessageReceived(s->message_token);
        s->webview->remove_NavigationCompleted(s->navigation_token);
      }
      s->channel.reset();
      if (s->controller) s->controller->Close();
      s->webview.reset();
      s->controller.reset();
      s->environment.reset();
      PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

class Wv2Window : public Window {
 public:
  explicit Wv2Window(std::shared_ptr<Wv2State> state) : state_(std::move(state)) {}

  void evaluate_script(const std::string& script) override {
    if (!state_->alive || !state_->page_ready) throw std::runtime_error("страница ещё не готова или окно закрыто");
    post([s = state_, script] {
      if (!s->webview) return;
      auto* done = ExecuteScriptCompleted::make([](HRESULT, LPCWSTR) { return S_OK; });
      s->webview->ExecuteScript(widen(script).c_str(), done);
      done->Release();
    });
  }

  void load_page(const std::filesystem::path& file) override {
    if (!state_->alive) throw std::runtime_error("окно закрыто");
    auto wait = std::make_shared<NavigationWait>();
    post([s = state_, file, wait] {
      if (!s->alive) return wait->finish(false);
      // Before the web view exists, the page replaces the first one.
      if (s->webview && s->page_ready) {
        navigate(*s, file, wait);
      } else {
        if (s->queued_wait) s->queued_wait->finish(false);
        s->pending_page = file;
        s->queued_wait = wait;
      }
    });
    // The UI thread itself cannot wait for its own events.
    if (GetCurrentThreadId() == state_->ui_thread) return;
    std::unique_lock lock(wait->m);
    if (!wait->cv.wait_for(lock, kNavigationWait, [&] { return wait->done; })) return;
    if (!wait->success) throw std::runtime_error("страница не открылась: " + path_to_utf8(file));
  }

  void minimize() override {
    if (!state_->alive) throw std::runtime_error("окно закрыто");
    post([s = state_] { ShowWindow(s->hwnd, SW_MINIMIZE); });
  }

  void destroy() override {
    post([s = state_] {
      if (s->alive) DestroyWindow(s->hwnd);
    });
  }

 private:
  void post(std::function<void()> task) {
    if (!post_to_ui(state_->hwnd, std::move(task))) throw std::runtime_error("окно закрыто");
  }
  std::shared_ptr<Wv2State> state_;
};

class Wv2Shell : public WindowShell {
 public:
  Window& create_window(const WindowOptions& options, Bridge bridge) override {
    if (state_) throw std::logic_error("the launcher has one window");
    state_ = std::make_shared<Wv2State>();
    state_->options = options;
    state_->script = injected_script(Transport::WebView2, bridge.operations);
    state_->bridge = std::move(bridge);
    facade_ = std::make_unique<Wv2Window>(state_);
    state_->facade = facade_.get();
    return *facade_;
  }

  void run(const EventLoopOptions& loop) override {
    if (!state_) throw std::logic_error("no window to show");
    Wv2State& s = *state_;
    s.worker = loop.worker;
    s.ui_thread = GetCurrentThreadId();
    // The process is aware of each monitor's scale through its manifest, before any window exists;
    // the sizes below are therefore physical pixels of the monitor the window is on.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

    const Rgb rgb = parse_colour(s.options.background).value_or(Rgb{0x0c, 0x0c, 0x0e});
    wchar_t colour[16];
    std::swprintf(colour, 16, L"FF%02X%02X%02X", rgb.r, rgb.g, rgb.b);
    // Read by the runtime when the environment is created: no white flash before the first page.
    SetEnvironmentVariableW(L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR", colour);

    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = window_proc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    // Both sizes from the executable's icon group 1, each picked at its own size: the taskbar
    // and Alt-Tab take the large one, the caption and the task switcher's list the small one.
    wc.hIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                                             GetSystemMetrics(SM_CYICON), LR_DEFAULTCOLOR));
    wc.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                               GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON),
                                               LR_DEFAULTCOLOR));
    wc.hbrBackground = CreateSolidBrush(RGB(rgb.r, rgb.g, rgb.b));
    wc.lpszClassName = kWindowClass;
    RegisterClassExW(&wc);

    // Sized for the monitor it opens on (the primary one, where the work area is), centred in its
    // work area; created hidden, so it is first seen at its final size.
    HMONITOR monitor = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
    s.dpi = monitor_dpi(monitor);
    RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (GetMonitorInfoW(monitor, &info)) work = info.rcWork;
    // A screen too small for the scaled size gets the window at its work area's size, so nothing
    // of it lies under the taskbar or off the screen; the minimum size still holds.
    const auto place = [&s, &work](int& x, int& y, int& w, int& h) {
      w = std::max(std::min(scaled(s, s.options.width), static_cast<int>(work.right - work.left)),
                   scaled(s, s.options.min_width));
      h = std::max(std::min(scaled(s, s.options.height), static_cast<int>(work.bottom - work.top)),
                   scaled(s, s.options.min_height));
      x = work.left + std::max(0, static_cast<int>((work.right - work.left - w) / 2));
      y = work.top + std::max(0, static_cast<int>((work.bottom - work.top - h) / 2));
    };
    int x, y, w, h;
    place(x, y, w, h);
    DWORD style = WS_POPUP | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_SYSMENU | WS_CLIPCHILDREN;
    if (!s.options.frameless) style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
    s.hwnd = CreateWindowExW(WS_EX_APPWINDOW, kWindowClass, widen(s.options.title).c_str(), style, x, y, w, h, nullptr,
                             nullptr, instance, &s);
    if (!s.hwnd) {
      if (SUCCEEDED(com)) CoUninitialize();
      throw std::runtime_error("the window could not be created");
    }
    // The window's own DPI is the one that counts: it differs where the system placed the window on
    // another monitor, or where the process is not aware of monitors at all.
    if (const UINT dpi = window_dpi(s.hwnd); dpi != s.dpi) {
      s.dpi = dpi;
      place(x, y, w, h);
      SetWindowPos(s.hwnd, nullptr, x, y, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
    }
    s.alive = true;
    ShowWindow(s.hwnd, SW_SHOW);
    UpdateWindow(s.hwnd);

    auto* created = EnvironmentCompleted::make([&s, keep = state_](HRESULT hr, ICoreWebView2Environment* environment) {
      if (!s.alive) return S_OK;
      if (FAILED(hr) || !environment) {
        fail_to_start(s, "ошибка " + hr_text(hr));
        return S_OK;
      }
      on_environment(s, keep, environment);
      return S_OK;
    });
    const LoadResult load = create_environment(loop.storage_dir, created, system_runtime_registry());
    created->Release();
    if (FAILED(load.hr)) fail_to_start(s, load.error);

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    s.hwnd = nullptr;
    if (SUCCEEDED(com)) CoUninitialize();
  }

 private:
  std::shared_ptr<Wv2State> state_;
  std::unique_ptr<Wv2Window> facade_;
};

}  // namespace

std::unique_ptr<WindowShell> make_native_shell() { return std::make_unique<Wv2Shell>(); }

}  // namespace velmora::shell
