// The pattern semantics the log rules are written for, whatever the engine's build defaults are.
#include "overlay/pattern.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <vector>

namespace velmora::overlay {
namespace {

struct Row {
  std::string what, pattern;
  Case sensitivity;
  std::string text;
  std::vector<std::string> matches;  // the whole matches, in order
};

std::vector<std::string> all(const Pattern& p, const std::string& text) {
  std::vector<std::string> out;
  p.for_each(text, [&](const Match& m) { out.emplace_back(m.groups[0]); });
  return out;
}

TEST(Pattern, FollowsTheRulesTheLogPatternsAreWrittenFor) {
  const auto S = Case::Sensitive, I = Case::Insensitive;
  const std::vector<Row> rows{
      {"^ only at the very start", "^", S, "a\nb\n", {""}},
      {"^ on an empty text", "^", S, "", {""}},
      {"^x is no multi-line anchor", "^x", S, "x\nx", {"x"}},
      {". takes CR but not LF", "a.b", S, "a\rb a\nb", {"a\rb"}},
      {"\\s runs across line ends", "a\\s+b", S, "a \r\n\tb", {"a \r\n\tb"}},
      {"\\d takes any decimal digit", "#(\\d+)", S, "#٣٤ #12", {"#٣٤", "#12"}},
      {"\\w takes Cyrillic letters", "начальн\\w* посадк", S, "начальная посадка", {"начальная посадк"}},
      {"caseless folds Cyrillic", "гриб собран", I, "ГРИБ СОБРАН Гриб Собран", {"ГРИБ СОБРАН", "Гриб Собран"}},
      {"sensitive keeps case", "Гриб", S, "ГРИБ Гриб", {"Гриб"}},
      {"lazy stops at the first chance", "🐟.*?#(\\d)", S, "🐟 a #1 b #2", {"🐟 a #1"}},
      {"alternation binds loosest", "Все .*жду|гуляю", S, "гуляю Все ждут, жду\nжду", {"гуляю", "Все ждут, жду"}},
      {"greedy dot stops at a line feed", "A.*z", S, "Azz\nz", {"Azz"}},
      {"matches never overlap", "aa", S, "aaaaa", {"aa", "aa"}},
      {"a class excludes the em dash", "([^\\r\\n(—]+)", S, "ab — cd", {"ab ", " cd"}},
  };
  for (const Row& r : rows) {
    const Pattern p(r.pattern, r.sensitivity);
    EXPECT_EQ(all(p, r.text), r.matches) << r.what;
    EXPECT_EQ(p.count(r.text), r.matches.size()) << r.what;
  }
}

TEST(Pattern, LastStartCountsOverlappingOccurrences) {
  const Pattern aa(Pattern::literal("aa"), Case::Sensitive);
  EXPECT_EQ(aa.last_start("aaa"), 1);
  EXPECT_EQ(aa.last_start("xyz"), -1);
  const Pattern mark(Pattern::literal("[■] СТОП."), Case::Sensitive);
  EXPECT_EQ(mark.last_start("[■] СТОП. и [■] СТОП."), 19);
  EXPECT_EQ(mark.last_start("[■] СТОПx"), -1) << "the dot is a plain character";
}

TEST(Pattern, CapturesKeepTheirTextAndUnsetGroupsAreEmpty) {
  const Pattern p("(?:#|рыба #)(\\d+)(x)?", Case::Insensitive);
  Match m;
  ASSERT_TRUE(p.last("РЫБА #007 и #12", m));
  EXPECT_EQ(m.groups[1], "12");
  EXPECT_TRUE(m.groups[2].empty());
  ASSERT_TRUE(p.last("РЫБА #007", m));
  EXPECT_EQ(m.groups[0], "РЫБА #007") << "the found case is kept";
  EXPECT_FALSE(p.last("нет", m));
}

// A search that would backtrack for ages gives up at the match limit, and that counts as no match
// even where an unlimited search would in the end have found one.
TEST(Pattern, HittingTheMatchLimitCountsAsNoMatch) {
  const Pattern runaway("(a+)+$", Case::Sensitive);
  const std::string text = std::string(40, 'a') + "!a";
  EXPECT_EQ(runaway.count(text), 0u);
  EXPECT_EQ(runaway.last_start(text), -1);
  EXPECT_EQ(runaway.count("aaa"), 1u) << "an honest search still matches";
}

TEST(Pattern, LeadingLiteralsOfATopLevelAlternation) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> rows{
      {"Все грибы .*жду|гуляю", {"Все грибы ", "гуляю"}},
      {"(?:обнаружено|Распознано):\\s*([^\\r\\n(—]+)", {"обнаружено", "Распознано"}},
      {"(?:#|рыба #)(\\d+)", {"#", "рыба #"}},
      {"начальн\\w* посадк|посадка", {"начальн", "посадка"}},
      {"\\[a\\]x|b\\(c", {"[a]x", "b(c"}},
      {"ab?c|d", {"a", "d"}},
      {"ab+|d", {"ab", "d"}},
      {"ё*x|d", {}},
      {"Гриб собран", {"Гриб собран"}},
      {"^", {}},
      {"x|\\s*y", {}},
      {"(?:a|b)*c|d", {}},
      {"(x)|y", {}},
      {"[|]a|b", {}},
  };
  for (const auto& [source, literals] : rows) EXPECT_EQ(leading_literals(source), literals) << source;
}

// The anchored walk of an alternation finds what the engine's own scan finds: the same matches in
// the same order, overlapping branches and near misses included.
TEST(Pattern, AnAnchoredAlternationWalksAsTheEngineDoes) {
  const std::vector<std::string> patterns{
      "Все грибы .*жду|гуляю", "(?:#|рыба #)(\\d+)", "(?:обнаружено|Распознано):\\s*([^\\r\\n(—]+)",
      "перезаброс|первый заброс", "начальн\\w* посадк|посадка", "aa|a"};
  const std::vector<std::string> words{"Все грибы ", "жду", "гуляю", "#", "рыба #", "1", "23", "обнаружено", "Распознано",
                                       ":", " ", "щит", "\n", "перезаброс", "первый заброс", "перв", "начальная",
                                       "посадка", "посадк", "a", "aa", "—", "Все "};
  std::mt19937 rng(7);
  for (const auto& source : patterns) {
    const Pattern fast(source, Case::Sensitive);
    const Pattern reference("(?:)" + source, Case::Sensitive);  // an empty group: no literal to start from
    for (int round = 0; round < 500; ++round) {
      std::string text;
      for (int i = rng() % 30; i > 0; --i) text += words[rng() % words.size()];
      std::vector<std::pair<std::size_t, std::string>> a, b;
      fast.for_each(text, [&](const Match& m) { a.emplace_back(m.start, std::string(m.groups[0]) + "|" + std::string(m.groups[1])); });
      reference.for_each(text, [&](const Match& m) { b.emplace_back(m.start, std::string(m.groups[0]) + "|" + std::string(m.groups[1])); });
      ASSERT_EQ(a, b) << source << " on: " << text;
    }
  }
}


// The small matcher against the engine's anchored match at every place of texts made of the
// patterns' own pieces, with the first bytes taken on trust where a caller found them (a longer
// first literal than the one found, so the rest of it is still compared), and white space and
// digits of other scripts where its quick look past the first literal lands.
TEST(FixedPattern, MatchesWhereTheEngineDoesWithOrWithoutAProvenBeginning) {
  struct Simple {
    std::string source, found;  // `found`: a literal the caller finds, which the pattern begins with
    std::vector<std::string> pieces;
    std::vector<std::string> texts;  // tried as they are, before the random ones
  };
  const std::vector<Simple> simple{
      {R"(\[gym\]\s*капча #(\d+):\s*([wasd]))", "[gym]",
       {"[gym]", " ", "капча #", "7", "12", ":", "w", "x", "капча", "\t", "\xE2\x80\x83", "\xC2\xA0", "\xD9\xA3"},
       {"[gym]\xE2\x80\x83капча #7: w", "[gym] \xC2\xA0капча #7:w", "[gym]капча #\xD9\xA3: w", "[gym] капча #7:\xE2\x80\x83s",
        "[gym] капча #", "[gym] капча #x", "[gym]", "[gym]\t\t"}},
      {R"(цель:\s*dist=([\d.]+))", "цель:", {"цель:", " ", "dist=", "1", ".", "dist", "цел", "x"}, {}},
      {R"(\[clicker\]\s*действий:(\d+))", "[cli", {"[clicker]", "[cli", "действий:", " ", "5", "[clicker"}, {}},
      {R"(ab(c) (\d+)d)", "a", {"a", "ab", "abc", " ", "1", "d", "c"}, {}},
      // A second literal longer than the first look compares, and one cut short by the text's end
      // at every length.
      {R"(\[gym\]\s*упражнение номер тридцать #(\d+))", "[gym]",
       {"[gym]", " ", "упражнение номер тридцать #", "упражнение номер тридцать", "упражнение", "7", "#"},
       {"[gym] упражнение номер тридцать #", "[gym] упражнение номер тридцать #7", "[gym] упражнение номер тридцат"}},
      {R"(\[gym\]\s+упр #(\d+))", "[gym]", {"[gym]", " ", "упр #", "упр", "уп", "у", "\xD1", "5", "#"},
       {"[gym] у", "[gym] уп", "[gym] упр", "[gym] упр ", "[gym] упр #", "[gym]упр #5", "[gym]  упр #5"}},
  };
  std::mt19937 rng(5);
  for (const auto& p : simple) {
    const auto fixed = FixedPattern::compile(p.source);
    ASSERT_TRUE(fixed) << p.source;
    const std::size_t proven = fixed->proven_by(p.found);
    ASSERT_EQ(proven, p.found.size()) << p.source;
    EXPECT_EQ(fixed->proven_by("zz"), 0u) << p.source;
    const Pattern engine(p.source, Case::Sensitive);
    Pattern::Scratch scratch;
    for (std::size_t round = 0; round < 400 + p.texts.size(); ++round) {
      std::string text;
      if (round < p.texts.size()) {
        text = p.texts[round];
      } else {
        const std::size_t n = 1 + rng() % 12;
        for (std::size_t k = 0; k < n; ++k) text += p.pieces[rng() % p.pieces.size()];
      }
      for (std::size_t at = 0; at < text.size(); ++at) {
        if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
        Match want, got;
        bool ok = true;
        const bool matches = engine.match_at(text, at, want, ok, scratch);
        ASSERT_TRUE(ok);
        const bool found_here = text.compare(at, p.found.size(), p.found) == 0;
        // The first look, which the walks ask before the matcher, rules out no place that matches.
        if (fixed->fails_at_once(text, at)) {
          ASSERT_FALSE(matches) << p.source << " in " << text << " at " << at;
        }
        for (const std::size_t trusted : {std::size_t{0}, found_here ? proven : std::size_t{0}}) {
          const auto result = fixed->match_at(text, at, got, trusted);
          // Only white space and digits beyond ASCII and Cyrillic are left to the engine.
          if (result == FixedPattern::Result::Unknown) {
            ASSERT_TRUE(text.find_first_of("\xC2\xD9\xE2") != std::string::npos) << p.source << " in " << text;
            continue;
          }
          ASSERT_EQ(result == FixedPattern::Result::Match, matches) << p.source << " in " << text << " at " << at;
          if (!matches) continue;
          EXPECT_EQ(got.start, want.start) << p.source << " in " << text;
          EXPECT_EQ(got.end, want.end) << p.source << " in " << text;
          for (std::size_t g = 0; g < 3; ++g) {
            EXPECT_EQ(got.groups[g], want.groups[g]) << p.source << " in " << text << ", group " << g;
            EXPECT_EQ(got.groups[g].data() == nullptr || got.groups[g].empty(), want.groups[g].empty());
          }
        }
      }
    }
  }
}

// Patterns of a leading group of plain branches, classes that list characters (or every character
// but those), and white space before a class that takes it too, which ends the pattern: the
// branches' matcher against the engine's anchored match at every place of texts made of their
// pieces, and each branch's own simple pattern at the places of its literal. Left to the engine
// only where the run of white space after the literal ends at the text's end, at a character the
// class refuses, or at one beyond ASCII and Cyrillic.
TEST(FixedPattern, ALeadingGroupOfBranchesMatchesWhereTheEngineDoes) {
  struct Branches {
    std::string source;
    std::vector<std::string> run_after;  // what stands before the run of white space, per branch
    std::vector<std::string> listed;     // the last class's characters
    bool negated;                        // and whether it takes the others instead
    std::vector<std::string> pieces;
  };
  const std::vector<std::string> common{":", " ", " ", "\t", "\n", "\r", "(", "—", "\xC2\xA0", "\xE2\x80\x83", "щит",
                                        "провода", "ж", "x", "ab", "Z"};
  const std::vector<Branches> rows{
      {"(?:обнаружено|распознано):\\s*([^\\r\\n(—]+)", {"обнаружено:", "распознано:"}, {"\r", "\n", "(", "—"}, true,
       {"обнаружено", "распознано", "обнаружено:", "распознано: ", "распознан"}},
      // Branches whose literals begin alike, where more than one may match at a place.
      {"(?:a|ab|abc)\\s*([^\\n—]+)", {"a", "ab", "abc"}, {"\n", "—"}, true, {"a", "ab", "abc", "b", "c"}},
      {"(?:ab|abc|b):\\s+([^\\r\\n\\t(]+)", {"ab:", "abc:", "b:"}, {"\r", "\n", "\t", "("}, true, {"ab", "abc", "b", "c:", "ab:", "abc: ", "b:"}},
      {"(?:ц|цц)=\\s*([ a—]+)", {"ц=", "цц="}, {" ", "a", "—"}, false, {"ц", "цц", "=", "a", "ц=", " a", "цц= "}},
      {"(?:\\[x\\]|x)\\s+([^(\\]]*)", {"[x]", "x"}, {"(", "]"}, true, {"[x]", "x", "]", "["}},
  };
  const auto beyond_tables = [](unsigned char c) { return c >= 0x80 && c != 0xD0 && c != 0xD1; };
  std::mt19937 rng(17);
  for (const auto& r : rows) {
    const auto fixed = FixedBranches::compile(r.source);
    ASSERT_TRUE(fixed) << r.source;
    ASSERT_EQ(fixed->literals(), leading_literals(r.source)) << r.source;
    const std::vector<std::string> sources = leading_group_sources(r.source);
    ASSERT_EQ(sources.size(), fixed->literals().size()) << r.source;
    std::vector<std::optional<FixedPattern>> singles;
    std::vector<std::unique_ptr<Pattern>> single_engines;
    for (const auto& s : sources) {
      singles.push_back(FixedPattern::compile(s));
      ASSERT_TRUE(singles.back()) << s;
      single_engines.push_back(std::make_unique<Pattern>(s, Case::Sensitive));
    }
    const Pattern engine(r.source, Case::Sensitive);
    Pattern::Scratch scratch;
    // Whether a place may be left to the engine: see above.
    const auto left_to_engine = [&](const std::string& text, std::size_t at) {
      for (const std::string& before : r.run_after) {
        if (text.compare(at, before.size(), before) != 0) continue;
        std::size_t end = at + before.size();
        while (end < text.size() && std::string_view(" \t\n\r\v\f").find(text[end]) != std::string_view::npos) ++end;
        if (end == text.size() || beyond_tables(static_cast<unsigned char>(text[end]))) return true;
        bool listed = false;
        for (const std::string& c : r.listed) listed = listed || text.compare(end, c.size(), c) == 0;
        if (listed == r.negated) return true;  // the class refuses it
      }
      return false;
    };
    const auto same = [&](const Match& got, const Match& want, const std::string& what) {
      EXPECT_EQ(got.start, want.start) << what;
      EXPECT_EQ(got.end, want.end) << what;
      for (std::size_t g = 0; g < 3; ++g) {
        EXPECT_EQ(got.groups[g], want.groups[g]) << what << ", group " << g;
        EXPECT_EQ(got.groups[g].data() == nullptr || got.groups[g].empty(), want.groups[g].empty()) << what;
      }
    };
    int matched = 0, unknown = 0;
    for (int round = 0; round < 2000; ++round) {
      std::string text;
      for (std::size_t k = 1 + rng() % 12; k > 0; --k) {
        const auto& pieces = rng() % 2 ? r.pieces : common;
        text += pieces[rng() % pieces.size()];
      }
      for (std::size_t at = 0; at < text.size(); ++at) {
        if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
        const std::string what = r.source + " in '" + text + "' at " + std::to_string(at);
        unsigned present = 0;
        for (std::size_t j = 0; j < fixed->literals().size(); ++j)
          if (text.compare(at, fixed->literals()[j].size(), fixed->literals()[j]) == 0) present |= 1u << j;
        Match want, got;
        bool ok = true;
        const bool matches = engine.match_at(text, at, want, ok, scratch);
        ASSERT_TRUE(ok);
        const auto result = fixed->match_at(text, at, present, got);
        if (result == FixedPattern::Result::Unknown) {
          ASSERT_TRUE(left_to_engine(text, at)) << what;
          ++unknown;
        } else {
          ASSERT_EQ(result == FixedPattern::Result::Match, matches) << what;
          if (matches) same(got, want, what), ++matched;
        }
        // Each branch alone, at the places of its literal.
        for (std::size_t j = 0; j < sources.size(); ++j) {
          if (!(present >> j & 1u)) continue;
          Match alone_want, alone_got;
          const bool alone_matches = single_engines[j]->match_at(text, at, alone_want, ok, scratch);
          ASSERT_TRUE(ok);
          for (const std::size_t trusted : {std::size_t{0}, fixed->literals()[j].size()}) {
            const auto alone = singles[j]->match_at(text, at, alone_got, trusted);
            if (alone == FixedPattern::Result::Unknown) {
              ASSERT_TRUE(left_to_engine(text, at)) << sources[j] << " alone; " << what;
              continue;
            }
            ASSERT_EQ(alone == FixedPattern::Result::Match, alone_matches) << sources[j] << " alone; " << what;
            if (alone_matches) same(alone_got, alone_want, sources[j] + " alone; " + what);
          }
        }
      }
    }
    // Both kinds of answer came up often enough to mean something.
    EXPECT_GT(matched, 300) << r.source;
    EXPECT_GT(unknown, 100) << r.source;
  }
}

// Which patterns the small matchers take on, and which they leave to the engine.
TEST(FixedPattern, TakesOnOnlyWhatItCanAnswer) {
  const std::vector<std::pair<std::string, bool>> simple{
      {"a[^x]*x", true},           // the class stops where the literal begins
      {"a[^x]*y", false},          // and takes what comes next
      {"a[^—]*—", true},
      {"a[^ж]*—", false},
      {"a[—]*ж", true},
      {"a[—ж]*ж", false},
      {"a\\s*([^x]+)", true},
      {"a\\s+([^x]*)", true},
      {"a\\s*([^x]+)b", false},    // the class does not end the pattern
      {"a\\s*([^x]+)(b)", false},
      {"a\\s*[^x]{2}", false},
      {"a\\s*([^x]+)\\s*([^y]+)", false},
      {"a\\s*(\\d+)", false},      // digits beyond ASCII need the engine's tables, as before
      {"a[^\\d]", false},
      {"a[]x]", false},
      {"a[x-z]", false},
      {"a[[:alpha:]]", false},
      {"a[^\\w]", false},
      {"a[\\r\\n\\t(.]", true},
  };
  for (const auto& [source, taken] : simple) EXPECT_EQ(FixedPattern::compile(source).has_value(), taken) << source;
  const std::vector<std::pair<std::string, bool>> branched{
      {"(?:a|b)\\s*([^x]+)", true},
      {"(?:a|b)", true},
      {"(?:a|b)c", true},
      {"(?:a|b)*c", false},
      {"(?:a|(b))c", false},
      {"(?:a|b)c|d", false},
      {"(?:a|b.)c", false},
      {"(?:a|b)[^x]*y", false},
      {"(?:a|b)(?:c|d)", false},
      {"a|b", false},
  };
  for (const auto& [source, taken] : branched) EXPECT_EQ(FixedBranches::compile(source).has_value(), taken) << source;
  EXPECT_EQ(leading_group_sources("(?:a\\)|b)\\s*([^x]+)"), (std::vector<std::string>{"a\\)\\s*([^x]+)", "b\\s*([^x]+)"}));
}

// Which patterns hold a line feed only in one run of white space, begun on the line of a
// character that is not white space: the last match is then found from the end a line at a time.
TEST(FixedPattern, HoldsALineFeedOnlyInOneRunOfWhiteSpace) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"обнаружено:\\s*([^\\r\\n(—]+)", true},
      {"Цель:\\s*dist=([\\d.]+)", true},
      {"ab\\d+", true},                          // no line feed at all
      {"a\\s+b", true},
      {"\\[GYM\\]\\s*Капча #(\\d+):\\s*([WASD])", false},  // two runs: a match may begin lines before
      {"a[^(]+", false},                         // the class takes a line feed and more
      {"a[\\r\\n]b", false},
      {"a\\s*([^x]+)", false},                    // so does the class after the run
      {" a\\s*b", false},                        // begins with white space
      {"é\\s*b", false},                         // begins beyond ASCII and Cyrillic
  };
  for (const auto& [source, one_run] : cases) {
    const auto p = FixedPattern::compile(source);
    ASSERT_TRUE(p.has_value()) << source;
    EXPECT_EQ(p->crosses_lines_in_one_run(), one_run) << source;
  }
  const auto branches = FixedBranches::compile("(?:обнаружено|распознано):\\s*([^\\r\\n(—]+)");
  ASSERT_TRUE(branches.has_value());
  EXPECT_TRUE(branches->crosses_lines_in_one_run());
  const auto two_runs = FixedBranches::compile("(?:a|b)\\s*c\\s*d");
  ASSERT_TRUE(two_runs.has_value());
  EXPECT_FALSE(two_runs->crosses_lines_in_one_run());
}

