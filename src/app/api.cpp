#include "app/api.h"

namespace velmora {

Api::Api(const Layout& layout, ApiConfig config)
    : layout_(layout), config_(std::move(config)), python_(config_.python_search_path) {
  SupervisorHooks hooks;
  hooks.destroy_window = [this] {
    if (Window* w = _window.load()) w->destroy();
  };
  supervisor_ = std::make_unique<Supervisor>(layout_, python_, std::move(hooks), config_.stop_timings);
  session_ = std::make_unique<session::SessionStore>(layout_);
  transport_ = delivery::make_transport(delivery::TransportConfig{.ca_file = config_.ca_file});
  diag_log_ = std::make_unique<delivery::DiagLog>(layout_.LOG_DIR);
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

Json Api::minimize() {
  if (Window* w = _window.load()) w->minimize();
  return Json{{"ok", true}};
}

Json Api::close() { return supervisor_->close(); }

}  // namespace velmora
