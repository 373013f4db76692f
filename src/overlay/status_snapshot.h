// The status card's content, read from the tail of a bot's log: what the bot does, whether it
// works, waits or is steered by the player, and its running count. Built afresh on every call and
// shared with nothing, so any number of snapshots may be built at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "overlay/key_labels.h"
#include "runtime/layout.h"

namespace velmora::overlay {

// How much of the end of a log the card looks at, however large the log grows.
inline constexpr std::uint64_t OVERLAY_TAIL_BYTES = 262144;

struct StatusSnapshot {
  std::string name;
  std::string status;
  std::string detail;
  std::string counter;
  std::string stop_key;
  std::int64_t started = 0;  // the bot's launch, milliseconds since 1970-01-01 00:00 UTC
  bool operator==(const StatusSnapshot&) const = default;
};

// The last `max_bytes` of LOG_DIR/<mode>.log, with every ill-formed UTF-8 sequence replaced by
// U+FFFD; "" when the log is missing or cannot be read. The log stays open to its writer.
std::string _overlay_log_text(const Layout& layout, std::string_view mode, std::uint64_t max_bytes = OVERLAY_TAIL_BYTES);

// The label of the rule whose match starts last in the text (ties go to the rule later in the
// mode's table); nothing when no rule of the mode matches.
std::optional<std::string> _last_overlay_action(std::string_view mode, std::string_view text);

// The mode's running count; "" for a mode without one.
std::string _overlay_counter(std::string_view mode, std::string_view text);

struct SnapshotSources {
  const Layout& layout;
  KeyLabels& labels;
  // When the mode's bot was launched, seconds since the epoch; nothing when unknown.
  std::function<std::optional<double>(const std::string& mode)> started_at;
};

// `mode` is the mode to show, `extra_modes` the other running modes in their order.
StatusSnapshot _overlay_snapshot(const SnapshotSources& sources, const std::string& mode,
                                 const std::vector<std::string>& extra_modes);

}  // namespace velmora::overlay
