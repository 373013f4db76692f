// The bridge object: one instance for the life of the process, owning every subsystem. Each
// operation delegates to its subsystem; the dispatch table in bridge.h reaches them by name.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "overlay/game_window.h"
#include "overlay/key_labels.h"
#include "overlay/status_overlay.h"
#include "runtime/layout.h"
#include "runtime/python.h"
#include "runtime/supervisor.h"
#include "shell/window.h"

namespace velmora {

struct ApiConfig {
  std::string api_base = VELMORA_API_BASE;
  // A CA certificate trusted in addition to the system's store (test servers only).
  std::optional<std::filesystem::path> ca_file;
  // Replaces PATH when looking for the Python interpreter (tests only).
  std::optional<std::string> python_search_path;
  StopTimings stop_timings;
  // Stand-ins for the desktop's game window and for the key labels of the mode settings (tests only).
  std::shared_ptr<overlay::GameWindow> game_window;
  std::shared_ptr<overlay::KeyLabels> key_labels;
};

class Api {
 public:
  explicit Api(const Layout& layout, ApiConfig config = {});
  ~Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  const Layout& layout() const { return layout_; }
  const ApiConfig& config() const { return config_; }
  Supervisor& supervisor() { return *supervisor_; }
  overlay::StatusOverlay& status_overlay() { return *status_overlay_; }

  // Set once by the entry point before the event loop starts, only read afterwards.
  std::atomic<Window*> _window{nullptr};

  // Operations for the page.
  Json app_version();
  Json launch_bot(const Json& mode);
  Json stop_bot(const Json& mode);
  Json running();
  Json set_overlay_enabled(const Json& enabled);
  Json minimize();
  Json close();

 private:
  Layout layout_;
  ApiConfig config_;
  PythonLocator python_;
  std::unique_ptr<Supervisor> supervisor_;
  std::shared_ptr<overlay::GameWindow> game_window_;
  std::shared_ptr<overlay::KeyLabels> key_labels_;
  std::unique_ptr<overlay::StatusOverlay> status_overlay_;
};

}  // namespace velmora
