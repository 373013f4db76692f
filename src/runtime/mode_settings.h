// Per-mode settings that the page edits and the bots obey (mode_settings.json), and the key labels
// and the next-step hint that the launcher derives from them for the player.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "common/json.h"

namespace velmora {

// The members save_mode_config accepts: the manual-movement key and the bot options. The start
// and stop keys are not among them; they go through save_mode_settings and its conversions.
inline constexpr std::array<std::string_view, 13> ALLOWED_MODE_CONFIG{
    "manual_key",  "boat",      "boat_offsets", "bait_change",  "bait_limit",  "click_interval",  "click_key",
    "click_mode",  "keep_mode", "keep_names",   "keep_rarities", "mouse_button", "stop_overweight",
};

class ModeSettings {
 public:
  explicit ModeSettings(std::filesystem::path file);

  // The whole settings object as stored; an empty object for a missing, unreadable or damaged file.
  Json get_mode_settings() const;
  // Absent (null) keys keep their stored values; given ones are made integers or fail the save.
  Json save_mode_settings(const Json& mode, const Json& start_key = nullptr, const Json& stop_key = nullptr);
  Json save_mode_config(const Json& mode, const Json& config);

  // The text a player reads for a Windows virtual-key code.
  static std::string _vk_label(std::int64_t code);
  // These read the file afresh on every call: the page may have changed a key a moment ago.
  std::string _start_key_label(const std::string& mode) const;
  std::string _stop_key_label(const std::string& mode) const;
  std::string _manual_key_label(const std::string& mode) const;
  // The one-line instruction shown above the game after a launch.
  std::string _next_step_hint(const std::string& mode) const;

  const std::filesystem::path& file() const { return file_; }

 private:
  std::string key_label(const std::string& mode, std::string_view member, std::string_view fallback) const;
  template <typename Change>
  Json save(const std::string& mode, Change&& change);

  std::filesystem::path file_;
  // One save at a time from read to rewrite, so no save loses another's change. Readers take none.
  std::mutex writer_lock_;
};

}  // namespace velmora
