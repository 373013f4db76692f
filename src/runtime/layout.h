// Where everything lives: the per-user state folder, the two run layouts and the constants fixed
// at start. Computed once into one value and handed to whoever needs it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The build's version setting (VELMORA_VERSION): the executable's version resource carries the same.
#ifndef VELMORA_VERSION
#error "VELMORA_VERSION comes from the build (CMakeLists.txt)"
#endif
inline constexpr std::string_view VERSION = VELMORA_VERSION;
inline constexpr std::uint32_t CREATE_NO_WINDOW = 0x08000000;

enum class LayoutKind { Packaged, Development };

struct Layout {
  LayoutKind kind = LayoutKind::Development;
  bool FROZEN = false;
  std::filesystem::path HERE;
  std::filesystem::path APP_DIR;
  std::filesystem::path AUTH_FILE;
  std::filesystem::path LOG_DIR;
  std::filesystem::path MODE_SETTINGS_FILE;
  std::filesystem::path CALIB_STATUS_FILE;
  std::filesystem::path STATUS_OVERLAY_FILE;
  std::filesystem::path STORAGE_DIR;
  std::filesystem::path BLOB_CACHE_DIR;
  std::filesystem::path INSTALLED_FILE;
  std::filesystem::path BOTS_DIR;
  std::filesystem::path VELMORA_HINT_DIR;

  struct Options {
    LayoutKind kind = LayoutKind::Development;
    std::filesystem::path here;                           // required
    std::optional<std::filesystem::path> app_dir;         // default: from LOCALAPPDATA or home
    std::optional<std::filesystem::path> bots_dir;        // default: by the layout's rule
    std::optional<std::filesystem::path> hint_dir;        // default: by the layout's rule
  };
  static Layout make(const Options& options);

  // Path of the bot program named `name`, existing or not.
  std::filesystem::path _bot_path(std::string_view name) const;
  // The overlay program: velmora_hint.exe, or velmora_hint.py in the development layout.
  std::filesystem::path overlay_program() const;
  std::filesystem::path log_file(std::string_view key) const;
  std::filesystem::path stop_file(std::string_view key) const;
};

// %LOCALAPPDATA%\VelmoraHelper, or VelmoraHelper in the home folder when LOCALAPPDATA is unset.
std::filesystem::path default_app_dir();

// The folder of the running executable.
std::filesystem::path executable_dir();

}  // namespace velmora
