// What the self-update subsystem adds to the launcher's start: the packaged layout of the
// packaged build, and the self-updater as the start-up worker's first step.
#pragma once

#include "app/api.h"
#include "app/startup.h"
#include "shell/window.h"

namespace velmora {

// The updater on the bridge object's layout, service origin, transport and diagnostics log,
// reporting to the splash page of `window` (null: no status texts). Acts in the packaged layout
// only; when it applies an update, the process ends inside this call.
void _check_and_apply_update(Api& api, Window* window);

// The one call for main, after it filled in the launcher. In a VELMORA_PACKAGED build the layout
// becomes the packaged one, its HERE the embedded front end written out under APP_DIR; in every
// build the start-up worker's update step becomes _check_and_apply_update.
void add_self_update(Launcher& launcher);

}  // namespace velmora
