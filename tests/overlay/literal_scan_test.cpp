// The one-pass literal search and the readings built on it, held to plain searches and to the
// engine's own walk over random and hostile tails.
#include "overlay/literal_scan.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>

#include "overlay/log_rules.h"
#include "overlay/log_text.h"
#include "fold_reference.h"
#include "runtime/modes.h"

namespace velmora::overlay {
namespace {

std::vector<std::uint32_t> every_start(std::string_view text, std::string_view literal) {
  std::vector<std::uint32_t> out;
  for (std::size_t at = text.find(literal); at != std::string_view::npos; at = text.find(literal, at + 1))
    out.push_back(static_cast<std::uint32_t>(at));
  return out;
}

const LiteralSet::Unit kUnits[] = {LiteralSet::Unit::Scalar, LiteralSet::Unit::Ssse3, LiteralSet::Unit::Avx2,
                                   LiteralSet::Unit::Avx512, LiteralSet::Unit::Avx512Vbmi};

using Hits = std::vector<std::vector<std::uint32_t>>;

// The scan's hits on every unit this processor has, the text held in a buffer of its own length so
// that a look past its end is a fault of its own.
template <class Check>
void scan_on_every_unit(const LiteralSet& scan, const std::string& text, Check check) {
  const auto bytes = std::make_unique<char[]>(text.size());
  std::copy(text.begin(), text.end(), bytes.get());
  for (const auto unit : kUnits) {
    if (!LiteralSet::available(unit)) continue;
    Hits hits;
    scan.find_all(std::string_view(bytes.get(), text.size()), hits, unit);
    check(hits, unit);
  }
}

TEST(LiteralSet, FindsWhatAPlainSearchFindsOnEveryUnit) {
  struct Set {
    std::string what;
    std::vector<std::string> literals;
  };
  const std::vector<Set> sets{
      {"one long literal", {"гриб собран"}},
      {"single bytes among long ones", {"#", "рыба #", "[", "[▶]", "a"}},
      {"literals that begin alike", {"[gym]", "[gym] капча #", "[gym] упражнение #", "[clicker]", "[■] стоп", "[▶]"}},
      {"a literal that overlaps itself and duplicates", {"aaa", "aa", "aaa", "abab"}},
      {"more beginnings than buckets",
       {"гриб", "цель:", "все ", "гуляю", "пере", "[▶]", "старт!", "авто", "[fi", "перв", ">>> ", "ожид", "руч", "x", "yz"}},
  };
  std::mt19937 rng(16);
  for (const auto& set : sets) {
    const LiteralSet scan(set.literals);
    // Pieces of the literals, whole and cut short, with filler, so near-matches are everywhere.
    std::vector<std::string> pieces{" ", "\n", "x", "ё", "🐟", "\xD1", "\xD0"};
    for (const auto& l : set.literals) {
      pieces.push_back(l);
      pieces.push_back(l.substr(0, l.size() - 1));
    }
    for (int round = 0; round < 300; ++round) {
      std::string text;
      const std::size_t length = rng() % (round % 10 == 0 ? 20000 : 200);
      while (text.size() < length) text += pieces[rng() % pieces.size()];
      for (const auto unit : kUnits) {
        if (!LiteralSet::available(unit)) continue;
        std::vector<std::vector<std::uint32_t>> hits;
        scan.find_all(text, hits, unit);
        ASSERT_EQ(hits.size(), set.literals.size());
        for (std::size_t k = 0; k < set.literals.size(); ++k)
          ASSERT_EQ(hits[k], every_start(text, set.literals[k]))
              << set.what << ", literal " << set.literals[k] << ", unit " << static_cast<int>(unit) << ", round " << round;
      }
    }
  }
}

// The comparison of a candidate with its literal, at every length around its word sizes, with one
// byte changed at each place in turn and with the text ending early.
TEST(LiteralSet, ComparisonFindsADifferenceAtEveryPlace) {
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string literal;
    for (std::size_t k = 0; k < n; ++k) literal += static_cast<char>('a' + k % 26);
    const std::string text = "xy" + literal + "z";
    EXPECT_TRUE(occurs_at(text, 2, literal)) << n;
    EXPECT_EQ(occurs_at(text, 3, literal), n == 0) << n;
    EXPECT_EQ(occurs_at(std::string_view(text).substr(0, 1 + n), 2 > 1 + n ? 1 + n : 2, literal), n == 0) << n;
    for (std::size_t k = 0; k < n; ++k) {
      std::string changed = text;
      changed[2 + k] ^= 0x40;
      EXPECT_FALSE(occurs_at(changed, 2, literal)) << n << " at " << k;
      EXPECT_FALSE(same_bytes(changed.data() + 2, literal.data(), n)) << n << " at " << k;
    }
  }
}

// The scan's own comparison of a candidate with its literal, at every length around its words,
// ASCII and Cyrillic: the literal whole, with one byte changed at each place in turn (the filter
// lets through whatever it does not look at), and cut by the text's end, or far from either end.
TEST(LiteralSet, ScanFindsADifferenceAtEveryPlace) {
  for (const std::string_view letters : {std::string_view("abcdefghijklmnopqrstuvwxyz"), std::string_view("абвгдежзийклмнопрстуфхцчшщ")}) {
    for (std::size_t n = 1; n <= 44; ++n) {
      std::string literal;
      while (literal.size() < n) literal += letters;
      literal.resize(n);
      const LiteralSet scan({literal, "#"});
      std::vector<std::string> texts{"-" + literal + "-", literal, "--" + literal.substr(0, n - 1)};
      for (std::size_t k = 0; k < n; ++k) {
        std::string changed = literal;
        changed[k] ^= 0x01;
        texts.push_back("-" + changed + "-" + std::string(k % 9, '#'));
        texts.push_back(changed + literal);
        // Inside a long text too, in a block far from both of its ends.
        texts.push_back(std::string(5000, '.') + changed + std::string(5000, '.'));
      }
      for (const auto& text : texts)
        for (const auto unit : kUnits) {
          if (!LiteralSet::available(unit)) continue;
          std::vector<std::vector<std::uint32_t>> hits;
          scan.find_all(text, hits, unit);
          ASSERT_EQ(hits[0], every_start(text, literal)) << literal << " in '" << text << "', unit " << static_cast<int>(unit);
        }
    }
  }
}

TEST(LiteralSet, OccurrencesAtBothEndsOfTheText) {
  const LiteralSet scan({"[▶]", "#"});
  for (std::size_t pad = 0; pad < 140; ++pad) {
    const std::string text = "[▶]" + std::string(pad, '-') + "#[▶]";
    for (const auto unit : kUnits) {
      if (!LiteralSet::available(unit)) continue;
      std::vector<std::vector<std::uint32_t>> hits;
      scan.find_all(text, hits, unit);
      EXPECT_EQ(hits[0], (std::vector<std::uint32_t>{0, static_cast<std::uint32_t>(pad + 6)})) << pad;
      EXPECT_EQ(hits[1], (std::vector<std::uint32_t>{static_cast<std::uint32_t>(pad + 5)})) << pad;
    }
  }
}

// Literals that the filter sees from further in than their start: an occurrence whose window
// stands within the first bytes of the text, where the literal would begin before it; one cut by
// the text's end at every length; and whole ones at every distance from both ends.
TEST(LiteralSet, LiteralsSeenFromFurtherInAtBothEndsOfTheText) {
  const std::vector<std::vector<std::string>> sets{
      {"гриб собран", "все грибы "},
      {"ручное перемещение: вкл", "ручное перемещение: выкл", "[▶]"},
      {"[gym] капча #", "[gym] упражнение #", "[gym]", "#"},
      {"xxxxxxxxxxab", "xxxxxxxxxxxx", "x"},
  };
  for (const auto& literals : sets) {
    const LiteralSet scan(literals);
    bool further_in = false;
    for (std::size_t k = 0; k < literals.size(); ++k) {
      const std::size_t offset = scan.window_offset(k);
      ASSERT_LE(offset + std::min(literals[k].size(), LiteralSet::kWidth), literals[k].size()) << literals[k];
      further_in |= offset > 0;
    }
    ASSERT_TRUE(further_in) << literals[0];
    std::vector<std::string> texts;
    for (const auto& l : literals)
      for (std::size_t cut = 1; cut < l.size(); ++cut) {
        texts.push_back(l.substr(cut));                      // begins before the text
        texts.push_back(l.substr(0, cut));                   // cut by the end
        texts.push_back(l.substr(cut) + l + l.substr(0, cut));
      }
    for (const auto& l : literals)
      for (std::size_t pad = 0; pad < 80; ++pad) texts.push_back(std::string(pad, '-') + l + std::string(pad % 11, '-'));
    for (const auto& text : texts)
      for (const auto unit : kUnits) {
        if (!LiteralSet::available(unit)) continue;
        std::vector<std::vector<std::uint32_t>> hits;
        scan.find_all(text, hits, unit);
        for (std::size_t k = 0; k < literals.size(); ++k)
          ASSERT_EQ(hits[k], every_start(text, literals[k])) << literals[k] << " in '" << text << "', unit " << static_cast<int>(unit);
      }
  }
}

// A literal that counts only where a character of a class follows it: the same literal with and
// without the class, and the class's character cut by the text's end or beyond ASCII.
TEST(LiteralSet, ALiteralHeldToWhatFollowsIt) {
  LiteralSet::Then digit, letters;
  for (unsigned c = '0'; c <= '9'; ++c) digit.ascii[c >> 6] |= std::uint64_t{1} << (c & 63);
  for (const unsigned c : {'w', 'a', 's', 'd'}) letters.ascii[c >> 6] |= std::uint64_t{1} << (c & 63);
  const std::vector<std::string> literals{"капча #", "капча #", "упражнение #", "#", "x:"};
  const std::vector<std::optional<LiteralSet::Then>> then{digit, std::nullopt, digit, digit, letters};
  const LiteralSet scan(literals, then);
  // "[" and the lead of an Extended Arabic-Indic digit differ in the top bit alone.
  const std::vector<std::string> pieces{"капча #", "упражнение #", "#", "x:", "7", "w", "W", " ", "[", "\xD9\xA3", "\xDB\xB3", "ж", "капча "};
  const auto takes = [&](std::size_t k, std::string_view text, std::size_t at) {
    if (!then[k]) return true;
    const std::size_t after = at + literals[k].size();
    if (after >= text.size()) return false;
    const auto d = static_cast<unsigned char>(text[after]);
    return d >= 0x80 || ((then[k]->ascii[d >> 6] >> (d & 63)) & 1u);
  };
  std::mt19937 rng(3);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    // Now and then several blocks of the scan, most of whose places lie far from both ends.
    const std::size_t n = rng() % (round % 50 == 0 ? 20000 : 14);
    while (text.size() < n) text += pieces[rng() % pieces.size()];
    scan_on_every_unit(scan, text, [&](const Hits& hits, LiteralSet::Unit unit) {
      for (std::size_t k = 0; k < literals.size(); ++k) {
        std::vector<std::uint32_t> want;
        for (const std::uint32_t at : every_start(text, literals[k]))
          if (takes(k, text, at)) want.push_back(at);
        ASSERT_EQ(hits[k], want) << literals[k] << " in '" << text << "', unit " << static_cast<int>(unit);
      }
    });
    if (HasFatalFailure()) return;
  }
}

