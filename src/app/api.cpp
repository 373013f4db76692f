#include "app/api.h"

namespace velmora {
namespace {

// Stands in until the mode settings are connected: the labels of a missing settings file.
class UnsetKeyLabels : public overlay::KeyLabels {
 public:
  std::string start_key_label(const std::string&) override { return "F4"; }
  std::string stop_key_label(const std::string&) override { return "F5"; }
  std::string manual_key_label(const std::string&) override { return "F10"; }
  std::string next_step_hint(const std::string&) override { return "Перейди в игру, чтобы бот заработал"; }
};

}  // namespace

Api::Api(const Layout& layout, ApiConfig config)
    : layout_(layout), config_(std::move(config)), python_(config_.python_search_path) {
  SupervisorHooks hooks;
  hooks.destroy_window = [this] {
    if (Window* w = _window.load()) w->destroy();
  };
  hooks.focus_game_and_hint = [this](const std::string& mode) { status_overlay_->_focus_game_and_hint(mode); };
  hooks.queue_overlay_render = [this](const std::vector<std::string>& modes) {
    status_overlay_->_queue_overlay_render(modes);
  };
  hooks.stop_external_status_overlay = [this] { status_overlay_->_stop_external_status_overlay(); };
  supervisor_ = std::make_unique<Supervisor>(layout_, python_, std::move(hooks), config_.stop_timings);
  game_window_ = config_.game_window ? config_.game_window : std::make_shared<overlay::DesktopGameWindow>();
  key_labels_ = config_.key_labels ? config_.key_labels : std::make_shared<UnsetKeyLabels>();
  status_overlay_ = std::make_unique<overlay::StatusOverlay>(layout_, python_, *supervisor_, *key_labels_, *game_window_);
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

Json Api::set_overlay_enabled(const Json& enabled) { return status_overlay_->set_overlay_enabled(enabled); }

Json Api::minimize() {
  if (Window* w = _window.load()) w->minimize();
  return Json{{"ok", true}};
}

Json Api::close() { return supervisor_->close(); }

}  // namespace velmora
