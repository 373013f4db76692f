// The bot process supervisor: starts a mode's bot hidden with its output in a rotated log, keeps
// to one ordinary bot at a time, lists what runs, and stops bots through their stop files.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.h"
#include "platform/files.h"
#include "platform/process.h"
#include "runtime/layout.h"
#include "runtime/python.h"

namespace velmora {

// Calls into the subsystems that a launch, a poll and a shutdown touch. Any of them may be empty.
struct SupervisorHooks {
  std::function<void(const std::string& mode)> focus_game_and_hint;
  std::function<void(const std::vector<std::string>& modes)> queue_overlay_render;
  std::function<void()> stop_external_status_overlay;
  std::function<void()> destroy_window;
  // Called by a stop's finisher once its bot has ended, before it clears what the bot left behind;
  // tests hold the finisher there to launch the mode again in that moment.
  std::function<void(const std::string& mode)> stop_finisher_ended;
};

struct StopTimings {
  std::chrono::milliseconds stop_wait{3000};        // a stopped bot's time to leave by itself
  std::chrono::milliseconds terminate_wait{2000};   // after the forced end
  std::chrono::milliseconds close_deadline{2500};   // shared by every process at shutdown
};

std::string python_missing_message();

class Supervisor {
 public:
  Supervisor(const Layout& layout, PythonLocator& python, SupervisorHooks hooks = {}, StopTimings timings = {});
  ~Supervisor();

  Json launch_bot(const Json& mode);
  Json stop_bot(const Json& mode);
  std::vector<std::string> running();
  Json close();

  void _close_log(const std::string& key);
  void _signal_stop(const std::string& key);

  // The running list as `running` builds it, without refreshing the overlay.
  std::vector<std::string> running_list() const;
  // When each running mode was launched, seconds since the Unix epoch; nothing when unknown.
  std::optional<double> started_at(const std::string& key) const;

  // Shared with the calibration start, which runs under the same lock and records its process in
  // the same tables.
  std::mutex& launch_lock();
  bool key_alive(const std::string& key) const;
  void record(const std::string& key, std::shared_ptr<platform::Process> process,
              std::shared_ptr<platform::File> log, bool with_start_time);
  const Layout& layout() const;
  // The environment every child starts from: the launcher's own, with OPENSSL_CONF added when
  // the legacy configuration lies in HERE.
  platform::Environment child_environment_base() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// What a bot and the calibrator both start with: `env` plus the settings every child program
// gets, the program's own folder as working folder, its output into `log`, and no window.
void set_child_options(platform::ProcessOptions& options, platform::Environment env, const std::filesystem::path& program,
                       platform::File* log);

}  // namespace velmora
