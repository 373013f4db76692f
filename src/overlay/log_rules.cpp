#include "overlay/log_rules.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/kept_buffers.h"
#include "overlay/literal_scan.h"
#include "overlay/pattern.h"

namespace velmora::overlay {
namespace {

// ---- What the bots write, as the card understands it ------------------------------------------

struct RuleText {
  std::string_view pattern;
  std::string_view label;  // {1} and {2} stand for the first and second group, unchanged
  bool strip = false;      // white space is taken off both ends of the captured text
};

struct ModeRuleTexts {
  std::string_view mode;
  std::vector<RuleText> rules;
};

const std::vector<ModeRuleTexts>& rule_texts() {
  static const std::vector<ModeRuleTexts> table{
      {"mushroom",
       {{"Гриб собран", "Гриб собран — ищу следующий"},
        {R"(Цель:\s*dist=([\d.]+))", "Идёт к грибу • {1} м"},
        {"Все грибы .*жду|гуляю", "Ждёт свободный гриб"},
        {"перехватил другой игрок", "Цель занята — ищет другую"}}},
      {"rock",
       {{"Камень собран", "Камень добыт — ищу следующий"},
        {R"(Цель:\s*dist=([\d.]+))", "Идёт к камню • {1} м"},
        {"Все камни .*жду|гуляю", "Ждёт свободный камень"},
        {"перехватил другой игрок", "Цель занята — ищет другую"}}},
      {"lumber",
       {{"Дерево срублено", "Дерево срублено — ищет следующее"},
        {"Очистка ствола", "Собирает ветки"},
        {"Сбор завершён", "Ветки собраны"},
        {R"(Цель:\s*dist=([\d.]+))", "Идёт к дереву • {1} м"}}},
      {"farm",
       {{R"(\[✓\]\s*Собрано\s+(\d+)/(\d+))", "Урожай собран • {1}/{2}"},
        {"Идём собирать|Игрок рядом - собираем", "Собирает урожай"},
        {R"(Поливаем \(попытка)", "Поливает саженец"},
        {"Идём поливать|Игрок рядом - поливаем", "Идёт поливать саженец"},
        {R"(начальн\w* посадк|посадка)", "Высаживает саженцы"}}},
      {"fishing",
       {{"🐟.*?(?:#|рыба #)(\\d+)", "Рыба #{1} поймана"},
        {"вываживаю|вываживание:", "Вываживает рыбу"},
        {"поклёвка!", "Поклёвка — подсекает"},
        {"перезаброс|первый заброс", "Ждёт поклёвку"},
        {"смена наживки", "Меняет наживку"}}},
      {"hunter",
       {{R"(Зон не осталось.*ударов\s+(\d+))", "Мини-игра пройдена • ударов {1}"},
        {"бьём Пробел", "Проходит мини-игру охоты"}}},
      {"build",
       {{"(?:обнаружено|Распознано):\\s*([^\\r\\n(—]+)", "Решает: {1}", true},
        {"Мини-игру .* не вижу", "Ожидает мини-игру"}}},
      {"electric",
       {{"(?:обнаружено|Распознано):\\s*([^\\r\\n(—]+)", "Решает: {1}", true},
        {"Мини-игру .* не вижу", "Ожидает мини-игру"}}},
      {"afk",
       {{R"(\[(\d\d:\d\d:\d\d)\]\s*#(\d+))", "Анти-AFK нажатий: {2}"},
        {">>> ВКЛ", "Анти-AFK защищает персонажа"}}},
      {"clicker",
       {{R"(\[CLICKER\]\s*Действий:\s*(\d+))", "Выполняет действия • {1}"},
        {"Кликер работает", "Кликер выполняет выбранное действие"}}},
      {"gym",
       {{R"(\[GYM\]\s*Капча #(\d+):\s*([WASD]))", "Решена капча #{1} • {2}"},
        {R"(\[GYM\]\s*Упражнение #(\d+))", "Начато упражнение #{1}"},
        {"следит за упражнением", "Ждёт подсказку E у тренажёра"}}},
      // Matches once, at the start of any text, the empty one included.
      {"gather", {{"^", "Подсвечивает ближайшие ресурсы"}}},
  };
  return table;
}

enum class CounterKind { Occurrences, LastNumber };

struct CounterText {
  std::string_view mode;
  CounterKind kind;
  std::string_view pattern;
  Case sensitivity;
  std::string_view prefix;
};

// Counters match case-sensitively, except for the mini-game modes. gym has two and is built apart.
constexpr std::array<CounterText, 8> kCounterTexts{{
    {"mushroom", CounterKind::Occurrences, "Гриб собран", Case::Sensitive, "Собрано: "},
    {"rock", CounterKind::Occurrences, "Камень собран", Case::Sensitive, "Добыто: "},
    {"lumber", CounterKind::Occurrences, "Дерево срублено", Case::Sensitive, "Деревьев: "},
    {"farm", CounterKind::LastNumber, R"(\[✓\]\s*Собрано\s+(\d+)/)", Case::Sensitive, "Урожай: "},
    // Any "#" followed by digits counts, not only in catch lines.
    {"fishing", CounterKind::LastNumber, R"((?:#|рыба #)(\d+))", Case::Sensitive, "Поймано: "},
    {"build", CounterKind::Occurrences, "(?:обнаружено|Распознано):", Case::Insensitive, "Решено: "},
    {"electric", CounterKind::Occurrences, "(?:обнаружено|Распознано):", Case::Insensitive, "Решено: "},
    {"clicker", CounterKind::LastNumber, R"(\[CLICKER\]\s*Действий:\s*(\d+))", Case::Sensitive, "Действий: "},
}};

constexpr std::string_view kGymExercise = R"(\[GYM\]\s*Упражнение #(\d+))";
constexpr std::string_view kGymCaptcha = R"(\[GYM\]\s*Капча #(\d+))";

// ---- The same, compiled once -------------------------------------------------------------------

// Looks at `all` a block at a time from its end: `found(begin, end)` is asked for the blocks
// [begin, end) in turn, each beginning and ending on a character, until it says yes.
template <typename Found>
void from_the_end(std::string_view all, Found&& found) {
  constexpr std::size_t kBlock = 16384;
  for (std::size_t end = all.size();;) {
    std::size_t begin = end > kBlock ? end - kBlock : 0;
    while (begin > 0 && (static_cast<unsigned char>(all[begin]) & 0xC0) == 0x80) --begin;
    if (found(begin, end) || begin == 0) return;
    end = begin;
  }
}

// The text an occurrence of `length` bytes that begins before `end` can reach, cut on a character.
std::string_view reach(std::string_view all, std::size_t end, std::size_t length) {
  std::size_t to = std::min(all.size(), end + length - 1);
  while (to < all.size() && (static_cast<unsigned char>(all[to]) & 0xC0) == 0x80) ++to;
  return all.substr(0, to);
}

// Whether two occurrences of `text` can overlap: some proper prefix of it is also its suffix.
bool overlaps_itself(std::string_view text) {
  for (std::size_t k = 1; k < text.size(); ++k)
    if (text.substr(0, k) == text.substr(text.size() - k)) return true;
  return false;
}

// The most start literals and dot-star branches a pattern's walk over the literal lists keeps
// apart; the rules have at most three and two.
constexpr std::size_t kMaxStarts = 8;
constexpr std::size_t kMaxDotStars = 4;

// A pattern as the rules search it. One that ignores case and holds letters is also kept folded,
// for the folded copy of the text; one without letters is searched case-sensitively as it is.
class RulePattern {
 public:
  RulePattern(std::string_view source, Case sensitivity) {
    if (sensitivity == Case::Sensitive || !has_letters(source)) {
      plain_ = std::make_unique<Pattern>(source, Case::Sensitive);
    } else {
      caseless_ = std::make_unique<Pattern>(source, Case::Insensitive);
      folded_ = std::make_unique<Pattern>(fold_pattern(source), Case::Sensitive);
    }
    // A plain text whose occurrences cannot overlap: the walk visits every one of them, so its last
    // match is the last occurrence, which a search from the end finds at once.
    const std::string searched = plain_ ? std::string(source) : fold_pattern(source);
    const auto text = whole_literal(searched);
    if (text && !overlaps_itself(*text)) literal_length_ = text->size();
    starts_ = leading_literals(searched);
    dot_stars_ = dot_star_literals(searched);
    dot_tails_ = dot_star_tails(searched);
    fixed_ = FixedPattern::compile(searched);
    // More literals than the walk over their lists keeps apart: the engine walks instead.
    if (starts_.size() > kMaxStarts) starts_.clear();
    // A leading group of plain branches before a simple rest: a simple pattern per branch, each
    // tried where its start literal (which it begins with, in the same place) stands.
    if (!fixed_) fixed_branches_ = FixedBranches::compile(searched);
    if (fixed_branches_ && fixed_branches_->literals() != starts_) fixed_branches_.reset();
    // The walk takes nothing at the dot-star literal's later places on a line (see
    // line_first_literal), so the scan need not report them; a text that holds the literal on one
    // long line thousands of times then costs the scan one hit per line.
    if (!fixed_ && dot_stars_.size() == 1) {
      const std::string first = line_first_literal(searched);
      for (std::size_t j = 0; j < starts_.size() && !first.empty(); ++j)
        if (starts_[j] == first) line_first_ = j;
    }
    for (std::size_t k = 0; k < dot_stars_.size() && k < kMaxDotStars; ++k)
      for (std::size_t j = 0; j < starts_.size(); ++j)
        if (starts_[j] == dot_stars_[k]) dot_star_starts_[k] |= 1u << j;
    // Each branch begins with the start literal in the same place, whose list proves it.
    branches_ = branch_literals(searched);
    bool begin_alike = branches_.size() == starts_.size();
    for (std::size_t j = 0; j < branches_.size() && begin_alike; ++j)
      begin_alike = branches_[j].compare(0, starts_[j].size(), starts_[j]) == 0;
    if (!begin_alike) branches_.clear();
    // The list of the one start literal proves that many bytes of the simple pattern's first one.
    if (fixed_ && starts_.size() == 1) fixed_proven_ = fixed_->proven_by(starts_[0]);
    // A match found by a literal inside it, where the one before it tells too little: only
    // where the walk over the first literal's places would give the same answers, as it does when
    // every place of the first literal that a match begins at is found from its anchor.
    if (fixed_ && starts_.size() == 1 && fixed_proven_ == starts_[0].size()) anchor_ = fixed_->anchor();
    // Matches that no start literal can begin inside: the walk then visits a match at every place
    // where one begins, and the last of them is the last place that holds one.
    if (!branches_.empty()) {
      disjoint_ = !may_begin_inside(branches_);
    } else if (fixed_ && starts_.size() == 1) {
      const auto first = static_cast<unsigned char>(starts_[0][0]);
      disjoint_ = first < 0x80 && !fixed_->may_hold_inside(first);
    }
    // Matches that may hold a start literal, but a line feed only in one run of white space: the
    // walk is found again from the end a line at a time (see last_by_lines).
    line_sync_ = !disjoint_ && dot_stars_.empty() && branches_.empty() &&
                 (fixed_ ? starts_.size() == 1 && fixed_->crosses_lines_in_one_run()
                         : fixed_branches_ && fixed_branches_->crosses_lines_in_one_run());
  }

