// Only code for systems without Windows' desktop: there are no windows of other programs to find.
#include "platform/game_windows.h"

namespace velmora::platform {

bool desktop_available() { return false; }
void enum_top_windows(const std::function<void(WindowHandle)>&) {}
bool window_visible(WindowHandle) { return false; }
std::uint32_t window_process_id(WindowHandle) { return 0; }
std::string process_image_name(std::uint32_t) { return {}; }
std::optional<std::string> window_title(WindowHandle) { return std::nullopt; }
WindowHandle find_window_by_title(std::string_view) { return 0; }
std::optional<ClientExtent> client_extent(WindowHandle) { return std::nullopt; }
ScreenPoint client_to_screen(WindowHandle, ScreenPoint point) { return point; }
void bring_to_foreground(WindowHandle) {}

}  // namespace velmora::platform
