// Only POSIX-specific code: code pages through iconv; there are no short names.
#include <iconv.h>

#include <cerrno>

#include "platform/codepage.h"

namespace velmora::platform {

// POSIX has no OEM code page, so this always returns 437.
unsigned oem_code_page() { return 437; }

std::optional<std::string> encode_code_page(std::string_view utf8, unsigned code_page) {
  if (code_page == CODE_PAGE_UTF8) return std::string(utf8);
  const std::string name = "CP" + std::to_string(code_page);
  iconv_t cd = iconv_open(name.c_str(), "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  // A writable copy, because iconv advances a non-const input pointer.
  std::string input(utf8);
  char* in = input.data();
  std::size_t in_left = input.size();
  char buffer[256];
  bool ok = true;
  while (in_left > 0) {
    char* o = buffer;
    std::size_t o_left = sizeof buffer;
    const std::size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buffer, static_cast<std::size_t>(o - buffer));
    // E2BIG only means the 256-byte buffer filled, so the loop keeps going; any other error, such
    // as a character with no form in the code page, gives nothing.
    if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
      ok = false;
      break;
    }
  }
  if (ok) {
    char* o = buffer;
    std::size_t o_left = sizeof buffer;
    // A null input writes whatever ends a stateful encoding's output.
    iconv(cd, nullptr, nullptr, &o, &o_left);
    out.append(buffer, static_cast<std::size_t>(o - buffer));
  }
  iconv_close(cd);
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::filesystem::path> short_path_name(const std::filesystem::path&) { return std::nullopt; }

}  // namespace velmora::platform