  // The literals every match begins with, as the pattern searches for them: in the text itself
  // when case matters, else in the folded copy. Empty when a match may begin otherwise.
  const std::vector<std::string>& starts() const { return starts_; }
  bool folded() const { return !plain_; }
  // The start literal of which the walk needs only the first place on each line, or npos.
  std::size_t line_first_start() const { return line_first_; }
  // The literal, inside every match, that the places of a match are found by instead of starts(),
  // or nullptr.
  const FixedPattern::Anchor* anchor() const { return anchor_ ? &*anchor_ : nullptr; }
  // The places where a match may begin, from `anchors`: each is a place of anchor()'s
  // literal in the searched text with a character the class after it may take, ascending; `out`
  // receives the places of the first literal that a run of white space joins to one of them,
  // ascending as well. False when one of them cannot be told without the engine.
  bool anchored_starts(const PreparedText& text, const std::vector<std::uint32_t>& anchors, std::vector<std::uint32_t>& out) const {
    const std::string_view searched = plain_ ? std::string_view(text.text) : std::string_view(text.folded);
    out.clear();
    for (const std::uint32_t at : anchors) {
      std::size_t start = 0;
      const int found = FixedPattern::start_before(*anchor_, searched, at, start);
      if (found < 0) return false;
      if (found == 1) out.push_back(static_cast<std::uint32_t>(start));
    }
    return true;
  }
  // Every place of the first literal in the searched text, for the walk over them where the
  // anchor's places cannot tell.
  void first_literal_starts(const PreparedText& text, std::vector<std::uint32_t>& out) const {
    const std::string_view searched = plain_ ? std::string_view(text.text) : std::string_view(text.folded);
    const std::string& first = anchor_->first;
    out.clear();
    for (std::size_t k = searched.find(first); k != std::string_view::npos; k = searched.find(first, k + 1))
      out.push_back(static_cast<std::uint32_t>(k));
  }
  // Per dot-star literal, the plain text its branch ends with, or "" (see dot_star_tails).
  const std::vector<std::string>& dot_tails() const { return dot_tails_; }
  // Whether `starts` may be used for this text: a caseless pattern on a text that folding does not
  // cover searches the text itself with the engine's own folding instead.
  bool scannable(const PreparedText& text) const { return !starts_.empty() && (plain_ || text.foldable); }

