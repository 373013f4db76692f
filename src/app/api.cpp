#include "app/api.h"

namespace velmora {

Api::Api(const Layout& layout, ApiConfig config)
    : layout_(layout), config_(std::move(config)), python_(config_.python_search_path) {
  SupervisorHooks hooks;
  hooks.destroy_window = [this] {
    if (Window* w = _window.load()) w->destroy();
  };
  supervisor_ = std::make_unique<Supervisor>(layout_, python_, std::move(hooks), config_.stop_timings);
  mode_settings_ = std::make_unique<ModeSettings>(layout_.MODE_SETTINGS_FILE);
  calibration_ = std::make_unique<Calibration>(*supervisor_, python_);
  session_ = std::make_unique<session::SessionStore>(layout_);
  transport_ = delivery::make_transport(delivery::TransportConfig{.ca_file = config_.ca_file});
  diag_log_ = std::make_unique<delivery::DiagLog>(layout_.LOG_DIR);
  page_utils_ = std::make_unique<PageUtils>(
      layout_, config_.allowed_external_hosts.value_or(default_external_hosts(config_.api_base)));
}

Api::~Api() = default;

Json Api::get_hwid() { return session_->get_hwid(); }
Json Api::app_version() { return std::string(VERSION); }
Json Api::write_auth(const Json& token, const Json& session_token) { return session_->write_auth(token, session_token); }
Json Api::read_auth() { return session_->read_auth(); }
Json Api::clear_auth() { return session_->clear_auth(); }
Json Api::launch_bot(const Json& mode) { return supervisor_->launch_bot(mode); }
Json Api::stop_bot(const Json& mode) { return supervisor_->stop_bot(mode); }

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

Json Api::minimize() {
  if (Window* w = _window.load()) w->minimize();
  return Json{{"ok", true}};
}

Json Api::close() { return supervisor_->close(); }

}  // namespace velmora
