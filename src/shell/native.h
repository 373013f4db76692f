// The window shell of this operating system: WebKitGTK on Linux, WebView2 on Windows.
#pragma once

#include <memory>

#include "shell/window.h"

namespace velmora::shell {

std::unique_ptr<WindowShell> make_native_shell();

}  // namespace velmora::shell