  // The walk of for_each, trying only the places where one of `starts` begins: `at[j]` holds every
  // start of starts()[j] in the searched text and nothing else, ascending. A match can begin
  // nowhere else, and a place is known to hold the literals whose lists name it, without looking.
  // `tails[k]`, when set, holds every start of dot_tails()[k] in the searched text, ascending.
  // Each match is made in `*into` when given, which is written with nothing but the matches
  // visited, so that it holds the last of them when the walk ends. The walk may be asked to begin
  // at `from`, as if nothing before it matched, and to end before a place at or after `to`.
  template <typename Visit>
  void for_each_at(const PreparedText& text, std::span<const std::vector<std::uint32_t>* const> at,
                   std::span<const std::vector<std::uint32_t>* const> tails, Visit&& visit, Match* into = nullptr,
                   std::uint32_t from = 0, std::uint32_t to = UINT32_MAX) const {
    const std::string_view searched = plain_ ? std::string_view(text.text) : std::string_view(text.folded);
    const std::size_t lists = std::min(at.size(), kMaxStarts);
    std::size_t pos = from;
    Match own;
    Match& m = into ? *into : own;
    std::optional<Pattern::Scratch> scratch;
    // Per list, the first place not yet taken.
    std::array<std::size_t, kMaxStarts> next{};
    if (from > 0)
      for (std::size_t j = 0; j < lists; ++j)
        next[j] = static_cast<std::size_t>(std::lower_bound(at[j]->begin(), at[j]->end(), from) - at[j]->begin());
    // Per dot-star literal: up to where its occurrences cannot match (see dot_star_literals), and
    // the end of the line the last one looked at lay on.
    std::array<std::size_t, kMaxDotStars> dead{}, line_end{};
    // One place: false when the walk ends there. Kept inline in both walks below: called, it reached
    // everything it uses through its frame, which cost more than the check of a near-match itself.
    const auto step = [&](const std::uint32_t start, const unsigned present) __attribute__((always_inline)) -> bool {
      std::ptrdiff_t dot_star = -1;
      for (std::size_t k = 0; k < dot_stars_.size() && k < kMaxDotStars; ++k)
        if (present & dot_star_starts_[k]) {
          dot_star = static_cast<std::ptrdiff_t>(k);
          break;
        }
      if (dot_star >= 0) {
        const auto k = static_cast<std::size_t>(dot_star);
        // Only when no other branch could begin here: its literal is the one found.
        const bool alone = (present & ~dot_star_starts_[k]) == 0;
        if (alone && start < dead[k]) {
          // Every later occurrence of this literal alone before the line's end fails as well: when
          // no other literal begins before it, the lists of this one skip there at once, whatever
          // number of them the line holds.
          bool others_later = present == dot_star_starts_[k];
          for (std::size_t j = 0; j < lists && others_later; ++j)
            others_later = (present >> j & 1u) || next[j] == at[j]->size() || (*at[j])[next[j]] >= dead[k];
          if (others_later)
            for (unsigned bits = present; bits; bits &= bits - 1) {
              const auto j = static_cast<std::size_t>(__builtin_ctz(bits));
              const std::vector<std::uint32_t>& list = *at[j];
              next[j] = static_cast<std::size_t>(
                  std::lower_bound(list.begin() + static_cast<std::ptrdiff_t>(next[j]), list.end(), static_cast<std::uint32_t>(dead[k])) -
                  list.begin());
            }
          return true;
        }
        if (alone && k < tails.size() && tails[k]) {
          // L.*R with R plain: the match runs to the last R on the line, if there is one after L.
          // The line is searched for its end once, whatever number of L it holds.
          if (line_end[k] <= start) {
            const std::size_t eol = searched.find('\n', start);
            line_end[k] = eol == std::string_view::npos ? searched.size() : eol;
          }
          const std::size_t after = start + dot_stars_[k].size();
          const auto& r = *tails[k];
          const auto past = std::lower_bound(r.begin(), r.end(), static_cast<std::uint32_t>(line_end[k]));
          if (past == r.begin() || *(past - 1) < after) {
            dead[k] = line_end[k];
            return true;
          }
          m = Match{};
          m.start = start;
          m.end = *(past - 1) + dot_tails_[k].size();
          m.groups[0] = std::string_view(text.text).substr(m.start, m.end - m.start);
          pos = m.end;
          visit(static_cast<const Match&>(m));
          return true;
        }
      }
      if (!branches_.empty()) {
        // Plain texts need no engine: the first branch whose text stands here is the match.
        const std::string* branch = first_branch_at(searched, start, present);
        if (!branch) return true;
        m = Match{};
        m.start = start;
        m.end = start + branch->size();
        m.groups[0] = std::string_view(text.text).substr(m.start, branch->size());
        pos = m.end;
        visit(static_cast<const Match&>(m));
        return true;
      }
      // A simple pattern is matched here; the engine only judges what needs its tables. Its first
      // literal, where the list proved it, is not compared again; most near-matches fail at the
      // first look, without a call.
      if (fixed_ && fixed_->fails_at_once(searched, start)) return true;
      const FixedPattern::Result fixed = fixed_ ? fixed_->match_at(searched, start, m, (present & 1u) ? fixed_proven_ : 0)
                                         : fixed_branches_ ? fixed_branches_->match_at(searched, start, present, m)
                                                           : FixedPattern::Result::Unknown;
      if (fixed == FixedPattern::Result::NoMatch) return true;
      bool ok = true;
      if (fixed == FixedPattern::Result::Unknown) {
        if (!scratch) scratch.emplace();
        if (!(plain_ ? *plain_ : *folded_).match_at(searched, start, m, ok, *scratch)) {
          if (!ok) return false;
          if (dot_star >= 0) {
            const std::size_t eol = searched.find('\n', start);
            dead[static_cast<std::size_t>(dot_star)] = eol == std::string_view::npos ? searched.size() : eol;
          }
          return true;
        }
      }
      if (!plain_)
        for (auto& g : m.groups)
          if (g.data()) g = std::string_view(text.text).substr(static_cast<std::size_t>(g.data() - text.folded.data()), g.size());
      // Every match holds one of the literals, so none is empty.
      pos = m.end;
      visit(static_cast<const Match&>(m));
      return true;
    };
    if (lists == 1) {
      // One literal: its list is the walk, and every place in it holds the literal.
      const std::vector<std::uint32_t>& list = *at[0];
      while (next[0] < list.size()) {
        const std::uint32_t start = list[next[0]++];
        if (start >= to) return;
        if (start >= pos && !step(start, 1u)) return;
      }
      return;
    }
    for (;;) {
      // The nearest place at or after pos, and which of the literals begin there.
      std::uint32_t start = UINT32_MAX;
      unsigned present = 0;
      for (std::size_t j = 0; j < lists; ++j) {
        const std::vector<std::uint32_t>& list = *at[j];
        std::size_t& i = next[j];
        while (i < list.size() && list[i] < pos) ++i;
        if (i == list.size()) continue;
        if (list[i] < start) {
          start = list[i];
          present = 1u << j;
        } else if (list[i] == start) {
          present |= 1u << j;
        }
      }
      if (present == 0 || start >= to) return;
      for (unsigned bits = present; bits; bits &= bits - 1) ++next[static_cast<std::size_t>(__builtin_ctz(bits))];
      if (!step(start, present)) return;
    }
  }

