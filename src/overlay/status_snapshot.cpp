#include "overlay/status_snapshot.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

#include "common/kept_buffers.h"
#include "common/text.h"
#include "overlay/log_rules.h"
#include "platform/files.h"
#include "runtime/modes.h"

namespace velmora::overlay {
namespace {

constexpr std::array<std::string_view, 4> kWalkingModes{"mushroom", "rock", "lumber", "farm"};
constexpr std::array<std::string_view, 2> kMiniGameModes{"build", "electric"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view key) {
  return std::find(set.begin(), set.end(), key) != set.end();
}

// The raw bytes of the log's tail into a buffer the caller may keep from poll to poll; empty when
// the log is missing or cannot be read.
void raw_tail_into(const Layout& layout, std::string_view mode, std::uint64_t max_bytes, std::string& out) {
  try {
    platform::read_tail_into(layout.log_file(mode), max_bytes, out);
  } catch (...) {
    out.clear();
  }
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// The tail may begin inside a character; what that leaves at its start matches nothing.
std::string _overlay_log_text(const Layout& layout, std::string_view mode, std::uint64_t max_bytes) {
  std::string raw;
  raw_tail_into(layout, mode, max_bytes, raw);
  return repair_utf8(raw);
}

std::optional<std::string> _last_overlay_action(std::string_view mode, std::string_view text) {
  return read_tail(mode, prepare_text(std::string(text))).action;
}

std::string _overlay_counter(std::string_view mode, std::string_view text) {
  return read_tail(mode, prepare_text(std::string(text))).counter;
}

StatusSnapshot _overlay_snapshot(const SnapshotSources& sources, const std::string& mode,
                                 const std::vector<std::string>& extra_modes) {
  // The page polls this while a bot runs: the tail and its prepared copies keep their buffers
  // from one call to the next.
  struct Tail {
    std::string raw;
    PreparedText text;
  };
  static KeptBuffers<Tail> kept;
  const auto tail = kept.take();
  raw_tail_into(sources.layout, mode, OVERLAY_TAIL_BYTES, tail->raw);
  prepare_text_from(tail->text, tail->raw);
  const PreparedText& text = tail->text;
  const bool overlay_mode = in_overlay_modes(mode);
  const bool walking = one_of(kWalkingModes, mode);
  const bool mini_game = one_of(kMiniGameModes, mode);

  const TailReading reading = read_tail(mode, text);
  // A start mark counts only after every stop mark, a switch is on only after its every off-mark.
  const bool active = overlay_mode || reading.started;
  const std::string start_key = sources.labels.start_key_label(mode);
  const bool manual_on = walking && reading.manual_on;
  const bool auto_watch = mini_game && reading.auto_watch;

  std::string control;
  if (walking) control = manual_on ? "РУЧНОЙ" : "АВТО";
  if (mini_game) control = auto_watch ? "АВТО" : "РУЧНОЙ";

  const bool waiting = !active && !overlay_mode && !mini_game;
  const std::optional<std::string>& action = reading.action;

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

  s.counter = reading.counter;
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
