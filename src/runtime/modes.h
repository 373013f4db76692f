// The catalogue of the twelve modes and the tables derived from it.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace velmora {

struct ModeEntry {
  std::string_view key;           // the mode key
  std::string_view program;       // bot program name (BOT_SCRIPTS)
  std::string_view display_name;  // OVERLAY_MODE_NAMES
  bool hotkey;                    // in HOTKEY_MODES
  bool overlay;                   // in OVERLAY_MODES
};

// BOT_SCRIPTS in catalogue order, with the other tables beside each entry.
inline constexpr std::array<ModeEntry, 12> BOT_SCRIPTS{{
    {"mushroom", "mushroom_collector", "Сбор грибов", true, false},
    {"rock", "rock_collector", "Карьер", true, false},
    {"farm", "farm_bot", "Ферма", true, false},
    {"gather", "radar_grass", "Собиратель", false, true},
    {"lumber", "lumberjack", "Лесник", true, false},
    {"build", "builder_auto", "Стройка", true, false},
    {"electric", "electrician_auto", "Электрик", true, false},
    {"afk", "antiafk_bot", "Анти-AFK", false, false},
    {"hunter", "hunter_bot", "Охотник", true, false},
    {"fishing", "fishing_bot", "Рыбалка", true, false},
    {"clicker", "clicker_bot", "Кликер", true, false},
    {"gym", "gym_bot", "Качалка", true, false},
}};

inline constexpr std::string_view CALIBRATOR_NAME = "mushroom_collector";

constexpr const ModeEntry* find_mode(std::string_view key) {
  for (const auto& m : BOT_SCRIPTS)
    if (m.key == key) return &m;
  return nullptr;
}

// The bot program name of a mode key; nothing for a string that is no mode.
constexpr std::optional<std::string_view> bot_script(std::string_view key) {
  if (const auto* m = find_mode(key)) return m->program;
  return std::nullopt;
}

constexpr bool in_overlay_modes(std::string_view key) {
  const auto* m = find_mode(key);
  return m && m->overlay;
}

constexpr bool in_hotkey_modes(std::string_view key) {
  const auto* m = find_mode(key);
  return m && m->hotkey;
}

// Every mode of the catalogue is one the status overlay program can show.
constexpr bool in_external_status_overlay_modes(std::string_view key) { return find_mode(key) != nullptr; }

// The name under which the status card shows a mode; a key without one is shown as itself.
constexpr std::string_view overlay_mode_name(std::string_view key) {
  if (const auto* m = find_mode(key)) return m->display_name;
  return key;
}

}  // namespace velmora
