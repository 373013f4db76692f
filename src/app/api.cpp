/*
 * Builds the bridge object and forwards each page operation to the subsystem that owns it. The
 * constructor creates the subsystems in dependency order and wires them together: supervisor hooks
 * reach back to the window and the status overlay, key labels read the mode settings, and the
 * support report gets a collector that reads the session and the preparations when a report is
 * made. The window pointer is loaded atomically at each use, so the window hooks and `minimize` do
 * nothing until the entry point sets it.
 */
#include "app/api.h"

#include "platform/desktop.h"
#include "platform/registry.h"
#include "runtime/modes.h"

namespace velmora {
namespace {

// The status card and the hint read their key labels from the mode settings, afresh each time.
class SettingsKeyLabels : public overlay::KeyLabels {
 public:
  // Holds a reference, not a copy, so every label reflects the settings as they are at the moment
  // of the call; the settings object must outlive this one.
  explicit SettingsKeyLabels(const ModeSettings& settings) : settings_(settings) {}
  std::string start_key_label(const std::string& m) override { return settings_._start_key_label(m); }
  std::string stop_key_label(const std::string& m) override { return settings_._stop_key_label(m); }
  std::string manual_key_label(const std::string& m) override { return settings_._manual_key_label(m); }
  std::string next_step_hint(const std::string& m) override { return settings_._next_step_hint(m); }

