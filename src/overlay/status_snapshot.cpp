#include "overlay/status_snapshot.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <memory>
#include <stdexcept>

#include "common/text.h"
#include "overlay/pattern.h"
#include "platform/files.h"
#include "runtime/modes.h"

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

// Plain, case-sensitive texts; what counts is where each occurs last.
constexpr std::array<std::string_view, 6> kStartMarks{"[▶]", "СТАРТ!", "АВТО-режим ВКЛ", "[fishing] работаю",
                                                      "первый заброс", ">>> ВКЛ"};
// "Ожидаем F4" names F4 whatever start key is set: it is the bots' own text.
constexpr std::array<std::string_view, 5> kStopMarks{"[■] СТОП", "Ожидаем F4", "АВТО] выключен", "[fishing] пауза",
                                                     ">>> ВЫКЛ"};
constexpr std::string_view kManualOn = "Ручное перемещение: ВКЛ";
constexpr std::string_view kManualOff = "Ручное перемещение: ВЫКЛ";
constexpr std::string_view kAutoWatchOn = "АВТО-режим ВКЛ";
constexpr std::string_view kAutoWatchOff = "[AUTO] стоп.";

constexpr std::array<std::string_view, 4> kWalkingModes{"mushroom", "rock", "lumber", "farm"};
constexpr std::array<std::string_view, 2> kMiniGameModes{"build", "electric"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view key) {
  return std::find(set.begin(), set.end(), key) != set.end();
}

// ---- The same, compiled once -------------------------------------------------------------------

struct Rule {
  std::unique_ptr<Pattern> pattern;
  std::string_view label;
  bool strip;
};

struct Counter {
  CounterKind kind;
  std::unique_ptr<Pattern> pattern;
  std::string_view prefix;
};

struct Marker {
  std::string_view text;
  std::unique_ptr<Pattern> pattern;
};

struct Compiled {
  std::vector<std::pair<std::string_view, std::vector<Rule>>> rules;
  std::vector<std::pair<std::string_view, Counter>> counters;
  std::unique_ptr<Pattern> gym_exercise, gym_captcha;
  std::vector<Marker> markers;  // every marker text once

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
  const Pattern& marker(std::string_view text) const {
    for (const auto& m : markers)
      if (m.text == text) return *m.pattern;
    throw std::logic_error("no such marker");
  }
};

const Compiled& compiled() {
  static const Compiled c = [] {
    Compiled out;
    for (const auto& mode : rule_texts()) {
      std::vector<Rule> list;
      for (const auto& r : mode.rules)
        list.push_back({std::make_unique<Pattern>(r.pattern, Case::Insensitive), r.label, r.strip});
      out.rules.emplace_back(mode.mode, std::move(list));
    }
    for (const auto& t : kCounterTexts)
      out.counters.emplace_back(t.mode, Counter{t.kind, std::make_unique<Pattern>(t.pattern, t.sensitivity), t.prefix});
    out.gym_exercise = std::make_unique<Pattern>(kGymExercise, Case::Sensitive);
    out.gym_captcha = std::make_unique<Pattern>(kGymCaptcha, Case::Sensitive);
    auto add_marker = [&](std::string_view text) {
      for (const auto& m : out.markers)
        if (m.text == text) return;
      out.markers.push_back({text, std::make_unique<Pattern>(Pattern::literal(text), Case::Sensitive)});
    };
    for (auto m : kStartMarks) add_marker(m);
    for (auto m : kStopMarks) add_marker(m);
    for (auto m : {kManualOn, kManualOff, kAutoWatchOn, kAutoWatchOff}) add_marker(m);
    return out;
  }();
  return c;
}

// ---- Reading the text --------------------------------------------------------------------------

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
  // From the end: find the start of the last character and test it.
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

// The text given must be well-formed UTF-8 from here on.
std::optional<std::string> last_action(std::string_view mode, std::string_view text) {
  const auto* rules = compiled().rules_of(mode);
  if (!rules) return std::nullopt;
  std::ptrdiff_t best = -1;
  const Rule* best_rule = nullptr;
  Match best_match;
  for (const Rule& rule : *rules) {
    // Greater or equal: of two matches at one place the later rule wins. Only each rule's last
    // match can beat what came before it, since the walk goes left to right.
    Match m;
    if (rule.pattern->last(text, m) && static_cast<std::ptrdiff_t>(m.start) >= best) {
      best = static_cast<std::ptrdiff_t>(m.start);
      best_rule = &rule;
      best_match = m;
    }
  }
  if (!best_rule) return std::nullopt;
  return fill(best_rule->label, best_match, best_rule->strip);
}

std::string last_number(const Pattern& pattern, std::string_view text) {
  Match m;
  if (!pattern.last(text, m)) return "0";
  return std::string(m.groups[1]);
}

