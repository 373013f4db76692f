// Rewrites one of the launcher's own state files without end, through the launcher's own writer,
// until it is killed: state_writer installed|status APP_DIR. Document n records n in two places
// (the revision and the number of blob names; the counter and the detail), so a reader can tell a
// whole document from a torn or mixed one.
#include <string>
#include <vector>

#include "common/text.h"
#include "delivery/installation.h"
#include "overlay/status_overlay.h"
#include "runtime/layout.h"
#include "runtime/python.h"
#include "runtime/supervisor.h"

using namespace velmora;

namespace {

struct Labels : overlay::KeyLabels {
  std::string start_key_label(const std::string&) override { return "F4"; }
  std::string stop_key_label(const std::string&) override { return "F5"; }
  std::string manual_key_label(const std::string&) override { return "F10"; }
  std::string next_step_hint(const std::string&) override { return ""; }
};

struct NoGame : overlay::GameWindow {
  std::optional<overlay::ClientRect> _game_rect() override { return std::nullopt; }
  void _focus_game() override {}
};

std::string blob_name(long long n) {
  std::string hex = std::to_string(n);
  return std::string(40 - hex.size(), '0') + hex;
}

int run(const std::vector<std::string>& argv) {
  if (argv.size() != 3) return 2;
  Layout::Options options;
  options.kind = LayoutKind::Packaged;
  options.here = path_from_utf8(argv[2]);
  options.app_dir = path_from_utf8(argv[2]);
  const Layout layout = Layout::make(options);
  if (argv[1] == "installed") {
    delivery::Installation installation(layout);
    // The number of names cycles, so documents of very different lengths follow each other.
    for (long long n = 1;; ++n) {
      std::vector<std::string> hashes;
      for (long long i = 0; i < n % 97; ++i) hashes.push_back(blob_name(i));
      installation._mark_installed("mushroom", std::to_string(n), hashes);
    }
  }
  if (argv[1] == "status") {
    PythonLocator python;
    Supervisor supervisor(layout, python);
    Labels labels;
    NoGame game;
    overlay::StatusOverlay overlay(layout, python, supervisor, labels, game);
    for (long long n = 1;; ++n) {
      const std::string id = std::to_string(n);
      overlay._write_external_status(Json{{"name", "Сбор грибов"},
                                          {"status", "работает"},
                                          {"detail", "документ " + id + std::string(n % 61, '.')},
                                          {"counter", id},
                                          {"visible", true},
                                          {"launcher_pid", 1}});
    }
  }
  return 2;
}

}  // namespace

#ifdef _WIN32
#include <windows.h>
int wmain(int argc, wchar_t** wargv) {
  std::vector<std::string> argv;
  for (int i = 0; i < argc; ++i) argv.push_back(narrow(wargv[i]));
  return run(argv);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv, argv + argc)); }
#endif