// A literal asked for first in its line: the first of its occurrences on each line and no other,
// beside the same literal asked for every one; lines of every length, the literal overlapping
// itself, seen from further in, and at the text's very end, in a buffer of the text's own length.
TEST(LiteralSet, ALiteralAskedForFirstInItsLine) {
  const std::vector<std::string> literals{"все грибы ", "все грибы ", "aa", "aa", "гуляю", "ручное перемещение: вкл", "x"};
  const std::vector<bool> first{true, false, true, false, false, true, true};
  const LiteralSet scan(literals, {}, first);
  const std::vector<std::string> pieces{"все грибы ", "все ", "aa", "a", "гуляю", "ручное перемещение: вкл", "x", " ", "\n", "\n\n", "ж"};
  const auto first_of_lines = [](std::string_view text, const std::vector<std::uint32_t>& all) {
    std::vector<std::uint32_t> out;
    std::size_t line_end = 0;
    for (const std::uint32_t at : all)
      if (out.empty() || at > line_end) {
        out.push_back(at);
        line_end = std::min(text.find('\n', at), text.size());
      }
    return out;
  };
  std::mt19937 rng(8);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const std::size_t n = rng() % (round % 50 == 0 ? 20000 : 120);
    while (text.size() < n) text += pieces[rng() % pieces.size()];
    scan_on_every_unit(scan, text, [&](const Hits& hits, LiteralSet::Unit unit) {
      for (std::size_t k = 0; k < literals.size(); ++k) {
        const auto all = every_start(text, literals[k]);
        ASSERT_EQ(hits[k], first[k] ? first_of_lines(text, all) : all) << literals[k] << " in '" << text << "', unit " << static_cast<int>(unit);
      }
    });
    if (HasFatalFailure()) return;
  }
  EXPECT_THROW(LiteralSet({"a\nb"}, {}, {true}), std::logic_error);
}