  // The last match of for_each_at's walk over the same lists, found from the end where no match
  // can hide a place after it: 1 with `out` set, 0 when there is none, -1 when the walk must
  // decide (the pattern is not of that kind, or the engine gave up at a place).
  int last_at(const PreparedText& text, std::span<const std::vector<std::uint32_t>* const> at, Match& out) const {
    if (at.empty() || at.size() > kMaxStarts) return -1;
    if (!disjoint_) return line_sync_ ? last_by_lines(text, at, out) : -1;
    const std::string_view searched = plain_ ? std::string_view(text.text) : std::string_view(text.folded);
    if (!branches_.empty()) {
      // The places of all the lists from the last one down, each with the literals that begin there.
      std::array<std::size_t, kMaxStarts> left{};
      for (std::size_t j = 0; j < at.size(); ++j) left[j] = at[j]->size();
      for (;;) {
        std::uint32_t start = 0;
        unsigned present = 0;
        for (std::size_t j = 0; j < at.size(); ++j) {
          if (left[j] == 0) continue;
          const std::uint32_t place = (*at[j])[left[j] - 1];
          if (present == 0 || place > start) {
            start = place;
            present = 1u << j;
          } else if (place == start) {
            present |= 1u << j;
          }
        }
        if (present == 0) return 0;
        for (unsigned bits = present; bits; bits &= bits - 1) --left[static_cast<std::size_t>(__builtin_ctz(bits))];
        const std::string* branch = first_branch_at(searched, start, present);
        if (!branch) continue;
        out = Match{};
        out.start = start;
        out.end = start + branch->size();
        out.groups[0] = std::string_view(text.text).substr(out.start, branch->size());
        return 1;
      }
    }
    std::optional<Pattern::Scratch> scratch;
    const std::vector<std::uint32_t>& list = *at[0];
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      if (fixed_->fails_at_once(searched, *it)) continue;
      Match m;
      const FixedPattern::Result fixed = fixed_->match_at(searched, *it, m, fixed_proven_);
      if (fixed == FixedPattern::Result::NoMatch) continue;
      if (fixed == FixedPattern::Result::Unknown) {
        if (!scratch) scratch.emplace();
        bool ok = true;
        if (!(plain_ ? *plain_ : *folded_).match_at(searched, *it, m, ok, *scratch)) {
          if (!ok) return -1;
          continue;
        }
      }
      if (!plain_)
        for (auto& g : m.groups)
          if (g.data()) g = std::string_view(text.text).substr(static_cast<std::size_t>(g.data() - text.folded.data()), g.size());
      out = m;
      return 1;
    }
    return 0;
  }

  // Calls `visit` with each match, its groups pointing into `text.text`.
  template <typename Visit>
  void for_each(const PreparedText& text, Matching matching, Visit&& visit) const {
    if (plain_) return plain_->for_each(text.text, visit);
    if (matching == Matching::Caseless || !text.foldable) return caseless_->for_each(text.text, visit);
    // Same offsets in both copies: what the folded search captured is read from the text itself.
    folded_->for_each(text.folded, [&](const Match& m) {
      Match in_text = m;
      for (auto& g : in_text.groups)
        if (g.data()) g = std::string_view(text.text).substr(static_cast<std::size_t>(g.data() - text.folded.data()), g.size());
      visit(static_cast<const Match&>(in_text));
    });
  }

  bool last(const PreparedText& text, Matching matching, Match& out) const {
    if (literal_length_ && (plain_ || (matching == Matching::Folded && text.foldable))) {
      // Both copies have their characters at the same offsets.
      const Pattern& pattern = plain_ ? *plain_ : *folded_;
      const std::string_view searched = plain_ ? text.text : text.folded;
      std::ptrdiff_t at = -1;
      from_the_end(searched, [&](std::size_t begin, std::size_t end) {
        at = pattern.last_start(reach(searched, end, literal_length_), begin);
        return at >= 0;
      });
      if (at < 0) return false;
      out = Match{};
      out.start = static_cast<std::size_t>(at);
      out.end = out.start + literal_length_;
      out.groups[0] = std::string_view(text.text).substr(out.start, literal_length_);
      return true;
    }
    bool found = false;
    for_each(text, matching, [&](const Match& m) {
      out = m;
      found = true;
    });
    return found;
  }

  std::size_t count(const PreparedText& text, Matching matching) const {
    std::size_t n = 0;
    for_each(text, matching, [&](const Match&) { ++n; });
    return n;
  }

