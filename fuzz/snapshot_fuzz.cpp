// The status snapshot over any log tail: for every mode it gives a snapshot of valid UTF-8 without
// failing. libFuzzer's own time limit per input is what bounds the time.
#include "common/text.h"
#include "fuzz_support.h"
#include "overlay/status_snapshot.h"
#include "platform/files.h"
#include "runtime/modes.h"

using namespace velmora;
namespace fs = std::filesystem;

namespace {

struct Labels : overlay::KeyLabels {
  std::string start_key_label(const std::string&) override { return "F4"; }
  std::string stop_key_label(const std::string&) override { return "F5"; }
  std::string manual_key_label(const std::string&) override { return "F10"; }
  std::string next_step_hint(const std::string&) override { return "дальше"; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Layout layout = [] {
    Layout::Options o;
    o.kind = LayoutKind::Packaged;
    o.here = fuzz::scratch() / "here";
    o.app_dir = fuzz::scratch() / "app";
    fs::create_directories(o.here);
    fs::create_directories(*o.app_dir);
    Layout l = Layout::make(o);
    fs::create_directories(l.LOG_DIR);
    return l;
  }();
  static Labels labels;
  const overlay::SnapshotSources sources{layout, labels, [](const std::string&) { return std::optional<double>(1.7e9); }};
  const std::string_view tail = fuzz::text_of(data, size);
  // One mode's log per input keeps each run short; the first byte picks it.
  const auto& mode = BOT_SCRIPTS[size ? data[0] % BOT_SCRIPTS.size() : 0];
  const std::string key(mode.key);
  platform::write_file(layout.log_file(key), tail);
  const overlay::StatusSnapshot s = overlay::_overlay_snapshot(sources, key, {});
  for (const std::string* field : {&s.name, &s.status, &s.detail, &s.counter, &s.stop_key})
    fuzz::check(is_valid_utf8(*field), "a snapshot field is not UTF-8", *field);
  const std::string text = repair_utf8(tail);
  (void)overlay::_last_overlay_action(key, text);
  fuzz::check(is_valid_utf8(overlay::_overlay_counter(key, text)), "a counter that is not UTF-8");
  return 0;
}
