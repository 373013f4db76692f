// The self-updater. At every start of the packaged launcher, before the main page, it asks the
// service for the release document; when that names a newer version it downloads the archive,
// verifies its SHA-256, unpacks it into a stage folder, writes the update script, starts it hidden
// and ends the launcher at once. The script does the swap once no launcher is left.
//
// The updater never keeps the player out: every refusal is silent, every error is one line in
// netdiag.log under "update", and start-up goes on to the main page.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "net/diag_log.h"
#include "net/transport.h"
#include "platform/process.h"
#include "runtime/layout.h"
#include "shell/window.h"
#include "update/archive.h"
#include "update/update_script.h"

namespace velmora::update {

using namespace std::chrono_literals;

inline constexpr std::string_view UPDATE_MANIFEST_PATH = "/releases/latest.json";
inline constexpr std::chrono::milliseconds UPDATE_CHECK_TIMEOUT = 4s;
inline constexpr std::chrono::milliseconds UPDATE_DOWNLOAD_TIMEOUT = 90s;
inline constexpr std::string_view TEMP_FOLDER_PREFIX = "vlm_update_";
inline constexpr std::string_view ARCHIVE_NAME = "update.zip";
inline constexpr std::string_view STAGE_NAME = "stage";
inline constexpr std::string_view LAUNCHER_EXE = "VelmoraHelper.exe";
inline constexpr std::string_view SCRIPT_NAME = "vlm_apply_update.bat";
inline constexpr std::string_view UPDATE_LOG_NAME = "update.log";

inline constexpr std::string_view STATUS_CHECKING = "Проверяем обновления…";
inline constexpr std::string_view STATUS_DOWNLOADING = "Загружаем обновление {version}…";
inline constexpr std::string_view STATUS_INSTALLING = "Устанавливаем обновление…";

inline std::string UPDATE_MANIFEST_URL(std::string_view api_base) {
  return std::string(api_base) + std::string(UPDATE_MANIFEST_PATH);
}
inline std::string UPDATE_URL_PREFIX(std::string_view api_base) { return std::string(api_base) + "/"; }

// Everything the updater uses, with the system's own defaults where a test needs another.
struct UpdaterSetup {
  Layout layout;
  std::string api_base = VELMORA_API_BASE;
  net::Transport* transport = nullptr;  // required
  net::DiagLog* diag = nullptr;         // required
  // The splash page's status text; never fails. Without one nothing is shown.
  std::function<void(Window* window, const Json& text, bool bar)> splash_stage;
  ConfineFn confine;                                // required: the installation's confinement rule
  std::string version = std::string(VERSION);       // the running launcher's own
  std::filesystem::path install_dir;                // empty: the running executable's folder
  std::filesystem::path temp_root;                  // empty: the user's temporary folder
  ScriptCodePage code_page;                         // empty: the system's OEM code page
  ArchiveLimits limits;
  // Starts the update script; empty: a real process. Throws when it cannot.
  std::function<void(const platform::ProcessOptions&)> start_script;
  // Ends the launcher once the script runs; empty: the process ends at once, exit code 0.
  std::function<void()> end_process;
};

class Updater {
 public:
  explicit Updater(UpdaterSetup setup);

  // Returns when there is no update or it failed; when it applies one, it does not return
  // (unless a test's end_process does).
  void _check_and_apply_update(Window* window);

 private:
  void stage(Window* window, std::string_view text, bool bar);
  UpdaterSetup setup_;
};

// The process that runs the script: cmd.exe "/c" with the script, hidden, standard handles on
// the null device, nothing else inherited, in the script's folder.
platform::ProcessOptions script_process(const std::filesystem::path& script, const platform::Environment& environment);

}  // namespace velmora::update