// A window that also stands inside another literal would let every occurrence of that one through
// as a candidate: the filter sees each literal where the others do not hold the same bytes.
TEST(LiteralSet, AWindowStandsInsideNoOtherLiteral) {
  const std::vector<std::vector<std::string>> sets{
      {"гриб собран", "все грибы "},
      {"ручное перемещение: вкл", "ручное перемещение: выкл"},
      {"камень собран", "все камни ", "цель:"},
  };
  for (const auto& literals : sets) {
    const LiteralSet scan(literals);
    for (std::size_t k = 0; k < literals.size(); ++k) {
      const std::string window = literals[k].substr(scan.window_offset(k), LiteralSet::kWidth);
      for (std::size_t j = 0; j < literals.size(); ++j)
        if (j != k) {
          EXPECT_EQ(literals[j].find(window), std::string::npos) << literals[k] << " seen as '" << window << "' inside " << literals[j];
        }
    }
  }
}

// What the bots write, in mixed case, with the marks, and pieces that almost match.
const std::vector<std::string> kWords{
    "Гриб собран", "ГРИБ СОБРАН", "Гриб собра", "Цель:", "ЦЕЛЬ:", " dist=", "12.5", ".", "Все грибы ", "Все камни ",
    "жду", "ЖДУ", "гуляю", "перехватил другой игрок", "Камень собран", "Дерево срублено", "Очистка ствола",
    "Сбор завершён", "[✓]", "[✓] Собрано ", "Собрано ", "5/12", "5/", "Идём собирать", "Игрок рядом - поливаем",
    "Поливаем (попытка", "начальная посадк", "посадка", "🐟", "рыба #", "#", "7", "вываживание:", "поклёвка!",
    "первый заброс", "смена наживки", "Зон не осталось", "ударов ", "бьём Пробел", "обнаружено:", "Распознано:", "обнаружено", "РАСПОЗНАНО —",
    " провода ", "(", "—", "Мини-игру ", " не вижу", "[12:00:01]", "[12:00", "[CLICKER]", "Действий:", "Кликер работает",
    "[GYM]", "[GYM] Капча #", "Упражнение #", ": W", ": d", "следит за упражнением", ">>> ВКЛ", ">>> ВЫКЛ", "[▶]",
    "[■] СТОП", "СТАРТ!", "Ожидаем F4", "АВТО-режим ВКЛ", "АВТО] выключен", "[AUTO] стоп.", "[fishing] работаю",
    "[fishing] пауза", "Ручное перемещение: ВКЛ", "Ручное перемещение: ВЫКЛ", "ᲂ", "ſ", "\xE2\x84\xAA", " ", "\n",
    "\r", "\t", "x", "ё",
    // What only the engine's Unicode tables can judge: white space, digits and controls beyond the
    // plain ones, right where the rules' classes look.
    "\x1C", "\x1F", "\xC2\xA0", "\xC2\x85", "\xE2\x80\x83", "\xD9\xA3", "\xEF\xBC\x95", "\xE3\x80\x80", "5", "12",
    "[GYM] Капча #7:", " d", "[✓]\t", "Собрано\xC2\xA0", "dist=\xD9\xA3.5", "[12:00:0\xD9\xA3]", "[GYM]\xE2\x80\x83Капча #7: W",
};

