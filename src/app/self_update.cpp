/*
 * Wires the self-updater into the launcher. In a packaged build, add_self_update first rebuilds
 * the layout around the embedded front end; in every build it sets the start-up update step. That
 * step builds an Updater from the Api's layout, origin, transport and log, and runs it once.
 */
#include "app/self_update.h"

#include "delivery/installation.h"
#include "update/packaged_frontend.h"
#include "update/updater.h"

namespace velmora {

void _check_and_apply_update(Api& api, Window* window) {
  update::UpdaterSetup setup;
  setup.layout = api.layout();
  setup.api_base = api.config().api_base;
  setup.transport = &api.transport();
  setup.diag = &api.diag_log();
  setup.splash_stage = [](Window* w, const Json& text, bool bar) { _splash_stage(w, text, bar); };
  setup.confine = [](const std::filesystem::path& base, const std::string& rel) { return delivery::_safe_target(base, rel); };
  update::Updater(std::move(setup))._check_and_apply_update(window);
}

void add_self_update(Launcher& launcher) {
#ifdef VELMORA_PACKAGED
  Layout::Options options;
  options.kind = LayoutKind::Packaged;
  options.app_dir = launcher.layout.APP_DIR;
  options.here = update::packaged_here(launcher.layout.APP_DIR);
  launcher.layout = Layout::make(options);
#endif
  launcher.check_and_apply_update = [](Api& api, Window& window) { _check_and_apply_update(api, &window); };
}

}  // namespace velmora
