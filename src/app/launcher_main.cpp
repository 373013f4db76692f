// velmora-helper / VelmoraHelper.exe: the launcher itself. It reads no command line.
#include "app/self_update.h"
#include "app/startup.h"
#include "shell/native.h"

#ifdef VELMORA_DEMO
#include "platform/environment.h"
#endif

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

int run_launcher() {
  velmora::Layout::Options options;
#ifdef VELMORA_PACKAGED
  options.kind = velmora::LayoutKind::Packaged;
#else
  options.kind = velmora::LayoutKind::Development;
#endif
  options.here = velmora::executable_dir();
  auto shell = velmora::shell::make_native_shell();
  velmora::Launcher launcher;
  launcher.layout = velmora::Layout::make(options);
  launcher.shell = shell.get();
  launcher.gc_cache = [](velmora::Api& api) { api._gc_cache(); };
#ifdef VELMORA_DEMO
  // The demonstration service listens on a port chosen when it starts.
  if (auto origin = velmora::platform::get_env("VELMORA_DEMO_ORIGIN"); origin && !origin->empty())
    launcher.config.api_base = *origin;
#endif
  velmora::add_self_update(launcher);
  return velmora::main(launcher);
}

}  // namespace

#ifdef _WIN32
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return run_launcher(); }
#else
int main() { return run_launcher(); }
#endif