 private:
  // Whether case can matter: an ASCII letter outside an escape, or anything beyond ASCII.
  static bool has_letters(std::string_view source) {
    for (std::size_t i = 0; i < source.size(); ++i) {
      const auto c = static_cast<unsigned char>(source[i]);
      if (c == '\\') {
        ++i;
        continue;
      }
      if (c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    }
    return false;
  }

  std::unique_ptr<Pattern> plain_, caseless_, folded_;
  std::size_t literal_length_ = 0;  // of a plain text that cannot overlap itself, else 0
  std::vector<std::string> starts_;
  std::vector<std::string> dot_stars_;
  std::vector<std::string> dot_tails_;
  std::optional<FixedPattern> fixed_;
  // Where there is no fixed_: a leading group of plain branches with a simple rest, one simple
  // pattern per start literal.
  std::optional<FixedBranches> fixed_branches_;
  // Per dot-star literal, the start literals that are the same text (as bits of their places in
  // starts_).
  std::array<unsigned, kMaxDotStars> dot_star_starts_{};
  std::vector<std::string> branches_;  // the texts of a pattern of plain branches (see branch_literals)
  std::size_t fixed_proven_ = 0;
  bool disjoint_ = false;
  bool line_sync_ = false;
  std::optional<FixedPattern::Anchor> anchor_;
  std::size_t line_first_ = std::string::npos;

  // The match the walk makes at `start` where it tries that place, `present` naming the start
  // literals there: 1 with `m` set (in the searched text), 0 when there is none, -1 when the engine
  // gave up. For a pattern with a simple form only.
  int match_here(std::string_view searched, std::uint32_t start, unsigned present, Match& m,
                 std::optional<Pattern::Scratch>& scratch) const {
    if (fixed_ && fixed_->fails_at_once(searched, start)) return 0;
    const FixedPattern::Result fixed = fixed_ ? fixed_->match_at(searched, start, m, (present & 1u) ? fixed_proven_ : 0)
                                              : fixed_branches_->match_at(searched, start, present, m);
    if (fixed != FixedPattern::Result::Unknown) return fixed == FixedPattern::Result::Match ? 1 : 0;
    if (!scratch) scratch.emplace();
    bool ok = true;
    if ((plain_ ? *plain_ : *folded_).match_at(searched, start, m, ok, *scratch)) return 1;
    return ok ? 0 : -1;
  }

  // Whether a match the walk may make holds the line feed at `x`: 1 (with `before` moved to where
  // the line of such a match begins, or to the character that could not be told), 0 when none
  // does, -1 when the engine gave up. Only such a match's run of white space holds line feeds, so
  // it begins on the line of the last character before `x` that is not white space, at or before
  // it; each place there is tried as the walk would try it, whether or not the walk gets there.
  int holds_line_feed(std::string_view searched, std::span<const std::vector<std::uint32_t>* const> at, std::size_t x,
                      std::size_t& before, std::optional<Pattern::Scratch>& scratch) const {
    const auto* s = reinterpret_cast<const unsigned char*>(searched.data());
    std::size_t b = x;
    while (b > 0 && ascii_space(s[b - 1])) --b;
    if (b == 0) return 0;
    std::size_t q = b - 1;
    if (s[q] >= 0x80) {
      // A Cyrillic letter is no white space; of other characters only the engine's tables know.
      if (s[q] > 0xBF || q == 0 || (s[q - 1] != 0xD0 && s[q - 1] != 0xD1)) {
        before = q;
        return 1;
      }
      --q;
    }
    const std::size_t eol = q > 0 ? searched.rfind('\n', q - 1) : std::string_view::npos;
    const std::size_t line = eol == std::string_view::npos ? 0 : eol + 1;
    std::array<std::size_t, kMaxStarts> next{};
    for (std::size_t j = 0; j < at.size(); ++j)
      next[j] = static_cast<std::size_t>(std::lower_bound(at[j]->begin(), at[j]->end(), static_cast<std::uint32_t>(line)) - at[j]->begin());
    for (;;) {
      std::uint32_t start = UINT32_MAX;
      unsigned present = 0;
      for (std::size_t j = 0; j < at.size(); ++j) {
        if (next[j] == at[j]->size()) continue;
        const std::uint32_t place = (*at[j])[next[j]];
        if (place < start) {
          start = place;
          present = 1u << j;
        } else if (place == start) {
          present |= 1u << j;
        }
      }
      if (present == 0 || start > q) return 0;
      for (unsigned bits = present; bits; bits &= bits - 1) ++next[static_cast<std::size_t>(__builtin_ctz(bits))];
      Match m;
      const int found = match_here(searched, start, present, m, scratch);
      if (found < 0) return -1;
      if (found == 1 && m.end > x) {
        before = line;
        return 1;
      }
    }
  }

  // last_at for matches that may hold a start literal (see line_sync_). A line feed that no match
  // holds is one the walk passes outside any match, so from the line after it the walk is the same
  // whatever came before: the walk is made from such a line feed to the end, then from the one
  // before it, and so on, and the first of those walks that matches anything holds the last match.
  int last_by_lines(const PreparedText& text, std::span<const std::vector<std::uint32_t>* const> at, Match& out) const {
    const std::string_view searched = plain_ ? std::string_view(text.text) : std::string_view(text.folded);
    std::optional<Pattern::Scratch> scratch;
    std::size_t to = searched.size();  // the walks made so far began there and found nothing
    for (;;) {
      // The last place before `to`, and the nearest line feed before it that no match holds.
      std::size_t last = 0;
      bool any = false;
      for (const auto* list : at) {
        const auto it = std::lower_bound(list->begin(), list->end(), static_cast<std::uint32_t>(to));
        if (it != list->begin()) {
          last = any ? std::max<std::size_t>(last, *(it - 1)) : *(it - 1);
          any = true;
        }
      }
      if (!any) return 0;
      std::size_t before = last, from = 0;
      for (;;) {
        const std::size_t x = before > 0 ? searched.rfind('\n', before - 1) : std::string_view::npos;
        if (x == std::string_view::npos) break;
        const int held = holds_line_feed(searched, at, x, before, scratch);
        if (held < 0) return -1;
        if (held == 0) {
          from = x + 1;
          break;
        }
      }
      bool found = false;
      for_each_at(text, at, {}, [&](const Match&) { found = true; }, &out, static_cast<std::uint32_t>(from),
                  static_cast<std::uint32_t>(to));
      if (found) return 1;
      if (from == 0) return 0;
      to = from - 1;
    }
  }

  // The first branch, in order, whose text stands at `at`, where `present` names the start
  // literals found there; nullptr when none does.
  const std::string* first_branch_at(std::string_view searched, std::size_t at, unsigned present) const {
    for (; present; present &= present - 1) {
      const auto j = static_cast<std::size_t>(__builtin_ctz(present));
      const std::string& branch = branches_[j];
      const std::size_t proven = starts_[j].size();
      if (branch.size() <= searched.size() - at &&
          same_bytes(searched.data() + at + proven, branch.data() + proven, branch.size() - proven))
        return &branch;
    }
    return nullptr;
  }
};

struct Rule {
  RulePattern pattern;
  std::string_view label;
  bool strip;
};

struct Counter {
  CounterKind kind;
  RulePattern pattern;
  std::string_view prefix;
};

struct Compiled {
  std::vector<std::pair<std::string_view, std::vector<Rule>>> rules;
  std::vector<std::pair<std::string_view, Counter>> counters;
  std::unique_ptr<RulePattern> gym_exercise, gym_captcha;
  std::vector<std::pair<std::string_view, std::unique_ptr<Pattern>>> marks;

