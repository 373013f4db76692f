// Only Win32-specific code: WideCharToMultiByte without best-fit mapping, GetShortPathNameW.
#include <windows.h>

#include <vector>

#include "common/text.h"
#include "platform/codepage.h"

namespace velmora::platform {

unsigned oem_code_page() { return GetOEMCP(); }

std::optional<std::string> encode_code_page(std::string_view utf8, unsigned code_page) {
  if (code_page == CODE_PAGE_UTF8) return std::string(utf8);
  if (utf8.empty()) return std::string();
  const std::wstring wide = widen(utf8);
  // Without WC_NO_BEST_FIT_CHARS "ё" could quietly become "е" and name another folder.
  BOOL used_default = FALSE;
  const int n = WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()),
                                    nullptr, 0, nullptr, &used_default);
  if (n <= 0 || used_default) return std::nullopt;
  std::string out(static_cast<std::size_t>(n), '\0');
  used_default = FALSE;
  if (WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                          nullptr, &used_default) != n ||
      used_default)
    return std::nullopt;
  return out;
}

std::optional<std::filesystem::path> short_path_name(const std::filesystem::path& path) {
  // GetShortPathNameW wants an existing path: shorten the longest existing ancestor and keep the
  // rest (a log file that the script has yet to create) as it is.
  std::filesystem::path existing = path;
  std::filesystem::path rest;
  while (GetFileAttributesW(existing.c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (!existing.has_relative_path()) return std::nullopt;
    rest = rest.empty() ? existing.filename() : existing.filename() / rest;
    existing = existing.parent_path();
  }
  const DWORD need = GetShortPathNameW(existing.c_str(), nullptr, 0);
  if (need == 0) return std::nullopt;
  std::vector<wchar_t> buffer(need + 1);
  const DWORD got = GetShortPathNameW(existing.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
  if (got == 0 || got >= buffer.size()) return std::nullopt;
  std::filesystem::path shortened(std::wstring(buffer.data(), got));
  return rest.empty() ? shortened : shortened / rest;
}

}  // namespace velmora::platform
