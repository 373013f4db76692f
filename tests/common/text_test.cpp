// The repair of ill-formed UTF-8, held to what a standard decoder gives (each maximal subpart of an
// ill-formed sequence becomes one U+FFFD) on fixed cases and, against a decoder written from the
// table of well-formed sequences, on long random byte strings.
#include "common/text.h"

#include <gtest/gtest.h>

#include <iostream>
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

// Every unit the processor has, narrowest first; the scalar one is the measure of the others.
std::vector<RepairUnit> units() {
  std::vector<RepairUnit> all{RepairUnit::scalar};
  if (best_repair_unit() >= RepairUnit::ssse3) all.push_back(RepairUnit::ssse3);
  if (best_repair_unit() >= RepairUnit::avx512) all.push_back(RepairUnit::avx512);
  return all;
}

std::string repaired_with(std::string_view raw, RepairUnit unit) {
  std::string out = "kept:";  // what the output held before stays in front
  append_repaired_utf8(out, raw, unit);
  return out.substr(5);
}

// Text of another encoding with the bytes that make a block anything but plain mixed in: stray
// continuations, cut sequences, whole Cyrillic, three- and four-byte characters, and leads that
// continuation bytes of a single-byte code page follow (cp1251 "жЁ" is E6 A8).
std::string mixed_text(std::mt19937& rng, std::size_t size, unsigned odd_in_64) {
  static const std::vector<std::string> odd{"Я", "ё", "—", "✓", "🐟", "\xD0", "\xE2\x96", "\xF0\x9F\x90", "\xE6\xA8",
                                            "\xC0\xAF", "\xED\xA0\x80", "\xE0\x9F\x80", "\xF4\x90\x80", "\xFF\xBF"};
  std::string raw;
  while (raw.size() < size) {
    const unsigned r = rng() % 64;
    if (r < odd_in_64) raw += odd[rng() % odd.size()];
    else if (r < 40) raw += static_cast<char>(0xC0 + rng() % 64);       // cp1251 letters
    else if (r < 46) raw += static_cast<char>(0x80 + rng() % 64);       // its signs, or stray continuations
    else if (r < 56) raw += static_cast<char>('A' + rng() % 58);        // ASCII of both cases
    else raw += " \n\t0.,:[]"[rng() % 9];
  }
  return raw;
}

TEST(RepairUtf8, EveryVectorUnitGivesTheScalarRepair) {
  std::mt19937 rng(1251);
  const auto all = units();
  std::cout << "repair units on this processor: " << all.size() << "\n";
  for (int round = 0; round < 3000; ++round) {
    // From texts all plain to texts with an odd piece in every few bytes, short and beyond a chunk.
    const std::size_t size = round % 10 == 0 ? 4000 + rng() % 9000 : rng() % 400;
    const std::string raw = mixed_text(rng, size, round % 7);
    const std::string expected = reference_repair(raw);
    for (const RepairUnit unit : all) ASSERT_EQ(repaired_with(raw, unit), expected) << round << " unit " << int(unit);
  }
}

TEST(RepairUtf8, EveryVectorUnitAtEveryBlockEdge) {
  // One sequence (or a cut one) at every offset of a plain text of every length around the blocks:
  // a lead ending one block with its continuation opening the next, and the last bytes too few for
  // a block.
  const std::vector<std::string> inserts{"\xD0\xB0", "\xE2\x80\x94", "\xE2\x80", "\xF0\x9F\x90\x9F", "\xF0\x9F\x90",
                                         "\xE6\xA8", "\xC2", "\xBF", "\xC1\xBF", "Z"};
  const std::string plain = "\xC3\xF0\xE8\xE1 \xF1\xEE\xE1\xF0\xE0\xED Q\n\xD0";
  const auto all = units();
  for (std::size_t length = 0; length <= 200; length += (length < 140 ? 1 : 13)) {
    std::string base;
    while (base.size() < length) base += plain;
    base.resize(length);
    ASSERT_EQ(repaired_with(base, all.back()), reference_repair(base)) << length;
    for (std::size_t at = 0; at <= length; ++at)
      for (const auto& insert : inserts) {
        const std::string raw = base.substr(0, at) + insert + base.substr(at);
        const std::string expected = reference_repair(raw);
        for (const RepairUnit unit : all)
          ASSERT_EQ(repaired_with(raw, unit), expected) << length << " at " << at << " unit " << int(unit);
      }
  }
}

TEST(RepairUtf8, PlainBlocksStopWhereTheRestRepairsOnItsOwn) {
  // What the vector units wrote and where they stopped: the rest repaired from there completes the
  // whole, and the lowered copy is the written text with ASCII lower-cased.
  std::mt19937 rng(866);
  for (const RepairUnit unit : units()) {
    for (int round = 0; round < 2000; ++round) {
      const std::string raw = mixed_text(rng, rng() % 700, round % 3 == 0 ? 1 : 0);
      std::string out(3 * raw.size() + 64, '\0'), lowered(out.size(), '\0');
      std::size_t i = rng() % 4 == 0 ? 0 : raw.size() / 3;
      // Start where the decoder starts a sequence: past a run of ASCII.
      while (i > 0 && static_cast<unsigned char>(raw[i - 1]) >= 0x80) --i;
      const std::size_t from = i;
      const std::size_t written = repair_plain_blocks(raw, i, raw.size(), out.data(), lowered.data(), unit);
      ASSERT_GE(i, from);
      ASSERT_LE(i, raw.size());
      if (unit == RepairUnit::scalar) {
        ASSERT_EQ(i, from);
      }
      const std::string whole = reference_repair(raw.substr(from));
      ASSERT_EQ(out.substr(0, written) + reference_repair(raw.substr(i)), whole) << round << " unit " << int(unit);
      ASSERT_EQ(lowered.substr(0, written), ascii_lower(out.substr(0, written))) << round;
    }
  }
}

TEST(RepairUtf8, PlainBlocksAreTakenByTheVectorUnits) {
  // Text of another encoding is what the vector units are for: they must take nearly all of it.
  // Here its letters only (C0-FF) and ASCII, no byte that a lead could take as its continuation.
  std::mt19937 rng(5);
  std::string raw;
  while (raw.size() < 5000) raw += static_cast<char>(rng() % 3 ? 0xC0 + rng() % 64 : ' ' + rng() % 95);
  for (const RepairUnit unit : units()) {
    if (unit == RepairUnit::scalar) continue;
    std::string out(3 * raw.size() + 64, '\0');
    std::size_t i = 0;
    repair_plain_blocks(raw, i, raw.size(), out.data(), nullptr, unit);
    EXPECT_GT(i, raw.size() - 65) << int(unit);
  }
}

TEST(RepairUtf8, TheUnitInUseCanBeNarrowed) {
  const RepairUnit was = repair_unit();
  EXPECT_EQ(was, best_repair_unit());
  limit_repair_unit(RepairUnit::scalar);
  EXPECT_EQ(repair_unit(), RepairUnit::scalar);
  std::string out;
  append_repaired_utf8(out, "\xC3\xF0 a\xD0");
  EXPECT_EQ(out, "\xEF\xBF\xBD\xEF\xBF\xBD a\xEF\xBF\xBD");
  limit_repair_unit(RepairUnit::avx512);
  EXPECT_EQ(repair_unit(), best_repair_unit());
}

}  // namespace
}  // namespace velmora
