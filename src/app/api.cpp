#include "app/api.h"

namespace velmora {

Api::Api(const Layout& layout, ApiConfig config)
    : layout_(layout), config_(std::move(config)), python_(config_.python_search_path) {
  SupervisorHooks hooks;
  hooks.destroy_window = [this] {
    if (Window* w = _window.load()) w->destroy();
  };
  supervisor_ = std::make_unique<Supervisor>(layout_, python_, std::move(hooks), config_.stop_timings);
  page_utils_ = std::make_unique<PageUtils>(
      layout_, config_.allowed_external_hosts.value_or(default_external_hosts(config_.api_base)));
}

Api::~Api() = default;

Json Api::app_version() { return std::string(VERSION); }
Json Api::launch_bot(const Json& mode) { return supervisor_->launch_bot(mode); }
Json Api::stop_bot(const Json& mode) { return supervisor_->stop_bot(mode); }

Json Api::running() {
  Json list = Json::array();
  for (auto& key : supervisor_->running()) list.push_back(key);
  return list;
}

Json Api::play_notification(const Json& kind) { return page_utils_->play_notification(kind); }
Json Api::read_log(const Json& mode, const Json& max_chars) { return page_utils_->read_log(mode, max_chars); }
Json Api::open_external(const Json& url) { return page_utils_->open_external(url); }

Json Api::minimize() {
  if (Window* w = _window.load()) w->minimize();
  return Json{{"ok", true}};
}

Json Api::close() { return supervisor_->close(); }

}  // namespace velmora