// What decides that a rule's last match can be looked for from the end: whether a match can
// hold the beginning of another.
// Which simple patterns are found by the literal inside them, and what that literal tells: of
// every place where the engine's match begins, the anchor in that match leads back to exactly
// that place, or says it cannot tell; a place it leads back to holds no match of another anchor.
TEST(FixedPattern, AMatchIsFoundFromTheLiteralInsideIt) {
  struct Anchored {
    std::string source;
    std::string anchor;  // "" when the pattern keeps its first literal
    std::vector<std::string> pieces;
  };
  const std::vector<Anchored> patterns{
      {R"(\[gym\]\s*капча #(\d+):\s*([wasd]))", "капча #",
       {"[gym]", " ", "\t", "\n", "капча #", "7", ":", "w", "m]", "ж", "\xC2\xA0", "\xE2\x80\x83", "\xD9\xA3", "\x0B"}},
      {R"(\[GYM\]\s*Упражнение #(\d+))", "Упражнение #",
       {"[GYM]", "[GYM", " ", "  ", "\r", "Упражнение #", "Упражнение", "#", "5", "ЖЖ", "\xE3\x80\x80", "\xC2\x85", "x"}},
      {R"(\[✓\]\s*Собрано (\d+)/)", "Собрано ", {"[✓]", "✓]", " ", "Собрано", "Собрано ", "4", "/", "\xC2\xA0", "Ё"}},
      {R"(цель:\s*dist=([\d.]+))", "", {}},          // the first literal is the longer one
      {R"(ab \s*cdefgh(\d))", "", {}},               // the first literal ends on white space
      {R"(ab\s*cdefgh(\d))", "cdefgh", {"ab", " ", "cdefgh", "1", "a", "b", "\xC2\xA0"}},
  };
  std::mt19937 rng(23);
  for (const auto& p : patterns) {
    const auto fixed = FixedPattern::compile(p.source);
    ASSERT_TRUE(fixed) << p.source;
    const auto anchor = fixed->anchor();
    ASSERT_EQ(anchor.has_value(), !p.anchor.empty()) << p.source;
    if (!anchor) continue;
    ASSERT_EQ(anchor->literal, p.anchor) << p.source;
    const Pattern engine(p.source, Case::Sensitive);
    Pattern::Scratch scratch;
    for (int round = 0; round < 3000; ++round) {
      std::string text;
      const std::size_t n = 1 + rng() % 10;
      for (std::size_t k = 0; k < n; ++k) text += p.pieces[rng() % p.pieces.size()];
      // Per place of the anchor: where it leads back to (npos: nowhere, -2: cannot tell).
      std::map<std::size_t, std::ptrdiff_t> led;
      for (std::size_t at = text.find(anchor->literal); at != std::string::npos; at = text.find(anchor->literal, at + 1)) {
        std::size_t start = 0;
        const int found = FixedPattern::start_before(*anchor, text, at, start);
        led[at] = found == 1 ? static_cast<std::ptrdiff_t>(start) : found == 0 ? -1 : -2;
        if (found == 1) {
          ASSERT_EQ(text.compare(start, anchor->first.size(), anchor->first), 0) << p.source << " in " << text;
        }
      }
      for (std::size_t s = 0; s < text.size(); ++s) {
        if ((static_cast<unsigned char>(text[s]) & 0xC0) == 0x80) continue;
        Match m;
        bool ok = true;
        if (!engine.match_at(text, s, m, ok, scratch)) continue;
        ASSERT_TRUE(ok);
        const std::size_t at = text.find(anchor->literal, s + anchor->first.size());
        ASSERT_NE(at, std::string::npos) << p.source << " in " << text;
        ASSERT_TRUE(led.count(at)) << p.source << " in " << text;
        if (led[at] != -2) {
          ASSERT_EQ(led[at], static_cast<std::ptrdiff_t>(s)) << p.source << " in '" << text << "' at " << s;
        }
      }
      for (const auto& [at, start] : led) {
        if (start < 0) continue;
        Match m;
        bool ok = true;
        if (engine.match_at(text, static_cast<std::size_t>(start), m, ok, scratch)) {
          ASSERT_EQ(text.find(anchor->literal, static_cast<std::size_t>(start) + anchor->first.size()), at) << p.source << " in " << text;
        }
      }
    }
  }
}

