// The repair of ill-formed UTF-8, held to what a standard decoder gives (each maximal subpart of an
// ill-formed sequence becomes one U+FFFD) on fixed cases and, against a decoder written from the
// table of well-formed sequences, on long random byte strings.
#include "common/text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace velmora {
namespace {

TEST(RepairUtf8, GivesWhatAStandardDecoderGives) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"\x80", "\xEF\xBF\xBD"},
      {"\xD0", "\xEF\xBF\xBD"},
      {"\xD0\xB0", "\xD0\xB0"},
      {"\xC3\xF0\xE8\xE1 \xF1\xEE", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE2\x96", "\xEF\xBF\xBD"},
      {"\xE2\x96x", "\xEF\xBF\xBDx"},
      {"\xE2\x96\xB6", "\xE2\x96\xB6"},
      {"\xF0\x9F\x90", "\xEF\xBF\xBD"},
      {"\xF0\x9F\x90\x9F", "\xF0\x9F\x90\x9F"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"\xE0\x9F\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE0\xA0\x80", "\xE0\xA0\x80"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF5\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a\xD0", "a\xEF\xBF\xBD"},
      {"\xD0\xD0\xB0", "\xEF\xBF\xBD\xD0\xB0"},
      {"\xE2\x80\x94\xE2", "\xE2\x80\x94\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(repair_utf8(in), out) << in;
}

// Decodes one code point at a time by the table of well-formed byte sequences: the lead byte
// gives the length and the range of the second byte; the bytes of a sequence that stay within
// their ranges before it breaks off are replaced together.
std::string reference_repair(const std::string& s) {
  std::string out;
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(s[k])); };
  while (i < s.size()) {
    const unsigned b = at(i);
    std::size_t length = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (b < 0x80) length = 1;
    else if (b >= 0xC2 && b <= 0xDF) length = 2;
    else if (b == 0xE0) length = 3, lo = 0xA0;
    else if (b == 0xED) length = 3, hi = 0x9F;
    else if (b >= 0xE1 && b <= 0xEF) length = 3;
    else if (b == 0xF0) length = 4, lo = 0x90;
    else if (b == 0xF4) length = 4, hi = 0x8F;
    else if (b >= 0xF1 && b <= 0xF3) length = 4;
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    std::size_t good = 1;
    while (good < length && i + good < s.size()) {
      const unsigned c = at(i + good);
      if (c < (good == 1 ? lo : 0x80u) || c > (good == 1 ? hi : 0xBFu)) break;
      ++good;
    }
    if (good == length) {
      out.append(s, i, length);
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += good;
  }
  return out;
}

TEST(RepairUtf8, AgreesWithADecoderOfTheTableOnLongRandomBytes) {
  std::mt19937 rng(77);
  const std::vector<std::string> pieces{"a", " ", "\n", "Я", "ё", "—", "🐟", "\xD0", "\x80", "\xBF", "\xE2\x96", "\xF0\x9F",
                                        "\xC0", "\xF5", "\xFF", "\xED\xA0", "\xE0\x9F", "\xF4\x90", "\xC3\xF0\xE8\xE1"};
  for (int round = 0; round < 400; ++round) {
    std::string raw;
    // Around the size of the repair's own buffer, and far beyond it.
    const std::size_t size = round % 4 == 0 ? 20000 + rng() % 20000 : rng() % 9000;
    while (raw.size() < size) {
      if (rng() % 16 == 0) raw += std::string(rng() % 6000, 'x');
      else raw += pieces[rng() % pieces.size()];
    }
    ASSERT_EQ(repair_utf8(raw), reference_repair(raw)) << round;
  }
  for (int b = 0; b < 256; ++b)
    for (int c = 0; c < 256; c += 7) {
      const std::string raw{static_cast<char>(b), static_cast<char>(c), '\x80', '\xBF'};
      ASSERT_EQ(repair_utf8(raw), reference_repair(raw)) << b << " " << c;
    }
}

}  // namespace
}  // namespace velmora
