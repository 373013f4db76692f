#include "common/text.h"

#include <cstring>

#ifdef _WIN32
#include <windows.h>
#endif

namespace velmora {
namespace {

// Length of the well-formed sequence starting at s[i], or 0 with `bad` set to the length of the
// maximal subpart to replace (always at least 1).
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    const unsigned char b = byte(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  if (k == need + 1) return need + 1;
  bad = k;  // the lead byte and the continuation bytes that were still valid
  return 0;
}

}  // namespace

std::string repair_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  append_repaired_utf8(out, s);
  return out;
}

void append_repaired_utf8(std::string& out, std::string_view s) {
  // Text of another encoding turns nearly every byte into a replacement character: the output goes
  // through a small buffer of our own, so each character costs a few stores rather than a string
  // append with its checks.
  char buf[4096];
  std::size_t used = 0;
  const auto flush = [&] {
    out.append(buf, used);
    used = 0;
  };
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  std::size_t i = 0;
  while (i < s.size()) {
    if (used > sizeof buf - 8) flush();
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
      // Runs of ASCII are copied as they are.
      std::size_t j = i + 1;
      while (j < s.size() && byte(j) < 0x80) ++j;
      if (j - i > sizeof buf - used) {
        flush();
        out.append(s.data() + i, j - i);
      } else {
        std::memcpy(buf + used, s.data() + i, j - i);
        used += j - i;
      }
      i = j;
      continue;
    }
    // A byte above ASCII that no continuation follows is a subpart of its own, whatever it is:
    // the usual case in text of another encoding.
    std::size_t bad = 1, len = 0;
    if (i + 1 < s.size() && (byte(i + 1) & 0xC0) == 0x80) len = sequence_length(s, i, bad);
    if (len) {
      std::memcpy(buf + used, s.data() + i, len);
      used += len;
      i += len;
    } else {
      std::memcpy(buf + used, "\xEF\xBF\xBD", 3);
      used += 3;
      i += bad;
    }
  }
  flush();
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad;
    const std::size_t len = sequence_length(s, i, bad);
    if (!len) return false;
    i += len;
  }
  return true;
}

std::string last_chars(std::string_view utf8, std::size_t n) {
  if (n == 0) return {};
  std::size_t pos = utf8.size();
  std::size_t count = 0;
  while (pos > 0 && count < n) {
    --pos;
    if ((static_cast<unsigned char>(utf8[pos]) & 0xC0) != 0x80) ++count;
  }
  return std::string(utf8.substr(pos));
}

std::filesystem::path path_from_utf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  const std::u8string u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

#ifdef _WIN32
std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}
#endif

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace velmora