// Bytes that are not UTF-8: stray continuations, cut sequences, overlong forms and surrogates.
const std::vector<std::string> kBroken{"\x80", "\xD0", "\xE2\x96", "\xF0\x9F\x90", "\xC0\xAF", "\xED\xA0\x80", "\xFF"};

std::string random_tail(std::mt19937& rng, std::size_t size, bool broken) {
  std::string out;
  while (out.size() < size) {
    out += kWords[rng() % kWords.size()];
    if (broken && rng() % 8 == 0) out += kBroken[rng() % kBroken.size()];
  }
  return out;
}

void expect_same_reading(const std::string& raw, const std::string& what) {
  const PreparedText text = prepare_text(raw);
  for (const auto& m : BOT_SCRIPTS) {
    const TailReading fast = read_tail(m.key, text), slow = read_tail_by_walking(m.key, text);
    ASSERT_EQ(fast.action, slow.action) << m.key << ", " << what;
    ASSERT_EQ(fast.counter, slow.counter) << m.key << ", " << what;
    ASSERT_EQ(fast.started, slow.started) << m.key << ", " << what;
    ASSERT_EQ(fast.manual_on, slow.manual_on) << m.key << ", " << what;
    ASSERT_EQ(fast.auto_watch, slow.auto_watch) << m.key << ", " << what;
  }
  // A key without rules still reads the marks.
  ASSERT_EQ(read_tail("nosuchmode", text), read_tail_by_walking("nosuchmode", text)) << what;
}

