// The update manifest (the release document) as the service sends it, through the whole check:
// whatever it says, with the same bytes served as the archive (so no archive can match its
// checksum), no script is ever started and the temporary folder is left empty.
#include "delivery/installation.h"
#include "fuzz_support.h"
#include "net/diag_log.h"
#include "update/updater.h"

using namespace velmora;
namespace fs = std::filesystem;

namespace {

class Canned : public net::Transport {
 public:
  std::string body;
  net::ReplyHead _urlopen(const net::Request&, std::chrono::milliseconds, const net::ReplySink& sink) override {
    net::ReplyHead head{.status = 200, .headers = {}};
    if (sink.on_head) sink.on_head(head);
    if (sink.on_data && !body.empty()) sink.on_data(body);
    return head;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Layout layout = [] {
    Layout::Options o;
    o.kind = LayoutKind::Packaged;
    o.here = fuzz::scratch() / "install";
    o.app_dir = fuzz::scratch() / "app";
    fs::create_directories(o.here);
    return Layout::make(o);
  }();
  const fs::path temp = fuzz::scratch() / "temp";
  fs::create_directories(temp);
  Canned transport;
  transport.body = std::string(fuzz::text_of(data, size));
  net::DiagLog diag(layout.LOG_DIR);
  int started = 0;
  update::UpdaterSetup setup;
  setup.layout = layout;
  setup.api_base = "https://127.0.0.1:9";
  setup.transport = &transport;
  setup.diag = &diag;
  setup.confine = [](const fs::path& base, const std::string& rel) { return delivery::_safe_target(base, rel); };
  setup.install_dir = layout.HERE;
  setup.temp_root = temp;
  setup.start_script = [&](const platform::ProcessOptions&) { ++started; };
  setup.end_process = [] {};
  update::Updater(std::move(setup))._check_and_apply_update(nullptr);
  fuzz::check(started == 0, "a script was started for an archive that cannot match");
  fuzz::check(fs::is_empty(temp), "the temporary folder was left behind");
  fs::remove_all(layout.LOG_DIR);  // the diagnostics log would grow with every input
  return 0;
}
