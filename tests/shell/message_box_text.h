// Reading another window's texts, for the tests that look at the launcher's message boxes.
#pragma once
#ifdef _WIN32
#include <windows.h>

#include <string>

namespace velmora::test {

inline std::wstring window_text(HWND h) {
  wchar_t buffer[2048];
  const int n = GetWindowTextW(h, buffer, 2048);
  return std::wstring(buffer, n > 0 ? n : 0);
}

// The message box's text is its longest static control.
inline std::wstring box_text(HWND box) {
  std::wstring best;
  EnumChildWindows(
      box,
      [](HWND child, LPARAM param) -> BOOL {
        wchar_t cls[32];
        GetClassNameW(child, cls, 32);
        if (_wcsicmp(cls, L"Static") == 0) {
          auto* best = reinterpret_cast<std::wstring*>(param);
          const std::wstring t = window_text(child);
          if (t.size() > best->size()) *best = t;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&best));
  return best;
}

}  // namespace velmora::test
#endif