TEST(TailReading, AgreesWithTheEnginesWalkOnRandomTails) {
  std::mt19937 rng(31);
  for (int round = 0; round < 1500; ++round)
    expect_same_reading(random_tail(rng, rng() % 400, round % 3 == 0), "round " + std::to_string(round));
  for (int round = 0; round < 6; ++round)
    expect_same_reading(random_tail(rng, 60000 + rng() % 200000, round % 2 == 0), "long round " + std::to_string(round));
}

TEST(TailReading, AgreesWithTheEnginesWalkOnHostileTails) {
  const auto repeat = [](const std::string& s, std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += s;
    return out;
  };
  constexpr std::size_t kTail = 262144;
  const std::vector<std::pair<std::string, std::string>> tails{
      {"one line without an end, a rule's beginning over and over", repeat("Все грибы ", kTail)},
      {"the endless line ends, and the rule matches on the next one", repeat("Все грибы ", kTail) + "\nВсе грибы, жду"},
      {"a rule that fails on one line and matches on the next", "Все грибы заняты\rВсе грибы \nГриб собран\nВсе грибы жду\n"},
      {"the lazy fishing rule with no number anywhere", "🐟" + repeat("рыба # ", kTail)},
      {"the hunter rule's beginning without its end", repeat("Зон не осталось ", kTail)},
      {"near-matches of every counter", repeat("[GYM] Капча #[GYM] Упражнение #[CLICKER] Действий:[✓] Собрано ", kTail)},
      {"near-matches of the marks", repeat("[▶[■] СТОАВТО-режим ВЫКЛРучное перемещение: ВК", kTail)},
      {"a true match of each counter and rule behind near-matches, at the very end",
       repeat("[GYM] Капча #[GYM] Упражнение #[CLICKER] Действий:[✓] Собрано Цель: dist", kTail) +
           "[GYM] Упражнение #3 [GYM] Капча #7: W [CLICKER] Действий: 9 [✓] Собрано 4/5 Цель: dist=2.5"},
      {"matches in the other case, which only the rules that ignore case take",
       repeat("[gym] капча #5: w [GYM] КАПЧА #6: d [Gym] Упражнение #2 [clicker] действий: 3 ", kTail)},
      {"near-matches cut by the end of the text inside the literal after the first",
       repeat("[GYM] Капча #[GYM] Упражнение #", kTail) + "[GYM] Упражн"},
      {"near-matches cut by the end of the text right after that literal", repeat("Цель: dist", kTail) + "Цель: dist="},
      {"half a character at every turn", repeat("Гриб собран\xD0", kTail)},
      {"nothing but bytes of another encoding", repeat("\xC3\xF0\xE8\xE1 \xF1\xEE\xE1\xF0\xE0\xED\n", kTail)},
      {"a start mark cut by a broken byte", repeat("[\xE2\x96\x80]\n[▶]\xFF", kTail)},
      {"a match that runs to the last end on its line hides the rules inside it",
       "[▶] Все грибы жду Гриб собран гуляю жду\nМини-игру жду не вижу Распознано: x не вижу\n"},
      {"the same on one line without an end", repeat("Все грибы жду Гриб собран гуляю ", kTail) + "жду"},
      {"the literals inside the counters without their beginnings, and one true match at the end",
       repeat("Капча #1: W Упражнение #2 M] Капча #3 Собрано 4/5 Действий: 6 ", kTail) + "[GYM] Капча #9: A"},
      {"the literals inside the counters behind a beginning in another case or broken by a letter",
       repeat("[Gym] Капча #1 [GYMЖ] Упражнение #2 [✓]Ж Собрано 3/ ", kTail) + "[GYM]\tУпражнение #8"},
      {"a true match of the first literal hidden behind many that lack a digit after the second",
       repeat("[GYM] Капча #x [GYM] Упражнение # [✓] Собрано / ", kTail) + "[GYM] Упражнение #4 [GYM] Капча #5"},
  };
  for (const auto& [what, tail] : tails) expect_same_reading(tail, what);
}

