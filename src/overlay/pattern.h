// Regular expressions as the status card reads bot logs: Perl syntax through PCRE2 in UTF mode with
// Unicode classes, "^" only at the very start, "." anything but a line feed. Each pattern is
// compiled and JIT-compiled once and may then be searched from any number of threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::overlay {

enum class Case { Sensitive, Insensitive };

// One match: byte offsets into the searched text and the first two capture groups.
struct Match {
  std::size_t start = 0;
  std::size_t end = 0;
  std::array<std::string_view, 3> groups{};  // [0] is the whole match; an unset group is empty
};

class Pattern {
 public:
  // A pattern that does not compile is a fault of this program, reported as std::logic_error.
  Pattern(std::string_view source, Case sensitivity);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Every match, left to right, each search resuming where the previous match ended; after an
  // empty match the next one may not be empty at the same place. `text` must be well-formed
  // UTF-8: it is never checked again. A search that runs into the match limit counts as finding
  // nothing, and so ends the walk.
  template <typename Visit>
  void for_each(std::string_view text, Visit&& visit) const {
    Cursor cursor(*this, text);
    Match m;
    while (cursor.next(m)) visit(static_cast<const Match&>(m));
  }

  std::size_t count(std::string_view text) const;
  // The last of the matches that for_each walks; `found` false when there is none.
  bool last(std::string_view text, Match& out) const;
  // Where the pattern's last occurrence at or after `from` begins, counting occurrences that
  // overlap an earlier one (as a plain substring search from the end would), or -1.
  std::ptrdiff_t last_start(std::string_view text, std::size_t from = 0) const;

  // The match that begins exactly at `at` (a character boundary), as the walk would find it there;
  // false when none begins there. `ok` turns false when the engine gave up (the match limit),
  // which ends a walk as for_each's does.
  // `scratch` holds the engine's working data for a run of such calls, on one thread.
  class Scratch {
   public:
    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

   private:
    friend class Pattern;
    void* data_;  // pcre2_match_data
  };
  bool match_at(std::string_view text, std::size_t at, Match& out, bool& ok, Scratch& scratch) const;

  // The source with every character that means something to the engine escaped.
  static std::string literal(std::string_view text);

 private:
  class Cursor {
   public:
    Cursor(const Pattern& pattern, std::string_view text, std::size_t from = 0);
    ~Cursor();
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;
    bool next(Match& m);
    // Restart the walk one character after the start of the last match.
    void overlap_from(const Match& m);

   private:
    bool search(std::size_t from, std::uint32_t options);
    const Pattern& pattern_;
    std::string_view text_;
    void* data_;  // pcre2_match_data, owned by this one search
    std::size_t pos_ = 0;
    std::uint32_t options_ = 0;
    bool done_ = false;
    std::vector<std::size_t> next_anchor_;  // per anchor: its next occurrence, npos when none is left
    void* anchor_data_ = nullptr;           // pcre2_match_data for the anchors' searches
  };

  // Where the next occurrence of anchor `k` at or after `from` begins, or npos.
  std::size_t find_anchor(std::size_t k, std::string_view text, std::size_t from, void* data) const;

  static void* compile(std::string_view source, std::uint32_t options);

  void* code_ = nullptr;           // pcre2_code
  void* anchored_code_ = nullptr;  // the same, anchored, when the pattern has anchors
  void* at_code_ = nullptr;        // the same, anchored, for match_at
  // When every match begins with one of several literal texts (a top-level alternation), the
  // engine's own scan for a start stops at nearly every Cyrillic character, since the branches
  // share their first byte. Each literal is then found by a search of its own and the pattern
  // only tried, anchored, where one of them begins: the same matches, found far faster.
  std::vector<std::unique_ptr<Pattern>> anchors_;
};

// White space as \s takes it within ASCII.
inline bool ascii_space(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20; }

// A pattern simple enough to match without the engine: literal characters, \s* and \s+, \d and
// small classes, alone or repeated, and up to two capturing groups, where each repeat is followed by
// nothing it could also take, so that taking all it can is the engine's answer as well. A class
// lists ASCII characters, \r, \n, \t, \d and characters beyond ASCII as they are; one that begins
// with "^" takes every character it does not list (never with \d), which needs no Unicode tables
// either. A character whose class membership needs those tables (beyond ASCII and the Cyrillic
// block, which holds no digits or white space) leaves the answer to the engine.
// One repeat may be followed by one it shares characters with: \s* or \s+ right before a class
// repeated without end that ends the pattern. Taking all of both is then the engine's first try,
// and the answer wherever the class takes the character after the run of white space; where it
// does not, the engine would give back white space for the class to take, and that is left to it,
// unless the run is no longer than it must be.
class FixedPattern {
 public:
  // Nothing when `source` is not that simple.
  static std::optional<FixedPattern> compile(std::string_view source);

