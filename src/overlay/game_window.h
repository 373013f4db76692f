// The game's window: found anew on every call among the top-level windows, measured in screen
// pixels and brought to the front. Where the desktop is unavailable there is never a game window.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/game_windows.h"

namespace velmora::overlay {

// The game's executables, in lower case.
inline constexpr std::array<std::string_view, 2> GAME_PROCESS_NAMES{"gta5.exe", "gta5_enhanced.exe"};
// Lower-case pieces of a game window's title.
inline constexpr std::array<std::string_view, 1> GAME_TITLE_KEYWORDS{"majestic"};
// The title the game's window had before, matched whole.
inline constexpr std::string_view GAME_LEGACY_TITLE = "Majestic Multiplayer";

// The game's client area in screen pixels; w and h are at least 1, x and y may be negative on a
// desktop with a monitor left of or above the primary one.
struct ClientRect {
  long x = 0;
  long y = 0;
  long w = 0;
  long h = 0;
  bool operator==(const ClientRect&) const = default;
};

// What the overlays need of the game window. The desktop is the real one; tests put their own in.
class GameWindow {
 public:
  virtual ~GameWindow() = default;
  // The client rectangle, or nothing when there is no game window or anything fails.
  virtual std::optional<ClientRect> _game_rect() = 0;
  // Restores the game window and brings it to the foreground, if there is one.
  virtual void _focus_game() = 0;
};

class DesktopGameWindow : public GameWindow {
 public:
  std::optional<ClientRect> _game_rect() override;
  void _focus_game() override;

  platform::WindowHandle _find_game_hwnd();
  std::optional<ClientRect> _find_game_window();

  std::string _gw_process_name(std::uint32_t pid);
  long long _gw_client_area(platform::WindowHandle window);
  platform::WindowHandle _gw_enum_best(const std::function<bool(platform::WindowHandle)>& test);
  bool _gw_is_game_process(platform::WindowHandle window);
  bool _gw_title_has_keyword(platform::WindowHandle window);
};

}  // namespace velmora::overlay
