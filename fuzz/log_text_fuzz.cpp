// Log-text preparation on any bytes: the text is valid UTF-8 and exactly what the standard repair
// gives, and the folded copy agrees with folding one character at a time.
#include "common/text.h"
#include "fuzz_support.h"
#include "overlay/log_text.h"

using namespace velmora;

namespace {

// The reference fold: A–Z, А–Я and Ѐ–Џ to their small letters, decoded and encoded again.
std::string fold_by_character(std::string_view text, bool& foldable) {
  std::string out;
  foldable = true;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    std::uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    for (std::size_t k = 1; k < len; ++k) cp = cp << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (cp >= 'A' && cp <= 'Z') cp += 32;
    else if (cp >= 0x410 && cp <= 0x42F) cp += 0x20;
    else if (cp >= 0x400 && cp <= 0x40F) cp += 0x50;
    if (cp == 0x130 || cp == 0x131 || cp == 0x17F || (cp >= 0x1C80 && cp <= 0x1C88) || cp == 0x212A) foldable = false;
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out.append(text.substr(i, len));  // nothing above U+07FF is folded
    }
    i += len;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string raw(fuzz::text_of(data, size));
  const overlay::PreparedText p = overlay::prepare_text(raw);
  fuzz::check(is_valid_utf8(p.text), "the text is not UTF-8");
  fuzz::check(p.text == repair_utf8(raw), "the text differs from the standard repair");
  fuzz::check(p.folded.size() == p.text.size(), "the folded copy has another length");
  bool foldable = true;
  fuzz::check(p.folded == fold_by_character(p.text, foldable), "folding differs from the fold by character");
  fuzz::check(p.foldable == foldable, "the foldable mark is wrong");
  return 0;
}
