#include "runtime/mode_settings.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/error.h"
#include "platform/files.h"
#include "runtime/modes.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOtherKey = "клавишу старта";

// A replacement that a reader's handle refuses is usually free again a moment later; only a
// handle held for longer sends the save down the in-place path.
constexpr int kReplaceAttempts = 4;
constexpr auto kReplacePause = std::chrono::milliseconds(15);

Json failure(const std::string& error) { return Json{{"ok", false}, {"error", error}}; }

// Anything that is not a readable JSON object counts as no settings at all.
Json read_object(const fs::path& file) {
  auto text = platform::read_file(file, json_limits::kModeSettings.max_bytes + 1);
  if (!text) return Json::object();
  auto parsed = parse_json(*text, json_limits::kModeSettings);
  if (!parsed || !parsed->is_object()) return Json::object();
  return std::move(*parsed);
}

void remove_quietly(const fs::path& path) {
  try {
    platform::remove_file(path);
  } catch (...) {
  }
}

// The bots read this file on their own schedule, so it must never be seen torn or left damaged.
// The whole document goes to a temporary file that reaches the disk first: a full disk or a crash
// then leaves the old document in place. It is renamed over the file in one step. Where the
// rename is refused (on Windows a bot that holds the file open without delete sharing refuses
// it), the content is rewritten in place instead, with its room claimed before any old byte is
// overwritten, so a full disk still fails cleanly there.
void store(const fs::path& file, const std::string& text) {
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  fs::path tmp = file;
  tmp += ".tmp";
  try {
    auto f = platform::File::open(tmp, platform::File::Mode::WriteTruncate);
    f->write(text);
    f->flush_to_disk();
    f->close();
  } catch (...) {
    remove_quietly(tmp);
    throw;
  }
  for (int attempt = 1;; ++attempt) {
    try {
      platform::rename_replace(tmp, file);
      return;
    } catch (const platform::OsError&) {
      if (attempt >= kReplaceAttempts) break;
    }
    std::this_thread::sleep_for(kReplacePause);
  }
  try {
    platform::rewrite_in_place(file, text);
  } catch (...) {
    remove_quietly(tmp);
    throw;
  }
  remove_quietly(tmp);
}

[[noreturn]] void not_an_integer(std::string_view name, const Json& value) {
  throw std::runtime_error(std::string(name) + ": не целое число: " + dump_json(value, Escape::Keep));
}

[[noreturn]] void out_of_range(std::string_view name, const Json& value) {
  throw std::runtime_error(std::string(name) + ": число вне допустимых пределов: " + dump_json(value, Escape::Keep));
}

// A key as the page may send it, made the integer that is stored: a number cut toward zero, a
// string of decimal digits with an optional sign, true or false as 1 or 0. Codes are kept to the
// signed 64-bit range, which every reader of the file can hold.
std::int64_t key_code(std::string_view name, const Json& value) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(kMax)) out_of_range(name, value);
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double t = std::trunc(value.get<double>());
    // 2^63 is exactly representable; every double below it converts without overflow.
    if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) out_of_range(name, value);
    return static_cast<std::int64_t>(t);
  }
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i == s.size()) not_an_integer(name, value);
    // Accumulated as a negative number, whose range reaches one further than the positive one.
    std::int64_t acc = 0;
    for (; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') not_an_integer(name, value);
      const int digit = s[i] - '0';
      if (acc < (std::numeric_limits<std::int64_t>::min() + digit) / 10) out_of_range(name, value);
      acc = acc * 10 - digit;
    }
    if (negative) return acc;
    if (acc == std::numeric_limits<std::int64_t>::min()) out_of_range(name, value);
    return -acc;
  }
  not_an_integer(name, value);
}

bool allowed_in_config(const std::string& name) {
  for (auto allowed : ALLOWED_MODE_CONFIG)
    if (allowed == name) return true;
  return false;
}

}  // namespace

ModeSettings::ModeSettings(fs::path file) : file_(std::move(file)) {}

Json ModeSettings::get_mode_settings() const { return read_object(file_); }