  const std::vector<Rule>* rules_of(std::string_view mode) const {
    for (const auto& [key, list] : rules)
      if (key == mode) return &list;
    return nullptr;
  }
  const Counter* counter_of(std::string_view mode) const {
    for (const auto& [key, counter] : counters)
      if (key == mode) return &counter;
    return nullptr;
  }
};

const Compiled& compiled() {
  static const Compiled c = [] {
    Compiled out;
    for (const auto& mode : rule_texts()) {
      std::vector<Rule> list;
      for (const auto& r : mode.rules) list.push_back({RulePattern(r.pattern, Case::Insensitive), r.label, r.strip});
      out.rules.emplace_back(mode.mode, std::move(list));
    }
    for (const auto& t : kCounterTexts)
      out.counters.emplace_back(t.mode, Counter{t.kind, RulePattern(t.pattern, t.sensitivity), t.prefix});
    out.gym_exercise = std::make_unique<RulePattern>(kGymExercise, Case::Sensitive);
    out.gym_captcha = std::make_unique<RulePattern>(kGymCaptcha, Case::Sensitive);
    auto add_mark = [&](std::string_view mark) {
      for (const auto& m : out.marks)
        if (m.first == mark) return;
      out.marks.emplace_back(mark, std::make_unique<Pattern>(Pattern::literal(mark), Case::Sensitive));
    };
    for (auto m : START_MARKS) add_mark(m);
    for (auto m : STOP_MARKS) add_mark(m);
    for (auto m : {MANUAL_ON_MARK, MANUAL_OFF_MARK, AUTO_WATCH_ON_MARK, AUTO_WATCH_OFF_MARK}) add_mark(m);
    return out;
  }();
  return c;
}

// White space as a standard string strip knows it, for UTF-8 text.
std::size_t space_length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  const unsigned c = b(i);
  if ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20)) return 1;
  if (c == 0xC2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  if (c == 0xE1 && b(i + 1) == 0x9A && b(i + 2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(i + 1) == 0x80) {
    const unsigned t = b(i + 2);
    if ((t >= 0x80 && t <= 0x8A) || t == 0xA8 || t == 0xA9 || t == 0xAF) return 3;  // U+2000-200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && b(i + 1) == 0x81 && b(i + 2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(i + 1) == 0x80 && b(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string_view strip_space(std::string_view s) {
  std::size_t n;
  while (!s.empty() && (n = space_length(s, 0)) != 0) s.remove_prefix(std::min(n, s.size()));
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    n = space_length(s, start);
    if (n == 0 || start + n != s.size()) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string fill(std::string_view label, const Match& m, bool strip) {
  std::string out;
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label[i] == '{' && i + 2 < label.size() && label[i + 2] == '}' && (label[i + 1] == '1' || label[i + 1] == '2')) {
      const std::string_view group = m.groups[static_cast<std::size_t>(label[i + 1] - '0')];
      out += strip ? strip_space(group) : group;
      i += 2;
    } else {
      out += label[i];
    }
  }
  return out;
}

std::string last_number(const RulePattern& pattern, const PreparedText& text, Matching matching) {
  Match m;
  if (!pattern.last(text, matching, m)) return "0";
  return std::string(m.groups[1]);
}

}  // namespace

namespace {

const Pattern& mark_pattern(std::string_view mark) {
  for (const auto& [m, pattern] : compiled().marks)
    if (m == mark) return *pattern;
  throw std::logic_error("no such mark: " + std::string(mark));
}

}  // namespace

bool occurs_later(std::span<const std::string_view> on, std::span<const std::string_view> off, const PreparedText& text) {
  // Marks a bot prints stand near the end, usually many times over: look at the end first
  // instead of visiting every occurrence from the start. The first block from the end that holds
  // any of the marks decides.
  const std::string_view all = text.text;
  const auto last_in = [&](std::span<const std::string_view> marks, std::size_t begin, std::size_t end) {
    std::ptrdiff_t last = -1;
    for (const std::string_view mark : marks)
      last = std::max(last, mark_pattern(mark).last_start(reach(all, end, mark.size()), begin));
    return last;
  };
  std::ptrdiff_t last_on = -1, last_off = -1;
  from_the_end(all, [&](std::size_t begin, std::size_t end) {
    last_on = last_in(on, begin, end);
    last_off = last_in(off, begin, end);
    return last_on >= 0 || last_off >= 0;
  });
  return last_on > last_off;
}

std::optional<std::string> last_action(std::string_view mode, const PreparedText& text, Matching matching) {
  const auto* rules = compiled().rules_of(mode);
  if (!rules) return std::nullopt;
  std::ptrdiff_t best = -1;
  const Rule* best_rule = nullptr;
  Match best_match;
  for (const Rule& rule : *rules) {
    // Greater or equal: of two matches at one place the later rule wins. Only each rule's last
    // match can beat what came before it, since the walk goes left to right.
    Match m;
    if (rule.pattern.last(text, matching, m) && static_cast<std::ptrdiff_t>(m.start) >= best) {
      best = static_cast<std::ptrdiff_t>(m.start);
      best_rule = &rule;
      best_match = m;
    }
  }
  if (!best_rule) return std::nullopt;
  return fill(best_rule->label, best_match, best_rule->strip);
}

std::string mode_counter(std::string_view mode, const PreparedText& text, Matching matching) {
  const Compiled& c = compiled();
  if (mode == "gym")
    return "Упр.: " + last_number(*c.gym_exercise, text, matching) + " · капч: " + last_number(*c.gym_captcha, text, matching);
  const Counter* k = c.counter_of(mode);
  if (!k) return "";
  if (k->kind == CounterKind::Occurrences) return std::string(k->prefix) + std::to_string(k->pattern.count(text, matching));
  return std::string(k->prefix) + last_number(k->pattern, text, matching);
}

}  // namespace velmora::overlay

namespace velmora::overlay {
namespace {

// ---- One pass for a mode: where its literals occur -----------------------------------------------

std::vector<std::string_view> all_marks() {
  std::vector<std::string_view> out;
  const auto add = [&](std::string_view m) {
    if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
  };
  for (auto m : START_MARKS) add(m);
  for (auto m : STOP_MARKS) add(m);
  for (auto m : {MANUAL_ON_MARK, MANUAL_OFF_MARK, AUTO_WATCH_ON_MARK, AUTO_WATCH_OFF_MARK}) add(m);
  return out;
}

// What one mode looks for. The scan runs over the folded copy, where every occurrence of a text
// leaves its folded form at the same place; an entry that must match with its case is then held
// to the text itself.
struct ModePlan {
  struct Entry {
    std::size_t literal;
    std::string exact;  // empty: the folded occurrence is the answer
    // Whether an occurrence counts only where the character after it may be one of a class's:
    // an ASCII character outside `then_set` rules it out.
    bool then = false;
    std::array<std::uint64_t, 2> then_set{};
  };
  std::vector<std::string> literals;
  std::vector<std::optional<LiteralSet::Then>> thens;  // per literal
  // Per literal: whether some use of it asks for its first place on each line only, and whether
  // some other use needs every place. The scan reports the first alone where no use needs more.
  std::vector<bool> line_first_use, every_use;
  std::vector<Entry> entries;
  std::vector<std::pair<const RulePattern*, std::vector<std::size_t>>> patterns;
  // Per pattern, per dot-star literal: the entry of its branch's plain end, or npos.
  std::vector<std::pair<const RulePattern*, std::vector<std::size_t>>> tails;
  std::vector<std::pair<std::string_view, std::size_t>> marks;
  std::unique_ptr<LiteralSet> set;