TEST(Pattern, WhatAMatchCanHoldAfterItsStart) {
  const std::vector<std::pair<std::vector<std::string>, bool>> texts{
      {{"abc", "bcd"}, true},       {{"ab", "ba"}, true},           {{"aa"}, true},
      {{"abc", "c"}, true},         {{"abc", "x"}, false},          {{"[▶]", "[■] стоп"}, false},
      {{"вываживаю", "вываживание:"}, false}, {{"перезаброс", "первый заброс"}, false}, {{"abab"}, true},
  };
  for (const auto& [set, inside] : texts) EXPECT_EQ(may_begin_inside(set), inside) << set.front();
  struct Row {
    std::string source;
    char c;
    bool inside;
  };
  const std::vector<Row> rows{
      {R"(\[gym\]\s*капча #(\d+))", '[', false}, {R"(\[gym\]\s*капча #(\d+))", ' ', true},
      {R"(\[gym\]\s*капча #(\d+))", '#', true},  {R"(\[gym\]\s*капча #(\d+))", '7', true},
      {R"(\[gym\]\s*капча #(\d+))", 'g', true},  {R"(\[a\[b)", '[', true},
      {R"(ab(c) (\d+)d)", 'a', false},           {R"(ab(c) (\d+)d)", 'd', true},
      {R"(x[wasd])", 'x', false},                {R"(x[wasd])", 's', true},
  };
  for (const auto& r : rows) {
    const auto fixed = FixedPattern::compile(r.source);
    ASSERT_TRUE(fixed) << r.source;
    EXPECT_EQ(fixed->may_hold_inside(static_cast<unsigned char>(r.c)), r.inside) << r.source << " " << r.c;
  }
}

