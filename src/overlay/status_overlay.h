// The overlay program above the game: started in hint mode after a launch, and in status mode
// while bots run, fed with the status file that every refresh rewrites. The launcher never stops
// it; it reads the hidden document, or notices that the launcher is gone, and ends by itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "overlay/game_window.h"
#include "overlay/key_labels.h"
#include "overlay/status_snapshot.h"
#include "platform/process.h"
#include "runtime/layout.h"
#include "runtime/python.h"
#include "runtime/supervisor.h"

namespace velmora::overlay {

class StatusOverlay {
 public:
  StatusOverlay(const Layout& layout, PythonLocator& python, Supervisor& supervisor, KeyLabels& labels,
                GameWindow& game);

  // The player's switch for the status card; refreshes the card at once.
  Json set_overlay_enabled(const Json& enabled);

  // After a launch: measure the game, bring it to the front and show the mode's next-step hint.
  void _focus_game_and_hint(const std::string& mode);
  void _show_hint(const std::string& text, const std::optional<ClientRect>& rect);

  // One refresh with the running modes in the order `running` lists them.
  void _queue_overlay_render(const std::vector<std::string>& modes);
  void _sync_overlay();
  void _sync_external_status_overlay(const std::string& mode, const std::vector<std::string>& other_modes);
  void _stop_external_status_overlay();
  void _write_external_status(const Json& document);
  // The status-mode command line, program first; nothing when the overlay program is missing.
  std::optional<std::vector<std::string>> _status_overlay_command();

  StatusSnapshot _overlay_snapshot(const std::string& mode, const std::vector<std::string>& extra_modes);

  // False whenever the launcher starts; never stored.
  std::atomic<bool> _overlay_enabled{false};
  // Guards every write of the status file and every look at or change of the program's handle.
  std::mutex _status_overlay_lock;
  // The status-mode program this launcher started last.
  std::shared_ptr<platform::Process> _status_overlay_proc;

 private:
  // The overlay program's command line up to its own arguments; nothing when it is missing.
  std::optional<std::vector<std::string>> program_command();
  Json hidden_document() const;

  const Layout& layout_;
  PythonLocator& python_;
  Supervisor& supervisor_;
  KeyLabels& labels_;
  GameWindow& game_;
  const std::int64_t launcher_pid_;
};

}  // namespace velmora::overlay