  std::size_t entry(const std::string& folded, const std::string& exact, bool then = false,
                    const std::array<std::uint64_t, 2>& then_set = {}, bool line_first = false) {
    // The scan holds the literal to what follows it in the folded text: a set of ASCII letters for
    // the text itself takes their small forms there as well.
    std::optional<LiteralSet::Then> follow;
    if (then) {
      follow.emplace();
      follow->ascii = then_set;
      if (!exact.empty())
        for (unsigned c = 'A'; c <= 'Z'; ++c)
          if ((then_set[c >> 6] >> (c & 63)) & 1u) follow->ascii[(c + 32) >> 6] |= std::uint64_t{1} << ((c + 32) & 63);
    }
    std::size_t l = 0;
    while (l < literals.size() && !(literals[l] == folded && thens[l].has_value() == follow.has_value() &&
                                     (!follow || thens[l]->ascii == follow->ascii)))
      ++l;
    if (l == literals.size()) {
      literals.push_back(folded);
      thens.push_back(follow);
      line_first_use.push_back(false);
      every_use.push_back(false);
    }
    // An entry held to the text itself may refuse the first folded place of a line and take a
    // later one.
    (line_first && exact.empty() ? line_first_use : every_use)[l] = true;
    for (std::size_t e = 0; e < entries.size(); ++e)
      if (entries[e].literal == l && entries[e].exact == exact && entries[e].then == then && entries[e].then_set == then_set) return e;
    entries.push_back({l, exact, then, then_set});
    return entries.size() - 1;
  }
  void add(const RulePattern& p) {
    if (p.starts().empty()) return;
    if (const FixedPattern::Anchor* a = p.anchor()) {
      const std::size_t e = p.folded() ? entry(a->literal, "", a->then, a->then_set)
                                       : entry(prepare_text(a->literal).folded, a->literal, a->then, a->then_set);
      patterns.emplace_back(&p, std::vector<std::size_t>{e});
      tails.emplace_back(&p, std::vector<std::size_t>{});
      return;
    }
    std::vector<std::size_t> list;
    for (std::size_t j = 0; j < p.starts().size(); ++j) {
      const std::string& s = p.starts()[j];
      list.push_back(p.folded() ? entry(s, "", false, {}, j == p.line_first_start()) : entry(prepare_text(s).folded, s));
    }
    patterns.emplace_back(&p, std::move(list));
    std::vector<std::size_t> ends;
    for (const std::string& t : p.dot_tails())
      ends.push_back(t.empty() ? std::string::npos : p.folded() ? entry(t, "") : entry(prepare_text(t).folded, t));
    tails.emplace_back(&p, std::move(ends));
  }
  const std::vector<std::size_t>* tails_of(const RulePattern& p) const {
    for (const auto& [q, list] : tails)
      if (q == &p) return &list;
    return nullptr;
  }
  const std::vector<std::size_t>* entries_of(const RulePattern& p) const {
    for (const auto& [q, list] : patterns)
      if (q == &p) return &list;
    return nullptr;
  }
};

ModePlan make_plan(std::string_view mode) {
  const Compiled& c = compiled();
  ModePlan plan;
  for (const std::string_view m : all_marks()) plan.marks.emplace_back(m, plan.entry(prepare_text(std::string(m)).folded, std::string(m)));
  if (const auto* rules = c.rules_of(mode))
    for (const Rule& r : *rules) plan.add(r.pattern);
  if (mode == "gym") {
    plan.add(*c.gym_exercise);
    plan.add(*c.gym_captcha);
  } else if (const Counter* k = c.counter_of(mode)) {
    plan.add(k->pattern);
  }
  std::vector<bool> first_in_line(plan.literals.size());
  for (std::size_t l = 0; l < plan.literals.size(); ++l) first_in_line[l] = plan.line_first_use[l] && !plan.every_use[l];
  plan.set = std::make_unique<LiteralSet>(plan.literals, plan.thens, first_in_line);
  return plan;
}

const ModePlan& plan_for(std::string_view mode) {
  static const std::vector<std::pair<std::string_view, ModePlan>> plans = [] {
    std::vector<std::pair<std::string_view, ModePlan>> out;
    for (const auto& m : rule_texts()) out.emplace_back(m.mode, make_plan(m.mode));
    out.emplace_back("", make_plan(""));  // any other key: the marks alone
    return out;
  }();
  for (const auto& [key, plan] : plans)
    if (key == mode) return plan;
  return plans.back().second;
}

class Reader {
 public:
  Reader(const ModePlan& plan, const PreparedText& text)
      : plan_(plan), text_(text), kept_(buffers().take()), by_literal_(kept_->by_literal), own_(kept_->own),
        hits_(kept_->hits) {
    plan.set->find_all(text.folded, by_literal_);
    // The lists of entries that hold an occurrence to more than the folded text are made when
    // first asked for: a reading from the end looks at the last few places of most of them.
    hits_.assign(plan.entries.size(), nullptr);
    own_.resize(plan.entries.size());
  }

  // Whether the entry takes the occurrence of its literal in the folded text at `at`.
  // What follows the literal in the folded text the scan has judged already.
  bool accepts(const ModePlan::Entry& entry, std::uint32_t at) const {
    if (entry.exact.empty()) return true;
    if (!occurs_at(text_.text, at, entry.exact)) return false;
    if (!entry.then) return true;
    const std::size_t after = at + entry.exact.size();
    if (after >= text_.text.size()) return false;
    const auto d = static_cast<unsigned char>(text_.text[after]);
    return d >= 0x80 || ((entry.then_set[d >> 6] >> (d & 63)) & 1u);
  }
  const std::vector<std::uint32_t>& hits(std::size_t e) {
    if (hits_[e]) return *hits_[e];
    const auto& entry = plan_.entries[e];
    const auto& found = by_literal_[entry.literal];
    if (entry.exact.empty()) {
      hits_[e] = &found;
    } else {
      own_[e].clear();
      for (const std::uint32_t at : found)
        if (accepts(entry, at)) own_[e].push_back(at);
      hits_[e] = &own_[e];
    }
    return *hits_[e];
  }

  // Where the mark's last occurrence begins, or -1.
  std::ptrdiff_t last_mark(std::string_view mark) const {
    for (const auto& [m, e] : plan_.marks) {
      if (m != mark) continue;
      const auto& entry = plan_.entries[e];
      const auto& found = by_literal_[entry.literal];
      for (auto it = found.rbegin(); it != found.rend(); ++it)
        if (accepts(entry, *it)) return static_cast<std::ptrdiff_t>(*it);
      return -1;
    }
    throw std::logic_error("no such mark: " + std::string(mark));
  }
  std::ptrdiff_t last_mark(std::span<const std::string_view> marks) const {
    std::ptrdiff_t last = -1;
    for (const std::string_view m : marks) last = std::max(last, last_mark(m));
    return last;
  }

