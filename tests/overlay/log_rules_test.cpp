// The rules that ignore case search a lower-cased copy of the tail for speed. These tests hold
// that copy to the engine's own case folding on random texts built from the rules' own words in
// mixed case, with and without the characters that folding leaves alone.
#include "overlay/log_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <span>

#include "common/text.h"
#include "fold_reference.h"
#include "runtime/modes.h"

namespace velmora::overlay {
namespace {

const std::vector<std::string> kWords{
    "гриб собран", "цель:", " dist=", "12.5", "все грибы ", "жду", "гуляю", "перехватил другой игрок", "камень собран",
    "все камни ", "дерево срублено", "очистка ствола", "сбор завершён", "[✓]", "собрано ", "5/12", "идём собирать",
    "игрок рядом - собираем", "поливаем (попытка", "идём поливать", "игрок рядом - поливаем", "начальная посадка",
    "посадка", "🐟", "рыба #", "#", "7", "вываживаю", "вываживание:", "поклёвка!", "перезаброс", "первый заброс",
    "смена наживки", "зон не осталось", "ударов ", "бьём пробел", "обнаружено:", "распознано:", " провода ", "(",
    "—", "мини-игру ", " не вижу", "[12:00:01]", "[clicker]", "действий:", "кликер работает", "[gym]", "капча #",
    "упражнение #", ": w", ": d", ": s", "следит за упражнением", " ", " ", "\n", "\r", "x", "ё", "\t",
};

// Letters whose case partners folding does not reach, each standing in for an ordinary letter.
const std::vector<std::pair<std::string, std::string>> kStandIns{
    {"о", "ᲂ"}, {"в", "ᲀ"}, {"с", "ᲃ"}, {"т", "ᲄ"}, {"д", "ᲁ"}, {"s", "ſ"}, {"k", "\xE2\x84\xAA"}, {"i", "İ"}, {"i", "ı"},
};

// Upper-cases ASCII and basic Cyrillic letters of a well-formed text, each with probability p.
std::string recase(const std::string& s, std::mt19937& rng, double p) {
  std::bernoulli_distribution flip(p);
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 'a' && c <= 'z') {
      out += flip(rng) ? static_cast<char>(c - 32) : static_cast<char>(c);
      ++i;
    } else if ((c == 0xD0 || c == 0xD1) && i + 1 < s.size()) {
      const unsigned cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
      unsigned up = cp;
      if (cp >= 0x430 && cp <= 0x44F) up = cp - 0x20;
      if (cp >= 0x450 && cp <= 0x45F) up = cp - 0x50;
      const unsigned v = flip(rng) ? up : cp;
      out += static_cast<char>(0xC0 | (v >> 6));
      out += static_cast<char>(0x80 | (v & 0x3F));
      i += 2;
    } else {
      out += s[i++];
    }
  }
  return out;
}

std::string random_text(std::mt19937& rng, bool stand_ins) {
  std::uniform_int_distribution<std::size_t> word(0, kWords.size() - 1), length(1, 40);
  std::uniform_real_distribution<double> p(0, 1);
  std::string text;
  const std::size_t n = length(rng);
  for (std::size_t i = 0; i < n; ++i) {
    std::string w = recase(kWords[word(rng)], rng, p(rng));
    if (stand_ins && p(rng) < 0.3) {
      const auto& [plain, odd] = kStandIns[rng() % kStandIns.size()];
      if (auto at = w.find(plain); at != std::string::npos) w.replace(at, plain.size(), odd);
    }
    text += w;
  }
  return text;
}

TEST(LogRules, FoldedSearchAgreesWithTheEnginesCaseFolding) {
  std::mt19937 rng(20240611);
  int compared = 0, unfoldable = 0;
  for (int round = 0; round < 3000; ++round) {
    const bool stand_ins = round % 3 == 0;
    const PreparedText text = prepare_text(random_text(rng, stand_ins));
    if (!text.foldable) ++unfoldable;
    for (const auto& m : BOT_SCRIPTS) {
      const auto fast = last_action(m.key, text, Matching::Folded);
      const auto reference = last_action(m.key, text, Matching::Caseless);
      ASSERT_EQ(fast, reference) << m.key << " on: " << text.text;
      ASSERT_EQ(mode_counter(m.key, text, Matching::Folded), mode_counter(m.key, text, Matching::Caseless))
          << m.key << " on: " << text.text;
      ++compared;
    }
  }
  EXPECT_GT(unfoldable, 100) << "the stand-in letters were hardly tried";
  EXPECT_GT(compared, 30000);
}

// Tails far longer than the blocks that the plain rules and the marks are looked for in from the
// end, so occurrences straddle block edges, and the characters there are of every length.
TEST(LogRules, SearchesFromTheEndAgreeWithAWalkFromTheStartOnLongTails) {
  std::mt19937 rng(5);
  const std::vector<std::string> marks{"[▶]", "[■] СТОП", "Ожидаем F4", "СТАРТ!", "Ручное перемещение: ВКЛ"};
  for (int round = 0; round < 24; ++round) {
    std::string raw;
    // From nothing to a few blocks; the rarer the events, the further from the end the last one.
    const std::size_t size = rng() % 70000;
    const int rare = 1 + static_cast<int>(rng() % 200);
    while (raw.size() < size) {
      raw += rng() % rare == 0 ? recase(kWords[rng() % kWords.size()], rng, 0.3) : std::string(rng() % 2 ? "é🐟 " : "шум ");
      if (rng() % 300 == 0) raw += marks[rng() % marks.size()];
    }
    const PreparedText text = prepare_text(raw);
    for (const auto& m : BOT_SCRIPTS) {
      ASSERT_EQ(last_action(m.key, text, Matching::Folded), last_action(m.key, text, Matching::Caseless))
          << m.key << ", round " << round;
    }
    // The marks against a plain search for each one's last place.
    const auto last_of = [&](std::span<const std::string_view> set) {
      std::ptrdiff_t last = -1;
      for (auto mark : set) {
        const auto at = text.text.rfind(mark);
        if (at != std::string::npos) last = std::max(last, static_cast<std::ptrdiff_t>(at));
      }
      return last;
    };
    EXPECT_EQ(occurs_later(START_MARKS, STOP_MARKS, text), last_of(START_MARKS) > last_of(STOP_MARKS)) << round;
    const std::array<std::string_view, 1> on{MANUAL_ON_MARK}, off{MANUAL_OFF_MARK};
    EXPECT_EQ(occurs_later(on, off, text), last_of(on) > last_of(off)) << round;
  }
}

