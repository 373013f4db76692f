// Only Win32-specific code: ShellExecuteW for links and MessageBeep for sounds.
#include "platform/desktop.h"

#include <windows.h>
#include <shellapi.h>

#include "common/text.h"

namespace velmora::platform {

bool open_in_browser(const std::string& url) {
  const std::wstring wide = widen(url);
  // Values above 32 mean success; anything else is an error code of the shell.
  const auto code = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  return code > 32;
}

void message_beep(unsigned type) { MessageBeep(type); }

void show_message_box(const std::string& caption, const std::string& text, unsigned type) {
  MessageBoxW(nullptr, widen(text).c_str(), widen(caption).c_str(), type);
}

}  // namespace velmora::platform
