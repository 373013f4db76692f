#include "overlay/game_window.h"

#include <algorithm>

#include "common/text.h"

namespace velmora::overlay {

using platform::WindowHandle;

// Lower-casing ASCII only gives the same answers here as full Unicode lower-casing would: no
// character outside ASCII lowers to text that could complete one of the ASCII names or keywords.
std::string DesktopGameWindow::_gw_process_name(std::uint32_t pid) {
  if (pid == 0 || !platform::desktop_available()) return {};
  return ascii_lower(platform::process_image_name(pid));
}

long long DesktopGameWindow::_gw_client_area(WindowHandle window) {
  const auto extent = platform::client_extent(window);
  if (!extent) return 0;
  return static_cast<long long>(std::max(0L, extent->right)) * std::max(0L, extent->bottom);
}

WindowHandle DesktopGameWindow::_gw_enum_best(const std::function<bool(WindowHandle)>& test) {
  WindowHandle best = 0;
  long long best_area = -1;
  // Strictly greater: of equal areas the window enumerated first stays. Starting below 0 lets a
  // minimised window (area 0) through when nothing larger matches.
  platform::enum_top_windows([&](WindowHandle window) {
    if (!platform::window_visible(window) || !test(window)) return;
    const long long area = _gw_client_area(window);
    if (area > best_area) {
      best = window;
      best_area = area;
    }
  });
  return best;
}

bool DesktopGameWindow::_gw_is_game_process(WindowHandle window) {
  const std::string name = _gw_process_name(platform::window_process_id(window));
  return std::find(GAME_PROCESS_NAMES.begin(), GAME_PROCESS_NAMES.end(), name) != GAME_PROCESS_NAMES.end();
}

bool DesktopGameWindow::_gw_title_has_keyword(WindowHandle window) {
  const auto title = platform::window_title(window);
  if (!title) return false;
  const std::string lower = ascii_lower(*title);
  return std::any_of(GAME_TITLE_KEYWORDS.begin(), GAME_TITLE_KEYWORDS.end(),
                     [&](std::string_view keyword) { return lower.find(keyword) != std::string::npos; });
}

WindowHandle DesktopGameWindow::_find_game_hwnd() {
  if (!platform::desktop_available()) return 0;
  if (WindowHandle w = _gw_enum_best([this](WindowHandle h) { return _gw_is_game_process(h); })) return w;
  // The legacy title is taken even from a hidden window.
  if (WindowHandle w = platform::find_window_by_title(GAME_LEGACY_TITLE)) return w;
  return _gw_enum_best([this](WindowHandle h) { return _gw_title_has_keyword(h); });
}

std::optional<ClientRect> DesktopGameWindow::_find_game_window() {
  const WindowHandle game = _find_game_hwnd();
  if (!game) return std::nullopt;
  const auto extent = platform::client_extent(game);
  if (!extent) return std::nullopt;
  const platform::ScreenPoint origin = platform::client_to_screen(game, {0, 0});
  if (extent->right <= 0 || extent->bottom <= 0) return std::nullopt;
  return ClientRect{origin.x, origin.y, extent->right, extent->bottom};
}

std::optional<ClientRect> DesktopGameWindow::_game_rect() {
  try {
    return _find_game_window();
  } catch (...) {
    return std::nullopt;
  }
}

// Without a desktop there is no game window to find, so this returns at once.
void DesktopGameWindow::_focus_game() {
  try {
    if (const WindowHandle game = _find_game_hwnd()) platform::bring_to_foreground(game);
  } catch (...) {
  }
}

}  // namespace velmora::overlay