template <typename Change>
Json ModeSettings::save(const std::string& mode, Change&& change) {
  try {
    std::lock_guard lock(writer_lock_);
    Json data = read_object(file_);
    // A mode that held anything but an object starts over with a fresh entry.
    Json entry = Json::object();
    if (auto it = data.find(mode); it != data.end() && it->is_object()) entry = *it;
    change(entry);
    // Existing members keep their places; a new mode and a new member go to the end.
    data[mode] = entry;
    std::string text = dump_json(data, Escape::NonAscii);
    // A document beyond what the reader accepts would read back as no settings at all, and the
    // next save would then keep only its own mode: the file is left as it is instead.
    if (text.size() > json_limits::kModeSettings.max_bytes)
      return failure("настройки не сохранены: файл настроек стал бы больше " +
                     std::to_string(json_limits::kModeSettings.max_bytes >> 20) + " МБ");
    store(file_, text);
    return Json{{"ok", true}, {"mode", mode}, {"settings", std::move(entry)}};
  } catch (const std::exception& e) {
    return failure(platform::failure_text(e));
  }
}

Json ModeSettings::save_mode_settings(const Json& mode_arg, const Json& start_key, const Json& stop_key) {
  const std::string mode = text_form(mode_arg);
  std::optional<std::int64_t> start, stop;
  // Both keys are converted before the file is read, so a bad one leaves it untouched.
  try {
    if (!start_key.is_null()) start = key_code("start_key", start_key);
    if (!stop_key.is_null()) stop = key_code("stop_key", stop_key);
  } catch (const std::exception& e) {
    return failure(e.what());
  }
  return save(mode, [&](Json& entry) {
    if (start) entry["start_key"] = *start;
    if (stop) entry["stop_key"] = *stop;
  });
}

Json ModeSettings::save_mode_config(const Json& mode_arg, const Json& config) {
  if (!config.is_object()) return failure("config не словарь");
  const std::string mode = text_form(mode_arg);
  return save(mode, [&](Json& entry) {
    for (auto it = config.begin(); it != config.end(); ++it)
      if (allowed_in_config(it.key())) entry[it.key()] = it.value();
  });
}

std::string ModeSettings::_vk_label(std::int64_t code) {
  switch (code) {
    case 4: return "СКМ";
    case 5: return "Мышь 4";
    case 6: return "Мышь 5";
    default: break;
  }
  if (code >= 112 && code <= 123) {
    std::string label = "F";
    label += std::to_string(code - 111);
    return label;
  }
  if ((code >= 65 && code <= 90) || (code >= 48 && code <= 57)) return std::string(1, static_cast<char>(code));
  return std::string(kOtherKey);
}

std::string ModeSettings::key_label(const std::string& mode, std::string_view member, std::string_view fallback) const {
  try {
    const Json data = read_object(file_);
    const auto entry = data.find(mode);
    if (entry == data.end() || !entry->is_object()) return std::string(fallback);
    const auto value = entry->find(member);
    if (value == entry->end()) return std::string(fallback);
    // Only a number written without fraction or exponent is a key code; true and false are 1 and 0.
    if (value->is_boolean()) return _vk_label(value->get<bool>() ? 1 : 0);
    if (value->is_number_unsigned()) {
      const auto u = value->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::string(kOtherKey);
      return _vk_label(static_cast<std::int64_t>(u));
    }
    if (value->is_number_integer()) return _vk_label(value->get<std::int64_t>());
  } catch (...) {
  }
  return std::string(fallback);
}

std::string ModeSettings::_start_key_label(const std::string& mode) const { return key_label(mode, "start_key", "F4"); }
std::string ModeSettings::_stop_key_label(const std::string& mode) const { return key_label(mode, "stop_key", "F5"); }
std::string ModeSettings::_manual_key_label(const std::string& mode) const { return key_label(mode, "manual_key", "F10"); }

std::string ModeSettings::_next_step_hint(const std::string& mode) const {
  if (in_overlay_modes(mode)) return "Открой игру \u2014 подсветка появится сама";
  // Anti-AFK answers to F4 whatever its entry says.
  if (mode == "afk") return "В игре нажми F4 \u2014 анти-АФК включится";
  if (in_hotkey_modes(mode)) return "В игре нажми " + _start_key_label(mode) + " \u2014 бот заработает";
  return "Перейди в игру, чтобы бот заработал";
}

}  // namespace velmora