// The counters and rules found by the literal after a run of white space: runs of every length and
// kind before it, white space only the engine's tables know among them, a beginning cut by the
// text's start, and letters right before the run.
TEST(TailReading, AgreesWithTheEnginesWalkWhateverStandsBeforeTheLiteralInside) {
  const std::vector<std::string> spaces{" ", "\t", "\r", "\n", "\v", "\f", "\xC2\xA0", "\xE2\x80\x83", "\xC2\x85", "\xE3\x80\x80"};
  const std::vector<std::string> befores{"[GYM]", "[gym]", "GYM]", "]", "", "Ж", "[GYM]Ж", "[✓]", "✓]", "[CLICKER]", "x[GYM]"};
  const std::vector<std::string> afters{"Капча #7: W", "КАПЧА #7: d", "Упражнение #12", "Собрано 3/4", "Действий: 5", "Капча #x",
                                        "Упражнение #\xD9\xA3"};
  std::mt19937 rng(47);
  for (const auto& before : befores)
    for (const auto& after : afters)
      for (std::size_t run = 0; run <= 20; ++run) {
        std::string spaced;
        for (std::size_t k = 0; k < run; ++k) spaced += spaces[run < 10 ? 0 : rng() % (k % 5 == 4 ? spaces.size() : 6)];
        const std::string piece = before + spaced + after;
        expect_same_reading(piece, "'" + piece + "'");
        expect_same_reading(piece + " " + piece + "\n[GYM] Капча # " + piece, "twice: '" + piece + "'");
      }
  // A true match behind any number of places of its inner literal that lead back to nothing.
  for (std::size_t behind = 0; behind <= 70; ++behind) {
    std::string tail = "[GYM] Упражнение #3 [GYM] Капча #1: W";
    for (std::size_t k = 0; k < behind; ++k) tail += k % 3 ? " Ж Капча #2: S" : "M]\tУпражнение #4";
    expect_same_reading(tail, std::to_string(behind) + " behind");
  }
}

// Lines made of nothing but the words of the rules that read a beginning, anything, and an end,
// with other rules' words between them: where each match ends decides which later ones are hidden.
TEST(TailReading, AgreesWithTheEnginesWalkWhereMatchesRunToTheLastEndOfALine) {
  const std::vector<std::string> words{"Все грибы ", "ВСЕ КАМНИ ", "жду", "ЖДУ", "гуляю", "Гриб собран", "Камень собран",
                                       "Мини-игру ", " не вижу", " НЕ ВИЖУ", "Распознано: x", "\n", "\r", " ", "[▶]", "ж"};
  std::mt19937 rng(41);
  for (int round = 0; round < 3000; ++round) {
    std::string tail;
    const std::size_t n = 1 + rng() % 30;
    for (std::size_t i = 0; i < n; ++i) tail += words[rng() % words.size()];
    expect_same_reading(tail, "round " + std::to_string(round) + ": " + tail);
  }
}

// The mini-game rule's literal followed by runs of white space of every kind, what its class
// refuses, characters beyond ASCII and words, in either case, with its other rule's words between:
// where the run ends decides whether the engine is asked.
TEST(TailReading, AgreesWithTheEnginesWalkAfterTheMiniGameRulesLiteral) {
  const std::vector<std::string> words{"обнаружено:", "Распознано:", "РАСПОЗНАНО:", "ОбнаружеНО", "распознано", ":", " ", " ",
                                       "\t", "\r", "\n", "(", "—", "\xC2\xA0", "\xE2\x80\x83", "\xC2\x85", "щит", "Провода",
                                       "x", "AB", "Мини-игру ", " не вижу", "АВТО-режим ВКЛ", "ᲂ"};
  std::mt19937 rng(53);
  for (int round = 0; round < 3000; ++round) {
    std::string tail;
    for (std::size_t i = 1 + rng() % 24; i > 0; --i) tail += words[rng() % words.size()];
    expect_same_reading(tail, "round " + std::to_string(round) + ": " + tail);
  }
}

// Matches that run over line feeds in their white space, holding later places of the literals
// they begin with, or not: the last match is found from the end a line at a time, and a line feed
// inside a match, after white space the engine alone can tell, or at the text's edges must not
// be taken for one the walk passes outside every match.
TEST(TailReading, AgreesWithTheEnginesWalkWhereAMatchRunsOverLineFeeds) {
  const std::vector<std::string> tails{
      "обнаружено:\nраспознано: щит\n",
      "обнаружено: \n \n\tРаспознано: провода\nx",
      "распознано:\xC2\xA0\nобнаружено: щит",
      "распознано:\xE2\x80\x83\n\nобнаружено: x (1)",
      "\n\nобнаружено:\n",
      "  \n  обнаружено:\r\n\r\nраспознано:",
      "щит обнаружено:\n\nщит\nраспознано: —",
      "Цель:\n dist=4.5\nЦель: dist=\nЦель:\n\ndist=7",
      "🐟 рыба\n#5 рыба #\n6\n#7",
  };
  for (const auto& tail : tails) expect_same_reading(tail, tail);
  const std::vector<std::string> words{"обнаружено:", "Распознано:", "Цель:", "dist=", "4.5", "рыба #", "#", "🐟", "7", "\n",
                                       "\r\n", " ", "\t", "\xC2\xA0", "\xE2\x80\x83", "щит", "x", "(", "—"};
  std::mt19937 rng(77);
  for (int round = 0; round < 4000; ++round) {
    std::string tail;
    for (std::size_t i = 1 + rng() % 30; i > 0; --i) tail += words[rng() % words.size()];
    expect_same_reading(tail, "round " + std::to_string(round) + ": " + tail);
    if (HasFatalFailure()) return;
  }
}

