// The bridge object: one instance for the life of the process, owning every subsystem. Each
// operation delegates to its subsystem; the dispatch table in bridge.h reaches them by name.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "app/page_utils.h"
#include "common/json.h"
#include "delivery/preparation.h"
#include "delivery/support_report.h"
#include "net/diag_log.h"
#include "net/transport.h"
#include "overlay/game_window.h"
#include "overlay/key_labels.h"
#include "overlay/status_overlay.h"
#include "runtime/calibration.h"
#include "runtime/layout.h"
#include "runtime/mode_settings.h"
#include "runtime/python.h"
#include "runtime/supervisor.h"
#include "session/session_store.h"
#include "shell/window.h"

namespace velmora {

struct ApiConfig {
  std::string api_base = VELMORA_API_BASE;
  // A CA certificate trusted in addition to the system's store (test servers only).
  std::optional<std::filesystem::path> ca_file;
  // Replaces PATH when looking for the Python interpreter (tests only).
  std::optional<std::string> python_search_path;
  StopTimings stop_timings;
  // The domains external links may open; nothing: the default list for `api_base`.
  std::optional<std::vector<std::string>> allowed_external_hosts;
  // Stand-ins for the desktop's game window and for the key labels of the mode settings (tests only).
  std::shared_ptr<overlay::GameWindow> game_window;
  std::shared_ptr<overlay::KeyLabels> key_labels;
  // The pause before repeating a blob request answered with 429 (tests only shorten it).
  delivery::DownloaderOptions downloads;
  // Where the support report goes and how its folder is shown (tests only replace them).
  delivery::SupportReportHooks support_report;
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
  ModeSettings& mode_settings() { return *mode_settings_; }
  session::SessionStore& session() { return *session_; }
  net::Transport& transport() { return *transport_; }
  net::DiagLog& diag_log() { return *diag_log_; }
  PageUtils& page_utils() { return *page_utils_; }
  overlay::StatusOverlay& status_overlay() { return *status_overlay_; }
  delivery::Preparations& preparations() { return *preparations_; }

  // Set once by the entry point before the event loop starts, only read afterwards.
  std::atomic<Window*> _window{nullptr};

  // Operations for the page.
  Json get_hwid();
  Json app_version();
  // The service origin this launcher talks to, for the page's own exchanges with it (sign-in).
  Json service_origin();
  Json write_auth(const Json& token, const Json& session_token);
  Json read_auth();
  Json clear_auth();
  Json bot_ready(const Json& mode);
  Json prepare_bot(const Json& mode);
  Json bot_prepare_status(const Json& mode);
  Json launch_bot(const Json& mode);
  Json stop_bot(const Json& mode);
  Json running();
  Json get_mode_settings();
  Json save_mode_settings(const Json& mode, const Json& start_key, const Json& stop_key);
  Json save_mode_config(const Json& mode, const Json& config);
  Json start_calibration();
  Json calibration_status();
  Json play_notification(const Json& kind);
  Json read_log(const Json& mode, const Json& max_chars);
  Json set_overlay_enabled(const Json& enabled);
  Json minimize();
  Json close();
  Json open_external(const Json& url);
  Json save_diagnostics();

  // The start-up worker's collection of unreferenced blobs (packaged layout only).
  void _gc_cache();

 private:
  Layout layout_;
  ApiConfig config_;
  PythonLocator python_;
  std::unique_ptr<Supervisor> supervisor_;
  std::unique_ptr<ModeSettings> mode_settings_;
  std::unique_ptr<Calibration> calibration_;
  std::unique_ptr<session::SessionStore> session_;
  // Built in the constructor, before any other thread, and only read afterwards.
  std::unique_ptr<net::Transport> transport_;
  std::unique_ptr<net::DiagLog> diag_log_;
  std::unique_ptr<PageUtils> page_utils_;
  std::shared_ptr<overlay::GameWindow> game_window_;
  std::shared_ptr<overlay::KeyLabels> key_labels_;
  std::unique_ptr<overlay::StatusOverlay> status_overlay_;
  // Last, so it goes first: its threads use the session, the transport and the log.
  std::unique_ptr<delivery::Preparations> preparations_;
  std::unique_ptr<delivery::SupportReport> support_report_;
};

}  // namespace velmora