 private:
  const ModeSettings& settings_;
};

// The runtime's own version, as its installer records it; empty where there is none.
std::string webview2_version() {
#ifdef _WIN32
  const std::string key = "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
  const std::pair<platform::RegistryRoot, platform::RegistryView> places[] = {
      {platform::RegistryRoot::LocalMachine, platform::RegistryView::Wow64_32},
      {platform::RegistryRoot::LocalMachine, platform::RegistryView::Default},
      {platform::RegistryRoot::CurrentUser, platform::RegistryView::Default},
  };
  for (const auto& [root, view] : places) {
    // A read that throws counts as absent and the next place is tried; if no place yields a value,
    // and on every other platform, the result is the empty string.
    try {
      if (auto v = platform::read_registry_string(root, key, "pv", view); v && !v->empty() && *v != "0.0.0.0") return *v;
    } catch (...) {
    }
  }
#endif
  return "";
}

}  // namespace

// `python_` is initialised from `config_`, which is declared before it and so already holds the
// moved configuration.
Api::Api(const Layout& layout, ApiConfig config)
    : layout_(layout), config_(std::move(config)), python_(config_.python_search_path) {
  SupervisorHooks hooks;
  // The hooks capture `this` and use `status_overlay_`, which is only created further down; a hook
  // that ran before then would find it null.
  hooks.destroy_window = [this] {
    if (Window* w = _window.load()) w->destroy();
  };
  hooks.focus_game_and_hint = [this](const std::string& mode) { status_overlay_->_focus_game_and_hint(mode); };
  hooks.queue_overlay_render = [this](const std::vector<std::string>& modes) {
    status_overlay_->_queue_overlay_render(modes);
  };
  hooks.stop_external_status_overlay = [this] { status_overlay_->_stop_external_status_overlay(); };
  // The supervisor comes first because calibration and the status overlay take it by reference.
  supervisor_ = std::make_unique<Supervisor>(layout_, python_, std::move(hooks), config_.stop_timings);
  mode_settings_ = std::make_unique<ModeSettings>(layout_.MODE_SETTINGS_FILE);
  calibration_ = std::make_unique<Calibration>(*supervisor_, python_);
  session_ = std::make_unique<session::SessionStore>(layout_);
  transport_ = net::make_transport(net::TransportConfig{.ca_file = config_.ca_file});
  diag_log_ = std::make_unique<net::DiagLog>(layout_.LOG_DIR);
  page_utils_ = std::make_unique<PageUtils>(
      layout_, config_.allowed_external_hosts.value_or(default_external_hosts(config_.api_base)));
  // Replacements given in the configuration take precedence; otherwise the desktop game window and
  // labels read from the mode settings are used.
  game_window_ = config_.game_window ? config_.game_window : std::make_shared<overlay::DesktopGameWindow>();
  key_labels_ = config_.key_labels ? config_.key_labels : std::make_shared<SettingsKeyLabels>(*mode_settings_);
  status_overlay_ = std::make_unique<overlay::StatusOverlay>(layout_, python_, *supervisor_, *key_labels_, *game_window_);
  preparations_ = std::make_unique<delivery::Preparations>(
      layout_, *session_, *transport_, *diag_log_,
      delivery::PreparationOptions{.api_base = config_.api_base, .downloads = config_.downloads});
  // The collector runs each time a report is made, not here, so it reads the session and the
  // preparation states as they stand then.
  support_report_ = std::make_unique<delivery::SupportReport>(
      layout_,
      [this] {
        delivery::ReportFacts facts;
        facts.launcher_version = std::string(VERSION);
        // A system-version query that throws leaves that field at its default instead of failing
        // the whole report.
        try {
          facts.system_version = platform::system_version();
        } catch (...) {
        }
        facts.webview2_version = webview2_version();
        // Whatever could sign someone in: the stored tokens, the session, the device it is bound to.
        const Json auth = session_->read_auth();
        for (const char* field : {"token", "session_token", "hwid"})
          if (auth.is_object() && auth.contains(field) && auth[field].is_string()) facts.secrets.push_back(auth[field]);
        if (const Json hwid = session_->get_hwid(); hwid.is_string()) facts.secrets.push_back(hwid);
        // Each mode whose preparation state is "error" and whose error is a string adds one (mode,
        // error) pair.
        for (const auto& mode : BOT_SCRIPTS) {
          const Json st = preparations_->bot_prepare_status(std::string(mode.key));
          if (st.value("state", "") == "error" && st.contains("error") && st["error"].is_string())
            facts.prep_errors.emplace_back(std::string(mode.key), st["error"].get<std::string>());
        }
        return facts;
      },
      config_.support_report);
}

Api::~Api() = default;

Json Api::get_hwid() { return session_->get_hwid(); }
Json Api::app_version() { return std::string(VERSION); }
Json Api::service_origin() { return config_.api_base; }
Json Api::write_auth(const Json& token, const Json& session_token) { return session_->write_auth(token, session_token); }
Json Api::read_auth() { return session_->read_auth(); }
Json Api::clear_auth() { return session_->clear_auth(); }
Json Api::bot_ready(const Json& mode) { return preparations_->bot_ready(mode); }
Json Api::prepare_bot(const Json& mode) { return preparations_->prepare_bot(mode); }
Json Api::bot_prepare_status(const Json& mode) { return preparations_->bot_prepare_status(mode); }
void Api::_gc_cache() {
  // Only the frozen layout collects blobs; in any other layout this does nothing.
  if (layout_.FROZEN) preparations_->installation()._gc_cache();
}
Json Api::launch_bot(const Json& mode) { return supervisor_->launch_bot(mode); }
Json Api::stop_bot(const Json& mode) { return supervisor_->stop_bot(mode); }

// Copies the supervisor's running mode keys into a JSON array, which is empty when nothing runs.
Json Api::running() {
  Json list = Json::array();
  for (auto& key : supervisor_->running()) list.push_back(key);
  return list;
}

Json Api::get_mode_settings() { return mode_settings_->get_mode_settings(); }
Json Api::save_mode_settings(const Json& mode, const Json& start_key, const Json& stop_key) {
  return mode_settings_->save_mode_settings(mode, start_key, stop_key);
}
Json Api::save_mode_config(const Json& mode, const Json& config) { return mode_settings_->save_mode_config(mode, config); }
Json Api::start_calibration() { return calibration_->start_calibration(); }
Json Api::calibration_status() { return calibration_->calibration_status(); }
Json Api::play_notification(const Json& kind) { return page_utils_->play_notification(kind); }
Json Api::read_log(const Json& mode, const Json& max_chars) { return page_utils_->read_log(mode, max_chars); }
Json Api::open_external(const Json& url) { return page_utils_->open_external(url); }
Json Api::save_diagnostics() { return support_report_->save_diagnostics(); }
Json Api::set_overlay_enabled(const Json& enabled) { return status_overlay_->set_overlay_enabled(enabled); }

// Reports ok even when no window is set yet.
Json Api::minimize() {
  if (Window* w = _window.load()) w->minimize();
  return Json{{"ok", true}};
}

Json Api::close() { return supervisor_->close(); }

}  // namespace velmora
