// Top-level windows of other programs and the processes behind them, as far as the launcher needs
// them to find, measure and raise the game. Only Windows has such windows: elsewhere the desktop is
// unavailable, every query answers "none" and nothing is ever raised.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform {

// A top-level window (an HWND on Windows); 0 is no window.
using WindowHandle = std::uintptr_t;

struct ScreenPoint {
  long x = 0;
  long y = 0;
};

// A client rectangle in client coordinates: left and top are always 0.
struct ClientExtent {
  long right = 0;
  long bottom = 0;
};

// True when the window and process functions of the system were bound when the launcher loaded.
// Never true on a system other than Windows.
bool desktop_available();

// Calls `visit` once for each top-level window, in Z order, on the calling thread. A visit that
// throws skips only its own window.
void enum_top_windows(const std::function<void(WindowHandle)>& visit);

bool window_visible(WindowHandle window);

// The id of the process that owns the window; 0 when it cannot be told.
std::uint32_t window_process_id(WindowHandle window);

// The file name of the process's executable, the part of its full path after the last backslash,
// spelt as the system spells it. "" for pid 0, for a process that cannot be opened or queried, and
// for a path of 260 UTF-16 units or more.
std::string process_image_name(std::uint32_t pid);

// The window's title as UTF-8; nothing when its length is 0 or cannot be read.
std::optional<std::string> window_title(WindowHandle window);

// A top-level window, visible or not, whose title equals `title` without regard to case; 0 if none.
WindowHandle find_window_by_title(std::string_view title);

// The window's client rectangle; nothing when it cannot be read.
std::optional<ClientExtent> client_extent(WindowHandle window);

// Converts a point of the window's client area to screen coordinates. The conversion's own result
// is not looked at: a window that went away leaves the point as it was.
ScreenPoint client_to_screen(WindowHandle window, ScreenPoint point);

// Restores the window (a minimised or maximised one to its normal place) and makes it the
// foreground window. Windows lets only a thread that shares the foreground's input change the
// foreground, so the calling thread's input is attached to the threads of the current foreground
// window and of this window for the moment. No step's result is looked at.
void bring_to_foreground(WindowHandle window);

}  // namespace velmora::platform