const FoldUnit kFoldUnits[] = {FoldUnit::Plain, FoldUnit::Sse2, FoldUnit::Avx2, FoldUnit::Avx512};

// Every vector unit against the plain path over one text.
void expect_same_fold(const std::string& raw, const std::string& what) {
  const PreparedText plain = prepare_text_on(raw, FoldUnit::Plain);
  for (const auto unit : kFoldUnits) {
    if (!fold_unit_available(unit)) continue;
    const PreparedText got = prepare_text_on(raw, unit);
    ASSERT_EQ(got.text, plain.text) << what << ", unit " << static_cast<int>(unit);
    ASSERT_EQ(got.folded, plain.folded) << what << ", unit " << static_cast<int>(unit);
    ASSERT_EQ(got.foldable, plain.foldable) << what << ", unit " << static_cast<int>(unit);
  }
}

TEST(TailReading, FoldingIsTheSameOnEveryForcedUnit) {
  std::mt19937 rng(12);
  const std::vector<std::string> pieces{"А", "я", "Ё", "ѐ", "Џ", "Z", "q", " ", "—", "✓", "ï¿½", "🐟", "ſ", "ᲂ",
                                        "âª", "à ", "à", "í¿", "í ",
                                        "Ð", "â", ""};
  for (int round = 0; round < 4000; ++round) {
    std::string raw;
    const std::size_t length = rng() % (round % 8 == 0 ? 1200 : 300);
    // Long runs of what the widest blocks take whole, in some rounds broken now and then by one of
    // the others: one every few pieces would keep the blocks from running at all.
    const unsigned rare = round % 4 == 0 ? 0 : 1 + rng() % 200;
    while (raw.size() < length) raw += pieces[rng() % (rare && rng() % rare == 0 ? pieces.size() : 11)];
    expect_same_fold(raw, "round " + std::to_string(round));
  }
}

// Each kind of character at every offset around a 64-byte block's edge and the text's end: a
// sequence across the edge, one cut by the end, and the letters that make a text unfoldable.
TEST(TailReading, FoldingAtTheEdgesOfTheWidestBlocks) {
  const std::vector<std::string> kinds{"Я", "Ѐ", "ё", "—", "à ", "í¿", "ï¿½", "🐟", "ᲈ",
                                       "á²", "âª", "ı", "Ð", "â", "à",
                                       "í ", "", "ÿ"};
  for (const std::string filler : {"x", "ж"}) {
    for (const auto& kind : kinds) {
      for (std::size_t at = 0; at < 200; ++at) {
        std::string raw;
        while (raw.size() + filler.size() <= at) raw += filler;
        raw.resize(at, 'x');
        raw += kind;
        const std::string what = "'" + kind + "' at " + std::to_string(at) + " after " + filler;
        expect_same_fold(raw, what + ", at the end");
        expect_same_fold(raw + "ПРИВЕТ world Ёж", what);
        expect_same_fold(raw + std::string(130, 'Q') + "Ж", what + ", before a long run");
      }
    }
  }
}

