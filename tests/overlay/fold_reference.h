// The folded copy of a text, character by character: ASCII and the basic Cyrillic capitals
// lower-cased, every other character kept. What the block-wise folding must give wherever its blocks
// begin and end, a pair split across two blocks or an odd byte among Cyrillic included.
#pragma once

#include <cstddef>
#include <string>

namespace velmora::overlay::test_support {

inline std::string fold_reference(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (n == 2) {
      unsigned cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
      if (cp >= 0x410 && cp <= 0x42F) cp += 0x20;
      else if (cp >= 0x400 && cp <= 0x40F) cp += 0x50;
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (n == 1) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
    } else {
      out += text.substr(i, n);
    }
    i += n;
  }
  return out;
}

}  // namespace velmora::overlay::test_support