  // `into` as for RulePattern::for_each_at, where the walk over the lists is taken.
  template <typename Visit>
  void for_each(const RulePattern& p, Visit&& visit, Match* into = nullptr) {
    const auto* entries = plan_.entries_of(p);
    if (!entries || !p.scannable(text_)) return p.for_each(text_, Matching::Folded, visit);
    std::array<const std::vector<std::uint32_t>*, 4> tails{};
    std::size_t n_tails = 0;
    if (const auto* ends = plan_.tails_of(p))
      for (; n_tails < ends->size() && n_tails < tails.size(); ++n_tails)
        tails[n_tails] = (*ends)[n_tails] == std::string::npos ? nullptr : &hits((*ends)[n_tails]);
    const std::span<const std::vector<std::uint32_t>* const> ends(tails.data(), n_tails);
    std::array<const std::vector<std::uint32_t>*, kMaxStarts> lists{};
    for (std::size_t j = 0; j < entries->size() && j < lists.size(); ++j) lists[j] = &hits((*entries)[j]);
    if (p.anchor()) {
      if (!p.anchored_starts(text_, *lists[0], kept_->starts)) p.first_literal_starts(text_, kept_->starts);
      lists[0] = &kept_->starts;
    }
    p.for_each_at(text_, std::span<const std::vector<std::uint32_t>* const>(lists.data(), std::min(entries->size(), lists.size())),
                  ends, visit, into);
  }
  bool last(const RulePattern& p, Match& out) {
    if (const auto* entries = plan_.entries_of(p); entries && p.scannable(text_) && entries->size() <= kMaxStarts) {
      std::array<const std::vector<std::uint32_t>*, kMaxStarts> lists{};
      if (p.anchor()) {
        // From the end a few anchors at a time, each run of them before the last: the last match
        // is the last that any of their places holds, since the places follow the anchors' order.
        const auto& entry = plan_.entries[(*entries)[0]];
        const std::vector<std::uint32_t>& found_at = by_literal_[entry.literal];
        std::vector<std::uint32_t>& anchors = kept_->anchors;
        lists[0] = &kept_->starts;
        int found = 0;
        for (std::size_t end = found_at.size(), run = 8; end > 0 && found == 0; run *= 2) {
          const std::size_t begin = end > run ? end - run : 0;
          anchors.clear();
          for (std::size_t k = begin; k < end; ++k)
            if (accepts(entry, found_at[k])) anchors.push_back(found_at[k]);
          if (!p.anchored_starts(text_, anchors, kept_->starts)) {
            found = -1;
            break;
          }
          found = p.last_at(text_, std::span<const std::vector<std::uint32_t>* const>(lists.data(), 1), out);
          end = begin;
        }
        if (found >= 0) return found == 1;
      } else {
        for (std::size_t j = 0; j < entries->size(); ++j) lists[j] = &hits((*entries)[j]);
        const int found = p.last_at(text_, std::span<const std::vector<std::uint32_t>* const>(lists.data(), entries->size()), out);
        if (found >= 0) return found == 1;
      }
    }
    // The walk makes its matches in `out` itself where it can: a copy of each one, read right
    // after its groups were written, stalled on every match.
    bool found = false;
    for_each(
        p,
        [&](const Match& m) {
          if (&m != &out) out = m;
          found = true;
        },
        &out);
    return found;
  }
  std::size_t count(const RulePattern& p) {
    std::size_t n = 0;
    for_each(p, [&](const Match&) { ++n; });
    return n;
  }
  std::string last_number(const RulePattern& p) {
    Match m;
    return last(p, m) ? std::string(m.groups[1]) : "0";
  }

 private:
  // The lists of places, kept from one reading to the next: a snapshot on every poll then
  // allocates nothing for them once they have grown.
  struct Buffers {
    std::vector<std::vector<std::uint32_t>> by_literal, own;
    std::vector<const std::vector<std::uint32_t>*> hits;
    std::vector<std::uint32_t> starts;   // of the pattern walked, found from its anchor's places
    std::vector<std::uint32_t> anchors;  // the places of an anchor looked at from the end
  };
  static KeptBuffers<Buffers>& buffers() {
    static KeptBuffers<Buffers> kept;
    return kept;
  }

  const ModePlan& plan_;
  const PreparedText& text_;
  KeptBuffers<Buffers>::Lease kept_;
  std::vector<std::vector<std::uint32_t>>&by_literal_, &own_;
  std::vector<const std::vector<std::uint32_t>*>& hits_;
};

std::ptrdiff_t last_of(std::span<const std::string_view> marks, std::string_view text) {
  std::ptrdiff_t last = -1;
  for (const std::string_view m : marks) {
    const std::size_t at = text.rfind(m);
    if (at != std::string_view::npos) last = std::max(last, static_cast<std::ptrdiff_t>(at));
  }
  return last;
}

}  // namespace

TailReading read_tail(std::string_view mode, const PreparedText& text) {
  const Compiled& c = compiled();
  Reader r(plan_for(mode), text);
  TailReading out;
  out.started = r.last_mark(START_MARKS) > r.last_mark(STOP_MARKS);
  out.manual_on = r.last_mark(MANUAL_ON_MARK) > r.last_mark(MANUAL_OFF_MARK);
  out.auto_watch = r.last_mark(AUTO_WATCH_ON_MARK) > r.last_mark(AUTO_WATCH_OFF_MARK);

  if (const auto* rules = c.rules_of(mode)) {
    std::ptrdiff_t best = -1;
    const Rule* best_rule = nullptr;
    Match best_match;
    for (const Rule& rule : *rules) {
      Match m;
      if (r.last(rule.pattern, m) && static_cast<std::ptrdiff_t>(m.start) >= best) {
        best = static_cast<std::ptrdiff_t>(m.start);
        best_rule = &rule;
        best_match = m;
      }
    }
    if (best_rule) out.action = fill(best_rule->label, best_match, best_rule->strip);
  }

  if (mode == "gym") {
    out.counter = "Упр.: " + r.last_number(*c.gym_exercise) + " · капч: " + r.last_number(*c.gym_captcha);
  } else if (const Counter* k = c.counter_of(mode)) {
    out.counter = std::string(k->prefix) +
                  (k->kind == CounterKind::Occurrences ? std::to_string(r.count(k->pattern)) : r.last_number(k->pattern));
  }
  return out;
}

TailReading read_tail_by_walking(std::string_view mode, const PreparedText& text) {
  TailReading out;
  out.started = last_of(START_MARKS, text.text) > last_of(STOP_MARKS, text.text);
  out.manual_on = last_of(std::span(&MANUAL_ON_MARK, 1), text.text) > last_of(std::span(&MANUAL_OFF_MARK, 1), text.text);
  out.auto_watch =
      last_of(std::span(&AUTO_WATCH_ON_MARK, 1), text.text) > last_of(std::span(&AUTO_WATCH_OFF_MARK, 1), text.text);
  out.action = last_action(mode, text, Matching::Caseless);
  out.counter = mode_counter(mode, text, Matching::Caseless);
  return out;
}

}  // namespace velmora::overlay