// The widest unit takes long stretches of what bots print (four-byte characters included) by a
// quick look per block, and hands every block it flags to a closer one. Each kind of character or
// broken sequence is put at every offset across a few blocks' edges and near the end, alone and
// after a character the quick look flags although it is whole (which resumes the quick look
// inside a character), with the folded blocks stored at once and late: the answer is the plain
// path's.
TEST(TailReading, FoldingAroundTheQuickLookOfTheWidestBlocks) {
  if (!fold_unit_available(FoldUnit::Avx512)) GTEST_SKIP() << "this processor lacks the widest unit";
  const std::vector<std::string> common{"А", "я", "Ё", "ѐ", "Џ", "Р", "Z", "q", " ", "\n", "—", "🐟", "№", "ё", "•", "0"};
  const std::vector<std::string> kinds{
      // Not UTF-8: stray continuations, cut leads of each length, overlong forms, surrogates, too large.
      "\x80", "\xBF\xBF", "\xD0", "\xC2", "\xE2\x96", "\xE2", "\xF0\x9F\x90", "\xF0\x9F", "\xF0", "\xC0\xAF", "\xC1\xBF",
      "\xE0\x9F\xBF", "\xED\xA0\x80", "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xF8\x80\x80\x80",
      "\xFF", "\xD0\xD0", "\xE2\x80\xA2\x80", "\xF0\x9F\x90\x9F\x80",
      // Letters that make a text unfoldable, and their whole neighbours the quick look flags too.
      "ſ", "İ", "ı", "ᲀ", "ᲈ", "\xE2\x84\xAA", "ą", "ő", "Ᲊ", "Ⲁ", "™", "€", "\xE2\x84\xAB", "\xF0\x9F\x84\xAA",
      // Valid at the edges of the ranges.
      "\xE0\xA0\x80", "\xED\x9F\xBF", "\xEF\xBF\xBD", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF", "\xC2\x80", "\xDF\xBF"};
  std::mt19937 rng(21);
  std::string base;
  while (base.size() < 900) base += common[rng() % common.size()];
  const auto expect_same = [](const std::string& raw, const std::string& what) {
    const PreparedText plain = prepare_text_on(raw, FoldUnit::Plain);
    for (const FoldStores stores : {FoldStores::AtOnce, FoldStores::Late}) {
      const PreparedText got = prepare_text_on(raw, FoldUnit::Avx512, stores);
      const std::string how = what + (stores == FoldStores::Late ? ", stored late" : ", stored at once");
      ASSERT_EQ(got.text, plain.text) << how;
      ASSERT_EQ(got.folded, plain.folded) << how;
      ASSERT_EQ(got.foldable, plain.foldable) << how;
    }
  };
  for (const auto& kind : kinds) {
    for (std::size_t at = 250; at < 400; ++at) {
      std::string raw = base;
      raw.insert(at, kind);
      expect_same(raw, "'" + kind + "' at " + std::to_string(at));
    }
    for (std::size_t gap = 0; gap < 140; gap += 3) {
      std::string raw = base;
      raw.insert(300 + gap, kind);
      raw.insert(300, "™");
      expect_same(raw, "'" + kind + "' " + std::to_string(gap) + " bytes after a flagged whole character");
    }
    for (std::size_t cut = 0; cut < 70; ++cut) {
      std::string raw = base.substr(0, 800 - cut) + kind + base.substr(0, cut);
      expect_same(raw, "'" + kind + "' " + std::to_string(cut) + " bytes before the end");
    }
  }
  // Text that holds nothing else folds as the reference folds it, in either order of stores.
  for (const FoldStores stores : {FoldStores::AtOnce, FoldStores::Late}) {
    const PreparedText clean = prepare_text_on(base + base, FoldUnit::Avx512, stores);
    EXPECT_EQ(clean.folded, test_support::fold_reference(base + base));
    EXPECT_TRUE(clean.foldable);
  }
}

// The wide folding path against the narrow one, over texts of every kind of character, at every
// length and start around the vector width.
TEST(TailReading, FoldingIsTheSameOnEveryVectorUnit) {
  std::mt19937 rng(9);
  // Three-byte characters at every edge of their ranges, the letters folding leaves alone and cut
  // sequences among them.
  const std::vector<std::string> pieces{"А", "я", "Ё", "ѐ", "Џ", "Z", "q", " ", "\n", "🐟", "—", "✓", "ſ", "\xD0", "\x80", "\xFF",
                                        "\xE2\x84\xAA", "ᲂ", "\xE1\xB2\x89", "\xE0\xA0\x80", "\xE0\x9F\x80", "\xED\x9F\xBF",
                                        "\xED\xA0\x80", "\xEF\xBF\xBD", "\xE2\x96", "•", "\xE2\x84\xAB", "\xE2"};
  for (int round = 0; round < 3000; ++round) {
    std::string raw;
    const std::size_t length = rng() % 300;
    while (raw.size() < length) raw += pieces[rng() % (round % 2 ? 10 : pieces.size())];
    const PreparedText wide = prepare_text(raw, true), narrow = prepare_text(raw, false);
    ASSERT_EQ(wide.text, narrow.text) << round;
    ASSERT_EQ(wide.folded, narrow.folded) << round;
    ASSERT_EQ(wide.foldable, narrow.foldable) << round;
  }
}

}  // namespace
}  // namespace velmora::overlay
