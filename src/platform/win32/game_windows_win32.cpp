// Only Win32-specific code: windows of other programs through user32 and their processes through
// kernel32. The functions are bound once, by name; if any of them is missing, the desktop counts
// as unavailable as a whole and no query touches the system.
#include <windows.h>

#include "common/text.h"
#include "platform/game_windows.h"

namespace velmora::platform {
namespace {

// Checks at compile time the access right that process_image_name asks for.
static_assert(PROCESS_QUERY_LIMITED_INFORMATION == 0x1000);

// Holds one function pointer per call this file makes. complete is true only when every one of
// them was found.
struct Bindings {
  decltype(&::EnumWindows) EnumWindows = nullptr;
  decltype(&::IsWindowVisible) IsWindowVisible = nullptr;
  decltype(&::GetWindowThreadProcessId) GetWindowThreadProcessId = nullptr;
  decltype(&::GetWindowTextLengthW) GetWindowTextLengthW = nullptr;
  decltype(&::GetWindowTextW) GetWindowTextW = nullptr;
  decltype(&::FindWindowW) FindWindowW = nullptr;
  decltype(&::GetClientRect) GetClientRect = nullptr;
  decltype(&::ClientToScreen) ClientToScreen = nullptr;
  decltype(&::ShowWindow) ShowWindow = nullptr;
  decltype(&::GetForegroundWindow) GetForegroundWindow = nullptr;
  decltype(&::AttachThreadInput) AttachThreadInput = nullptr;
  decltype(&::BringWindowToTop) BringWindowToTop = nullptr;
  decltype(&::SetForegroundWindow) SetForegroundWindow = nullptr;
  decltype(&::OpenProcess) OpenProcess = nullptr;
  decltype(&::QueryFullProcessImageNameW) QueryFullProcessImageNameW = nullptr;
  decltype(&::CloseHandle) CloseHandle = nullptr;
  decltype(&::GetCurrentThreadId) GetCurrentThreadId = nullptr;
  bool complete = false;
};

// Fills slot from the function that module exports under name. It returns false when the module
// did not load or lacks that export.
template <typename F>
bool bind(HMODULE module, const char* name, F& slot) {
  if (!module) return false;
  slot = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  return slot != nullptr;
}

// The modules loaded here are never freed, so the pointers stay valid for the life of the process.
// The && chain stops at the first missing function and leaves the remaining slots null.
Bindings bind_all() {
  Bindings b;
  const HMODULE user32 = LoadLibraryW(L"user32.dll");
  const HMODULE kernel32 = LoadLibraryW(L"kernel32.dll");
  b.complete = bind(user32, "EnumWindows", b.EnumWindows) && bind(user32, "IsWindowVisible", b.IsWindowVisible) &&
               bind(user32, "GetWindowThreadProcessId", b.GetWindowThreadProcessId) &&
               bind(user32, "GetWindowTextLengthW", b.GetWindowTextLengthW) &&
               bind(user32, "GetWindowTextW", b.GetWindowTextW) && bind(user32, "FindWindowW", b.FindWindowW) &&
               bind(user32, "GetClientRect", b.GetClientRect) && bind(user32, "ClientToScreen", b.ClientToScreen) &&
               bind(user32, "ShowWindow", b.ShowWindow) && bind(user32, "GetForegroundWindow", b.GetForegroundWindow) &&
               bind(user32, "AttachThreadInput", b.AttachThreadInput) &&
               bind(user32, "BringWindowToTop", b.BringWindowToTop) &&
               bind(user32, "SetForegroundWindow", b.SetForegroundWindow) &&
               bind(kernel32, "OpenProcess", b.OpenProcess) &&
               bind(kernel32, "QueryFullProcessImageNameW", b.QueryFullProcessImageNameW) &&
               bind(kernel32, "CloseHandle", b.CloseHandle) && bind(kernel32, "GetCurrentThreadId", b.GetCurrentThreadId);
  return b;
}

// Bound on first use and never changed afterwards; nothing when the binding failed.
const Bindings* api() {
  // A function-local static is initialised once even when threads race on the first call, so
  // binding happens a single time.
  static const Bindings bindings = bind_all();
  return bindings.complete ? &bindings : nullptr;
}

// WindowHandle carries an HWND as an integer, and the conversion in both directions is a
// reinterpret_cast.
HWND hwnd(WindowHandle w) { return reinterpret_cast<HWND>(w); }

// EnumWindows callback; context is the address of the caller's std::function, which lives for the
// whole enumeration. Exceptions must not cross the system call, so they stop here, and returning
// TRUE asks for the next window.
BOOL CALLBACK visit_window(HWND window, LPARAM context) {
  const auto& visit = *reinterpret_cast<const std::function<void(WindowHandle)>*>(context);
  try {
    visit(reinterpret_cast<WindowHandle>(window));
  } catch (...) {
    // One window that cannot be examined must not end the enumeration.
  }
  return TRUE;
}

}  // namespace

bool desktop_available() { return api() != nullptr; }

void enum_top_windows(const std::function<void(WindowHandle)>& visit) {
  // Without bindings nothing is visited.
  if (const Bindings* u = api()) u->EnumWindows(visit_window, reinterpret_cast<LPARAM>(&visit));
}

bool window_visible(WindowHandle window) {
  const Bindings* u = api();
  return u && u->IsWindowVisible(hwnd(window));
}

// 0 when the bindings are missing or the call fails, because pid is only written on success.
std::uint32_t window_process_id(WindowHandle window) {
  const Bindings* u = api();
  if (!u) return 0;
  DWORD pid = 0;
  u->GetWindowThreadProcessId(hwnd(window), &pid);
  return pid;
}

// Returns only the file name of the executable, so "C:\\Games\\x.exe" gives "x.exe". It is empty
// when pid is 0, the process cannot be opened, or the query fails, for example on a path longer
// than the 260-character buffer.
std::string process_image_name(std::uint32_t pid) {
  const Bindings* k = api();
  if (!k || pid == 0) return {};
  HANDLE process = k->OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return {};
  wchar_t buffer[260];
  DWORD size = 260;
  std::string name;
  if (k->QueryFullProcessImageNameW(process, 0, buffer, &size)) {
    std::wstring_view path(buffer, size);
    const auto slash = path.rfind(L'\\');
    name = narrow(slash == std::wstring_view::npos ? path : path.substr(slash + 1));
  }
  k->CloseHandle(process);
  return name;
}

std::optional<std::string> window_title(WindowHandle window) {
  const Bindings* u = api();
  if (!u) return std::nullopt;
  // A window whose title has length zero is treated as having no title. The buffer holds n
  // characters plus a NUL, and got may come back shorter if the title changed in between.
  const int n = u->GetWindowTextLengthW(hwnd(window));
  if (n <= 0) return std::nullopt;
  std::wstring title(static_cast<std::size_t>(n) + 1, L'\0');
  const int got = u->GetWindowTextW(hwnd(window), title.data(), n + 1);
  title.resize(static_cast<std::size_t>(got > 0 ? got : 0));
  return narrow(title);
}

WindowHandle find_window_by_title(std::string_view title) {
  const Bindings* u = api();
  if (!u) return 0;
  return reinterpret_cast<WindowHandle>(u->FindWindowW(nullptr, widen(title).c_str()));
}

std::optional<ClientExtent> client_extent(WindowHandle window) {
  const Bindings* u = api();
  if (!u) return std::nullopt;
  RECT r{};
  if (!u->GetClientRect(hwnd(window), &r)) return std::nullopt;
  // The client rectangle starts at 0,0, so its right and bottom are the width and height.
  return ClientExtent{r.right, r.bottom};
}

ScreenPoint client_to_screen(WindowHandle window, ScreenPoint point) {
  const Bindings* u = api();
  // Without bindings the point comes back unchanged.
  if (!u) return point;
  POINT p{point.x, point.y};
  u->ClientToScreen(hwnd(window), &p);
  return ScreenPoint{p.x, p.y};
}

// Restores a minimised window. It then attaches this thread's input to the threads of the current
// foreground window and of the target while it raises and activates the target, and detaches both
// afterwards.
void bring_to_foreground(WindowHandle window) {
  const Bindings* u = api();
  if (!u) return;
  const HWND game = hwnd(window);
  u->ShowWindow(game, SW_RESTORE);
  const HWND fg = u->GetForegroundWindow();
  const DWORD t_fg = u->GetWindowThreadProcessId(fg, nullptr);
  const DWORD t_game = u->GetWindowThreadProcessId(game, nullptr);
  const DWORD cur = u->GetCurrentThreadId();
  u->AttachThreadInput(cur, t_fg, TRUE);
  u->AttachThreadInput(cur, t_game, TRUE);
  u->BringWindowToTop(game);
  u->SetForegroundWindow(game);
  u->AttachThreadInput(cur, t_fg, FALSE);
  u->AttachThreadInput(cur, t_game, FALSE);
}

}  // namespace velmora::platform