  enum class Result { Match, NoMatch, Unknown };
  // The match that begins at `at`, as the engine's anchored match there would give it. The caller
  // may vouch for the first `proven` bytes of the pattern at `at` (at most proven_by's answer for
  // a literal it knows to be there), which are then not compared again.
  Result match_at(std::string_view text, std::size_t at, Match& out, std::size_t proven = 0) const;
  // Whether the first look at `at` already rules out a match there (false decides nothing): the
  // literal after the first one, past white space where the pattern allows some, and the first
  // character of a class right after it. Inline, since a walk over near-matches asks this at every
  // place and most of them fail here; match_at looks the same way.
  __attribute__((always_inline)) bool fails_at_once(std::string_view text, std::size_t at) const {
    if (!quick_) return false;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    if (quick_first_ > n - at) return true;
    const std::size_t pos = at + quick_first_;
    std::size_t p = pos;
    if (quick_space_) {
      while (p < n && (s[p] == 0x20 || (s[p] >= 0x09 && s[p] <= 0x0D))) ++p;
      // A run that ends on a character only the engine's tables can place is for the full walk.
      if (p < n && s[p] >= 0x80 && s[p] != 0xD0 && s[p] != 0xD1) return false;
      if (p - pos < quick_min_) return true;
    }
    if (quick_size_ > n - p) return true;
    for (std::size_t k = 0; k < quick_words_ * 8; k += 8) {
      // A whole word where the text has one, else the literal's bytes that are left (it fits).
      std::uint64_t word = 0;
      if (n - p - k >= 8) {
        std::memcpy(&word, s + p + k, 8);
        word &= quick_masks_[k / 8];
      } else {
        for (std::size_t j = 0; j < quick_size_ - k; ++j) word |= std::uint64_t{s[p + k + j]} << (8 * j);
      }
      if (word != quick_bytes_[k / 8]) return true;
    }
    // The class right after the literal: only where all of the literal was compared.
    if (!quick_class_ || quick_size_ > 8 * quick_bytes_.size()) return false;
    p += quick_size_;
    if (p == n) return true;
    const unsigned char d = s[p];
    return d < 0x80 && !((quick_class_set_[d >> 6] >> (d & 63)) & 1u);
  }
  // How many of the pattern's first bytes an occurrence of `literal` vouches for: its length when
  // it begins the pattern's first literal, else 0.
  std::size_t proven_by(std::string_view literal) const;
  // Whether the ASCII byte `c` can stand anywhere in a match but at its very start (a byte beyond
  // ASCII always can, as far as this answer goes).
  bool may_hold_inside(unsigned char c) const;
  // Whether a match can hold a line feed only inside one run of white space (\s* or \s+ and
  // nothing else), and begins with a character that is ASCII but not white space, or Cyrillic. A
  // match that holds a line feed then begins on the line of the last character before that line
  // feed that is not white space: everything of it before the run stands on one line.
  bool crosses_lines_in_one_run() const;

  // A literal inside the pattern that tells where a match begins. A pattern that reads its first
  // literal, a run of white space, a second literal and possibly a class: every match holds the
  // second literal (its "anchor") right after the run, with a character of the class after it.
  // The first literal ends on an ASCII character that is not white space, so the match begins
  // the first literal's length before where the run of ASCII white space that ends at the anchor
  // begins, unless the character before that run lies beyond ASCII and the Cyrillic block, where
  // only the engine's tables know whether the run goes on (`start_before`).
  struct Anchor {
    std::string first, literal;
    bool then = false;                    // a class follows, and takes at least one character
    std::array<std::uint64_t, 2> then_set{};  // its ASCII characters
  };
  // Nothing when the pattern is not of that shape or its second literal is not the longer one.
  std::optional<Anchor> anchor() const;
  // Where the one match that may hold the anchor found at `at` begins: 1 with `start` set, 0 when
  // no match holds it, -1 when that cannot be told without the engine.
  static int start_before(const Anchor& anchor, std::string_view text, std::size_t at, std::size_t& start);

 private:
  enum class Kind { Literal, Class, Open, Close };
  struct Element {
    Kind kind = Kind::Literal;
    std::string literal;                 // Literal
    std::array<std::uint64_t, 2> set{};  // Class: the ASCII characters it takes
    bool space = false;                  // Class: \s, which ends at nothing but ASCII and Cyrillic
    bool digits = false;                 // Class: \d, the same
    bool negated = false;                // Class: takes the characters beyond ASCII not in `wide`
    std::vector<std::string> wide;       // Class: the characters beyond ASCII it lists, in UTF-8
    std::array<std::uint64_t, 2> wide_leads{};  // Class: their first bytes, less 0x80
    // Class without \s and \d: per first byte of a character, how many bytes it takes of the
    // text (0 where it refuses the character, kCompare where a listed character begins alike).
    std::array<std::uint8_t, 256> steps{};
    std::size_t min = 1, max = 1;        // Class: how many
    std::size_t group = 0;               // Open, Close
  };
  static constexpr std::uint8_t kCompare = 0x80;
  bool takes(const Element& e, unsigned char c) const;
  // Whether the class takes the character beyond ASCII of `length` bytes at `c`, as far as it lists
  // characters (white space and digits aside).
  static bool takes_wide(const Element& e, const char* c, std::size_t length);
  std::vector<Element> elements_;
  // The run of white space that may give characters back to the class repeat that ends the
  // pattern, and that class, by their places in elements_; 0 when there is no such pair.
  std::size_t run_ = 0, run_end_ = 0;
  // Most places where the first literal stands fail at the literal after it (past white space,
  // where the pattern allows some) or at the first character of the class after that: both are
  // looked at before the walk over the elements.
  bool quick_ = false;
  bool quick_space_ = false;   // a run of white space between the two literals
  std::size_t quick_min_ = 0;  // at least this much of it
  // As fails_at_once reads them without reaching into the elements: the first literal's length,
  // the second literal's bytes (its first 32), and the ASCII characters that the class right after
  // it takes, when there is one that needs a character.
  std::size_t quick_first_ = 0;
  std::size_t quick_size_ = 0;
  std::array<std::uint64_t, 4> quick_bytes_{}, quick_masks_{};
  std::size_t quick_words_ = 0;  // of quick_bytes_ in use
  bool quick_class_ = false;
  std::array<std::uint64_t, 2> quick_class_set_{};
};