std::string counter(std::string_view mode, std::string_view text) {
  const Compiled& c = compiled();
  if (mode == "gym")
    return "Упр.: " + last_number(*c.gym_exercise, text) + " · капч: " + last_number(*c.gym_captcha, text);
  const Counter* k = c.counter_of(mode);
  if (!k) return "";
  if (k->kind == CounterKind::Occurrences) return std::string(k->prefix) + std::to_string(k->pattern->count(text));
  return std::string(k->prefix) + last_number(*k->pattern, text);
}

template <std::size_t N>
std::ptrdiff_t last_of_any(const std::array<std::string_view, N>& marks, std::string_view text) {
  std::ptrdiff_t last = -1;
  for (auto mark : marks) last = std::max(last, compiled().marker(mark).last_start(text));
  return last;
}

// An on-mark counts only when it occurs after every off-mark; an absent mark stands at -1.
bool switched_on(std::string_view on, std::string_view off, std::string_view text) {
  const Compiled& c = compiled();
  return c.marker(on).last_start(text) > c.marker(off).last_start(text);
}

std::string well_formed(std::string_view text) { return is_valid_utf8(text) ? std::string(text) : repair_utf8(text); }

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string _overlay_log_text(const Layout& layout, std::string_view mode, std::uint64_t max_bytes) {
  try {
    const auto bytes = platform::read_tail(layout.log_file(mode), max_bytes);
    if (!bytes) return "";
    // The tail may begin inside a character; what that leaves at its start matches nothing.
    return repair_utf8(*bytes);
  } catch (...) {
    return "";
  }
}

std::optional<std::string> _last_overlay_action(std::string_view mode, std::string_view text) {
  return last_action(mode, well_formed(text));
}

std::string _overlay_counter(std::string_view mode, std::string_view text) { return counter(mode, well_formed(text)); }

StatusSnapshot _overlay_snapshot(const SnapshotSources& sources, const std::string& mode,
                                 const std::vector<std::string>& extra_modes) {
  const std::string text = _overlay_log_text(sources.layout, mode);
  const bool overlay_mode = in_overlay_modes(mode);
  const bool walking = one_of(kWalkingModes, mode);
  const bool mini_game = one_of(kMiniGameModes, mode);

  const bool active = overlay_mode || last_of_any(kStartMarks, text) > last_of_any(kStopMarks, text);
  const std::string start_key = sources.labels.start_key_label(mode);
  const bool manual_on = walking && switched_on(kManualOn, kManualOff, text);
  const bool auto_watch = mini_game && switched_on(kAutoWatchOn, kAutoWatchOff, text);

  std::string control;
  if (walking) control = manual_on ? "РУЧНОЙ" : "АВТО";
  if (mini_game) control = auto_watch ? "АВТО" : "РУЧНОЙ";

  const bool waiting = !active && !overlay_mode && !mini_game;
  const std::optional<std::string> action = last_action(mode, text);

  StatusSnapshot s;
  if (waiting)
    s.detail = "Нажмите " + start_key + " в игре";
  else if (mini_game && !auto_watch)
    s.detail = "Решает одну мини-игру по " + start_key;
  else if (manual_on)
    s.detail = "Игрок перемещается сам • переключатель " + sources.labels.manual_key_label(mode);
  else if (auto_watch && !action)
    s.detail = "Следит за экраном и решает мини-игры";
  else if (!action)
    s.detail = "Работает в игре";
  else
    s.detail = *action;

  s.counter = counter(mode, text);
  if (!extra_modes.empty()) {
    std::string extra = " +";
    for (std::size_t i = 0; i < extra_modes.size(); ++i) {
      extra += i ? ", " : " ";
      extra += overlay_mode_name(extra_modes[i]);
    }
    s.counter = s.counter.empty() ? extra.substr(1) : s.counter + extra;
  }

  s.name = std::string(overlay_mode_name(mode));
  if (!control.empty()) s.name += " · " + control;

  if (waiting)
    s.status = "ОЖИДАЕТ " + start_key;
  else if (mode == "gather")
    s.status = "ПОДСВЕТКА ВКЛ";
  else if (mode == "afk")
    s.status = "РАБОТАЕТ";
  else if (manual_on)
    s.status = "РУЧНОЙ РЕЖИМ";
  else if (auto_watch || walking)
    s.status = "АВТО-РЕЖИМ";
  else if (mini_game)
    s.status = "РУЧНОЙ РЕЖИМ";
  else
    s.status = "РАБОТАЕТ";

  s.stop_key = sources.labels.stop_key_label(mode);
  const std::optional<double> started = sources.started_at ? sources.started_at(mode) : std::nullopt;
  s.started = static_cast<std::int64_t>(std::trunc(started.value_or(now_seconds()) * 1000.0));
  return s;
}

}  // namespace velmora::overlay
