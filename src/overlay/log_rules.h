// What the bots write, as the status card understands it: each mode's rules for its last in-game
// action, its counter, and the plain marks that tell whether it works and who steers. The patterns
// are compiled once and searched over a prepared log tail.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "overlay/log_text.h"

namespace velmora::overlay {

// Plain, case-sensitive texts; what counts is where each occurs last.
inline constexpr std::array<std::string_view, 6> START_MARKS{"[▶]", "СТАРТ!", "АВТО-режим ВКЛ", "[fishing] работаю",
                                                             "первый заброс", ">>> ВКЛ"};
// "Ожидаем F4" names F4 whatever start key is set: it is the bots' own text.
inline constexpr std::array<std::string_view, 5> STOP_MARKS{"[■] СТОП", "Ожидаем F4", "АВТО] выключен",
                                                            "[fishing] пауза", ">>> ВЫКЛ"};
inline constexpr std::string_view MANUAL_ON_MARK = "Ручное перемещение: ВКЛ";
inline constexpr std::string_view MANUAL_OFF_MARK = "Ручное перемещение: ВЫКЛ";
inline constexpr std::string_view AUTO_WATCH_ON_MARK = "АВТО-режим ВКЛ";
inline constexpr std::string_view AUTO_WATCH_OFF_MARK = "[AUTO] стоп.";

// Whether the last occurrence of any of the marks `on` begins after the last of any of `off`,
// overlapping occurrences included; an absent mark stands at -1, so `on` must occur. Each mark is
// one of the marks above.
bool occurs_later(std::span<const std::string_view> on, std::span<const std::string_view> off, const PreparedText& text);

// How the rules that ignore case search: over the folded copy, or with the engine's own case
// folding over the text itself. Both give the same answers; the second is the slow reference.
enum class Matching { Folded, Caseless };

// The label of the rule whose match starts last (ties go to the rule later in the mode's table),
// or nothing when no rule of the mode matches.
std::optional<std::string> last_action(std::string_view mode, const PreparedText& text,
                                       Matching matching = Matching::Folded);

// The mode's counter; "" for a mode without one.
std::string mode_counter(std::string_view mode, const PreparedText& text, Matching matching = Matching::Folded);

// All the card reads from a tail for one mode, as occurs_later, last_action and mode_counter give
// it, found with one pass over the folded copy that finds where each literal the mode's patterns
// and marks begin with occurs; the engine then only tries those places.
struct TailReading {
  bool started = false;     // a start mark after every stop mark
  bool manual_on = false;   // the manual-movement switch's on-mark after its every off-mark
  bool auto_watch = false;  // the same for the automatic watch
  std::optional<std::string> action;
  std::string counter;
  bool operator==(const TailReading&) const = default;
};
TailReading read_tail(std::string_view mode, const PreparedText& text);

// The same, the slow way: each pattern walked over the whole text by the engine with its own case
// folding, each mark found by a search from the end.
TailReading read_tail_by_walking(std::string_view mode, const PreparedText& text);

}  // namespace velmora::overlay
