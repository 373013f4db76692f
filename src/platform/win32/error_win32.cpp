// Only Win32-specific code: error texts from FormatMessageW, in the user's own language.
#include <windows.h>

#include "common/text.h"
#include "platform/error.h"

namespace velmora::platform {

// Asks the system for the text of code in a buffer that FormatMessageW allocates and this function
// frees; language 0 lets the system choose.
std::string os_error_text(int code) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n && buffer ? std::wstring(buffer, n) : std::wstring();
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
  // An unknown code falls back to a fixed text carrying the code as unsigned decimal.
  if (text.empty()) return "Системная ошибка " + std::to_string(static_cast<unsigned long>(code));
  return narrow(text);
}

int last_error() { return static_cast<int>(GetLastError()); }

}  // namespace velmora::platform