// A pattern that is a leading group of plain branches followed by a simple rest (see
// leading_group_sources): a simple pattern per branch, tried in the engine's order.
class FixedBranches {
 public:
  // Nothing when `source` is not of that shape or a branch with the rest is not simple.
  static std::optional<FixedBranches> compile(std::string_view source);

  // The branches' literals, as leading_literals gives them for `source`.
  const std::vector<std::string>& literals() const { return literals_; }
  // The match that begins at `at`, as the engine's anchored match there would give it, where
  // `present` names (bit j for literals()[j]) exactly the literals that stand at `at`, which are
  // then not compared again: the first branch in order that matches, and Unknown as soon as one
  // before any match cannot tell. `out` is written only with a match.
  FixedPattern::Result match_at(std::string_view text, std::size_t at, unsigned present, Match& out) const {
    for (; present; present &= present - 1) {
      const auto j = static_cast<std::size_t>(__builtin_ctz(present));
      const FixedPattern::Result r = branches_[j].match_at(text, at, out, literals_[j].size());
      if (r != FixedPattern::Result::NoMatch) return r;
    }
    return FixedPattern::Result::NoMatch;
  }
  // FixedPattern::crosses_lines_in_one_run, of every branch.
  bool crosses_lines_in_one_run() const {
    for (const FixedPattern& b : branches_)
      if (!b.crosses_lines_in_one_run()) return false;
    return true;
  }

 private:
  std::vector<std::string> literals_;
  std::vector<FixedPattern> branches_;
};

// The literal texts one of which every match of `source` begins with, when its top level is an
// alternation of branches that each begin with a literal (a leading non-capturing group of such
// branches counts as well); empty when any branch may begin otherwise.
std::vector<std::string> leading_literals(std::string_view source);

// The literal texts L of the top-level branches of `source` that read L, then ".*" or ".*?", then
// a rest whose matching does not look at what comes before it. Where such a branch fails at one
// occurrence of L, it fails at every later one up to the next line feed: the dot runs to the end
// of the line either way, over fewer places.
std::vector<std::string> dot_star_literals(std::string_view source);

// For each of dot_star_literals' branches in turn: the text R when the branch reads L, ".*" (greedy)
// and then nothing but the literal characters of R, which holds no line feed; else "". Such a branch
// matches at an occurrence of L exactly when R occurs later on its line, and its match ends with
// the last such R: no engine is needed to find it.
std::vector<std::string> dot_star_tails(std::string_view source);

// The literal L of the one top-level branch of `source` that reads L, ".*" (greedy) and a plain
// text R, neither of them holding a line feed, when every other branch is plain text that can
// neither begin where an L begins nor stand across the start of one; else "". A walk over the
// matches of such a pattern takes nothing at an L after the first one on its line: a match from
// the first runs to the line's last R, past every later L that could match, or there is no R
// after any of them; and no match that begins before the first ends after it.
std::string line_first_literal(std::string_view source);

// The text `source` stands for when it is nothing but literal characters (escaped ones included).
std::optional<std::string> whole_literal(std::string_view source);

// The texts of the top-level branches of `source`, in order, when every one of them is nothing but
// literal characters; else empty. A pattern that is one group of such branches, not repeated,
// followed by literal characters, reads as the branches each followed by them (the engine tries
// them in the same order).
std::vector<std::string> branch_literals(std::string_view source);

// When `source` is one non-capturing group of plain branches, not repeated, followed by a rest:
// each branch followed by that rest, in order, as a pattern of its own. The engine tries the
// branches in that order, and the first that matches with the rest is its match; the group
// captures nothing, so every one of them numbers its groups as `source` does. Else empty.
std::vector<std::string> leading_group_sources(std::string_view source);

// Whether an occurrence of one of `texts` can begin after the start of an occurrence of one of
// them (itself included) and before its end.
bool may_begin_inside(const std::vector<std::string>& texts);

}  // namespace velmora::overlay