TEST(Pattern, BranchesOfPlainText) {
  using Texts = std::vector<std::string>;
  const std::vector<std::pair<std::string, Texts>> rows{
      {"a|b", {"a", "b"}},
      {"(?:a|b):", {"a:", "b:"}},
      {"(?:a|b)", {"a", "b"}},
      {R"((?:a\)|b)c)", {"a)c", "bc"}},
      {"(?:обнаружено|распознано):", {"обнаружено:", "распознано:"}},
      {"(?:a|b)*", {}},
      {"(?:a|b)+c", {}},
      {"(?:a|b)c|d", {}},
      {R"((?:a|b)\d)", {}},
      {"(?:a|(b))c", {}},
      {"(?:a|[b])c", {}},
      {"(?:a|b", {}},
      {"a.*b", {}},
      {"a|", {}},
  };
  for (const auto& [source, texts] : rows) EXPECT_EQ(branch_literals(source), texts) << source;
}

// The dot-star literal whose later places on a line a walk never takes a match at: the answer for
// patterns of every shape, and wherever it names one, the engine's own walk over random texts made
// of the pattern's pieces holding to it.
TEST(Pattern, ALiteralOfWhichOnlyTheFirstOnALineBeginsAMatch) {
  const std::vector<std::pair<std::string, std::string>> rows{
      {"все грибы .*жду|гуляю", "все грибы "},
      {"ab.*cd", "ab"},
      {"xyz|ab.*cd|q", "ab"},
      {"ab.*?cd", ""},        // a lazy match ends at the first end, and a later beginning may match again
      {"ab.*c.", ""},         // an end that is not plain text
      {"ab.*cd|xa", ""},      // a branch that stands across the beginning
      {"ab.*cd|ba", ""},
      {"ab.*cd|a", ""},       // a branch that begins where the literal begins
      {"ab.*cd|abx", ""},
      {"ab.*cd|bx", ""},      // a branch that begins inside the literal
      {"aba.*cd", ""},        // a literal that overlaps itself
      {"ab.*cd|ef.*gh", ""},  // two of them
      {"ab.*cd|(x)", ""},
      {"ab.*cd|x+", ""},
      {"(?:ab).*cd", ""},
      {"ab.*c\\nd", ""},    // an end across the line's end
      {"ab", ""},
  };
  std::mt19937 rng(5);
  for (const auto& [source, literal] : rows) {
    ASSERT_EQ(line_first_literal(source), literal) << source;
    if (literal.empty()) continue;
    const Pattern p(source, Case::Sensitive);
    const std::vector<std::string> pieces{literal, "cd", "c", "d", "xyz", "q", "жду", "гуляю", "все грибы ", "x", " ", "\n", "a", "b"};
    for (int round = 0; round < 3000; ++round) {
      std::string text;
      for (std::size_t k = rng() % 16; k > 0; --k) text += pieces[rng() % pieces.size()];
      p.for_each(text, [&](const Match& m) {
        if (text.compare(m.start, literal.size(), literal) != 0) return;
        const std::size_t line = text.rfind('\n', m.start) == std::string::npos ? 0 : text.rfind('\n', m.start) + 1;
        EXPECT_EQ(text.find(literal, line), m.start) << source << " in '" << text << "'";
      });
    }
  }
}

}  // namespace
}  // namespace velmora::overlay