// The last occurrence straddles the edge between the last block and the one before it, at every
// byte of itself (so the edge also falls inside a character), and nothing follows it.
TEST(LogRules, AnOccurrenceAcrossABlockEdgeIsFound) {
  const std::size_t block = 16384;
  const std::string rule = "Гриб собран", mark = "[■] СТОП";
  for (const std::string& word : {rule, mark}) {
    for (std::size_t into = 1; into < word.size(); ++into) {
      // The word begins `into` bytes before the last block's first byte.
      const std::string text = "[▶] " + std::string(100, 'x') + word + std::string(block + into - word.size(), 'x');
      const PreparedText t = prepare_text(text);
      if (word == rule) {
        EXPECT_EQ(last_action("mushroom", t), "Гриб собран — ищу следующий") << into;
      } else {
        EXPECT_FALSE(occurs_later(START_MARKS, STOP_MARKS, t)) << "the stop mark comes last; " << into;
      }
    }
  }
}

TEST(LogRules, StandInLettersMakeTheTextUnfoldable) {
  for (const auto& [plain, odd] : kStandIns) EXPECT_FALSE(prepare_text("x " + odd + " y").foldable) << odd;
  EXPECT_TRUE(prepare_text("ПОКЛЁВКА ЁЖ Ѐ Џ ABC ѣ 🐟 — ✓").foldable);
  // And the engine does match them with the ordinary letters, which is why they matter.
  EXPECT_EQ(last_action("build", prepare_text("ᲂбнаружено: щит")), "Решает: щит");
}

TEST(LogRules, FoldingKeepsEveryOffset) {
  const PreparedText t = prepare_text("АБВ Ѐ Џ Я abc XYZ ёЁ \xF0\x9F\x90\x9F [GYM]");
  EXPECT_EQ(t.folded, "абв ѐ џ я abc xyz ёё \xF0\x9F\x90\x9F [gym]");
  EXPECT_EQ(t.folded.size(), t.text.size());
}

TEST(LogRules, PreparedTextIsTheRepairedText) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255), length(0, 64);
  const std::string pieces[] = {"\xD0", "\xD0\x9F", "\xE2\x96", "\xF0\x9F\x90", "\xED\xA0\x80", "\xC0\xAF", "Я", "a"};
  for (int round = 0; round < 5000; ++round) {
    std::string raw;
    const int n = length(rng);
    for (int i = 0; i < n; ++i) raw += (rng() % 2) ? std::string(1, static_cast<char>(byte(rng))) : pieces[rng() % 8];
    const PreparedText t = prepare_text(raw);
    ASSERT_EQ(t.text, repair_utf8(raw));
    ASSERT_EQ(t.folded.size(), t.text.size());
    ASSERT_TRUE(is_valid_utf8(t.folded));
  }
}

TEST(LogRules, FoldingAgreesWithACharacterByCharacterFoldAcrossBlocks) {
  std::mt19937 rng(11);
  const std::vector<std::string> pieces{"Я", "я", "Р", "р", "А", "П", "Ѐ", "Џ", "ё", "Ё", "ѐ", "џ", "A", "z", "Z", " ",
                                        "\n", "—", "№", "🐟", "\xFF", "\x80", "\xD0", "Ⅻ", "İ", "5", "[", "ӡ", "Ӂ"};
  for (int round = 0; round < 20000; ++round) {
    std::string raw;
    const int n = static_cast<int>(rng() % 120);
    const bool odd = round % 4 == 0;  // most texts only Cyrillic and ASCII, as bots write
    for (int i = 0; i < n; ++i) raw += pieces[rng() % (odd ? pieces.size() : 16)];
    const PreparedText t = prepare_text(raw);
    ASSERT_EQ(t.text, repair_utf8(raw)) << raw;
    ASSERT_EQ(t.folded, test_support::fold_reference(t.text)) << raw;
    ASSERT_EQ(t.foldable, t.text.find("İ") == std::string::npos) << raw;
  }
}

TEST(LogRules, FoldedPatternsKeepTheirEscapes) {
  EXPECT_EQ(fold_pattern(R"(\[GYM\]\s*Капча #(\d+):\s*([WASD]))"), R"(\[gym\]\s*капча #(\d+):\s*([wasd]))");
  EXPECT_EQ(fold_pattern(R"(\S\D\W\r\n\t)"), R"(\S\D\W\r\n\t)");
  EXPECT_THROW(fold_pattern(R"(\x{41})"), std::logic_error);
  EXPECT_THROW(fold_pattern(R"(\p{Lu})"), std::logic_error);
  EXPECT_THROW(fold_pattern("ſ"), std::logic_error);
}

}  // namespace
}  // namespace velmora::overlay
