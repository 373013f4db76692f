// A tail with bytes of another encoding: the repaired text and its folded copy must not depend on
// the vector unit that wrote them, and the folded copy must be the repaired text folded character
// by character.
#include "overlay/log_text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/text.h"
#include "fold_reference.h"

namespace velmora::overlay {
namespace {

class EveryRepairUnit : public ::testing::Test {
 protected:
  ~EveryRepairUnit() override { limit_repair_unit(best_repair_unit()); }
};

TEST_F(EveryRepairUnit, GivesTheSamePreparedTextAndFoldedCopy) {
  std::mt19937 rng(1251);
  // cp1251 text with capitals of both alphabets, stray and cut sequences, well-formed characters
  // of every length and the letters that make a text unfoldable.
  const std::vector<std::string> odd{"Я", "ё", "Ё", "—", "🐟", "\xD0", "\xE2\x96", "\xE6\xA8", "\xBF", "ſ", "İ", "ᲂ", "\xEF\xBF\xBD"};
  std::vector<RepairUnit> units{RepairUnit::scalar};
  if (best_repair_unit() >= RepairUnit::ssse3) units.push_back(RepairUnit::ssse3);
  if (best_repair_unit() >= RepairUnit::avx512) units.push_back(RepairUnit::avx512);
  for (int round = 0; round < 1500; ++round) {
    std::string raw = round % 3 ? "" : "\x80\xBF";  // a tail cut inside a character
    const std::size_t size = round % 8 == 0 ? 5000 + rng() % 6000 : rng() % 500;
    const unsigned odd_in_64 = round % 5;
    while (raw.size() < size) {
      const unsigned r = rng() % 64;
      if (r < odd_in_64) raw += odd[rng() % odd.size()];
      else if (r < 40) raw += static_cast<char>(0xC0 + rng() % 64);
      else if (r < 44) raw += static_cast<char>(0x80 + rng() % 64);
      else if (r < 56) raw += static_cast<char>('A' + rng() % 58);
      else raw += " \n0:["[rng() % 5];
    }
    limit_repair_unit(RepairUnit::scalar);
    const PreparedText first = prepare_text(raw, false);
    ASSERT_EQ(first.text, repair_utf8(raw)) << round;
    ASSERT_EQ(first.folded, test_support::fold_reference(first.text)) << round;
    for (const RepairUnit unit : units) {
      limit_repair_unit(unit);
      for (const bool wide : {false, true}) {
        const PreparedText t = prepare_text(raw, wide);
        ASSERT_EQ(t.text, first.text) << round << " unit " << int(unit) << " wide " << wide;
        ASSERT_EQ(t.folded, first.folded) << round << " unit " << int(unit) << " wide " << wide;
        ASSERT_EQ(t.foldable, first.foldable) << round << " unit " << int(unit);
      }
    }
  }
}

TEST_F(EveryRepairUnit, KeepsAFoldableTextFoldableAndNotesTheOddLetters) {
  for (const RepairUnit unit : {RepairUnit::scalar, RepairUnit::ssse3, RepairUnit::avx512}) {
    limit_repair_unit(unit);
    std::string plain;
    while (plain.size() < 3000) plain += "\xC3\xF0\xE8\xE1 \xF1\xEE\xE1\xF0\xE0\xED GRIB\n";
    EXPECT_TRUE(prepare_text(plain).foldable) << int(unit);
    EXPECT_FALSE(prepare_text(plain + "ſ" + plain).foldable) << int(unit);
    EXPECT_FALSE(prepare_text(plain + "\xE2\x84\xAA").foldable) << int(unit);
  }
}

// The snapshot prepares every poll's tail into the buffers of the last one, whatever that held:
// longer or shorter, well-formed or not, each must come out as a fresh preparation does.
TEST(PreparedTextReuse, GivesWhatAFreshPreparationGivesAfterAnyOtherTail) {
  std::string cp1251, long_cp1251;
  while (cp1251.size() < 700) cp1251 += "\xC3\xF0\xE8\xE1 GRIB\n";
  while (long_cp1251.size() < 9000) long_cp1251 += "\xC3\xF0\xE8\xE1 \xF1\xEE\xE1\xF0\xE0\xED \xD0\n";
  const std::vector<std::string> tails{
      "",
      "Гриб собран\n",
      std::string(5000, 'x') + "Ё",
      "\x80\xBFГриб",                  // cut inside a character, then well-formed
      "\xBF" + cp1251,                  // cut, then another encoding
      "Гриб собран " + cp1251 + " Гриб",  // another encoding in the middle
      long_cp1251,
      "\xE2\x96",
  };
  PreparedText kept;
  std::string raw;
  for (const std::string& before : tails) {
    for (const std::string& now : tails) {
      raw = before;
      prepare_text_from(kept, raw);
      raw = now;
      prepare_text_from(kept, raw);
      const PreparedText fresh = prepare_text(now);
      ASSERT_EQ(kept.text, fresh.text) << before.size() << " then " << now.size();
      ASSERT_EQ(kept.folded, fresh.folded) << before.size() << " then " << now.size();
      ASSERT_EQ(kept.foldable, fresh.foldable) << before.size() << " then " << now.size();
      ASSERT_EQ(fresh.text, repair_utf8(now));
    }
  }
}

// Tails of several of the repair's chunks in which nearly every byte becomes a replacement
// character of three, after well-formed stretches that keep their size: the buffers grow by what
// each chunk can write at most, fresh or kept from a shorter tail, and the repair fits them.
TEST_F(EveryRepairUnit, FitsTailsThatGrowToThreeTimesTheirSize) {
  std::string dense_cp1251;
  while (dense_cp1251.size() < 50000) dense_cp1251 += "\xC3\xF0\xE8\xE1\xF1\xEE\xE1\xF0\xE0\xED\xD0 ";
  const std::vector<std::string> tails{
      std::string(70000, '\xFF'),
      std::string(40000, '\xC0') + std::string(30000, 'x') + std::string(40000, '\x80'),
      std::string(16383, 'x') + std::string(50000, '\xFE'),
      std::string(5000, 'A') + "\xFF" + std::string(30000, '\xBF'),
      [] {
        std::string s;
        while (s.size() < 30000) s += "—🐟Ж";
        return s + std::string(40000, '\xF8');
      }(),
      dense_cp1251,
  };
  for (const RepairUnit unit : {RepairUnit::scalar, RepairUnit::ssse3, RepairUnit::avx512}) {
    limit_repair_unit(unit);
    for (const std::string& tail : tails) {
      const PreparedText fresh = prepare_text(tail);
      ASSERT_EQ(fresh.text, repair_utf8(tail)) << tail.size() << " unit " << int(unit);
      ASSERT_EQ(fresh.folded, test_support::fold_reference(fresh.text)) << tail.size() << " unit " << int(unit);
      PreparedText kept;
      std::string raw = tail.substr(0, tail.size() / 3);
      prepare_text_from(kept, raw);
      raw = tail;
      prepare_text_from(kept, raw);
      ASSERT_EQ(kept.text, fresh.text) << tail.size() << " unit " << int(unit);
      ASSERT_EQ(kept.folded, fresh.folded) << tail.size() << " unit " << int(unit);
    }
  }
}

// A tail that begins inside a character becomes the text by a copy that the folding makes on its
// way, whichever path takes each stretch: every byte must arrive, with a character of each kind
// (whole, cut, not UTF-8, one the widest unit's quick look hands on) at every offset around the
// blocks' edges and near the end, on every unit and in either order of stores, into fresh
// buffers and into ones kept from a longer tail.
TEST(PreparedTextInsideACharacter, CopiesEveryByteWhicheverPathFoldsIt) {
  const std::vector<std::string> leads{"\x80", "\xBF\xBF", "\x80\x80\x80"};
  const std::vector<std::string> kinds{"Я", "—", "🐟", "™", "ſ", "\xE2\x96", "\xFF", "\xD0", "x"};
  const std::vector<std::string> common{"А", "я", "Ё", "Z", "q", " ", "\n", "ж", "0"};
  std::mt19937 rng(77);
  std::string base;
  while (base.size() < 330) base += common[rng() % common.size()];
  std::string longer;
  while (longer.size() < 5000) longer += "Гриб собран GRIB ";
  const FoldUnit units[] = {FoldUnit::Plain, FoldUnit::Sse2, FoldUnit::Avx2, FoldUnit::Avx512};
  for (const std::string& lead : leads) {
    for (const std::string& kind : kinds) {
      for (std::size_t at = 0; at <= base.size(); at += at < 140 || at > base.size() - 70 ? 1 : 7) {
        std::string raw = lead + base;
        raw.insert(lead.size() + at, kind);
        const std::string text = repair_utf8(raw);
        const std::string folded = test_support::fold_reference(text);
        const std::string what = std::to_string(lead.size()) + " cut, '" + kind + "' at " + std::to_string(at);
        for (const FoldUnit unit : units) {
          if (!fold_unit_available(unit)) continue;
          for (const FoldStores stores : {FoldStores::AtOnce, FoldStores::Late}) {
            const PreparedText got = prepare_text_on(raw, unit, stores);
            ASSERT_EQ(got.text, text) << what << ", unit " << int(unit) << ", stores " << int(stores);
            ASSERT_EQ(got.folded, folded) << what << ", unit " << int(unit) << ", stores " << int(stores);
          }
        }
        PreparedText kept;
        std::string buffer = longer;
        prepare_text_from(kept, buffer);
        buffer = raw;
        prepare_text_from(kept, buffer);
        ASSERT_EQ(kept.text, text) << what << ", kept";
        ASSERT_EQ(kept.folded, folded) << what << ", kept";
      }
    }
  }
}

}  // namespace
}  // namespace velmora::overlay
