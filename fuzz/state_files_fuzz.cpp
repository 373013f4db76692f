// The state files other programs write or damage: whatever a file holds, its reader gives an
// object, and a write that follows leaves a file that reads back with what was written (or is
// refused and leaves the file as it was). The first byte picks the file; the rest is its content.
#include <filesystem>

#include "delivery/installation.h"
#include "fuzz_support.h"
#include "platform/files.h"
#include "runtime/calibration.h"
#include "runtime/mode_settings.h"
#include "session/session_store.h"

using namespace velmora;
namespace fs = std::filesystem;

namespace {

// The layout is built once per process, so every input shares one scratch tree. Files left by one
// input remain for the next, and each case therefore writes its file before reading it.
const Layout& layout() {
  static const Layout l = [] {
    Layout::Options o;
    o.kind = LayoutKind::Packaged;
    o.here = fuzz::scratch() / "here";
    o.app_dir = fuzz::scratch() / "app";
    fs::create_directories(o.here);
    fs::create_directories(*o.app_dir);
    return Layout::make(o);
  }();
  return l;
}

// Reads the file back and parses it under the same limits its reader uses; gives nullopt when the
// file cannot be read or does not parse within those limits.
std::optional<Json> reread(const fs::path& file, const JsonLimits& limits) {
  const auto text = platform::read_file(file);
  return text ? parse_json(*text, limits) : std::nullopt;
}

}  // namespace

// An empty input is skipped, since it has no first byte to pick the file.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string content(fuzz::text_of(data + 1, size - 1));
  const Layout& l = layout();
  // Case 0 is the mode settings, 1 the auth file, 2 the installed map, 3 the calibration status; a
  // first byte of 0x06 gives 6 % 4 = 2, the installed map.
  switch (data[0] % 4) {
    case 0: {
      const fs::path file = l.APP_DIR / "mode_settings.json";
      platform::write_file(file, content);
      ModeSettings settings(file);
      fuzz::check(settings.get_mode_settings().is_object(), "mode settings that are no object");
      (void)settings._start_key_label("rock");
      (void)settings._manual_key_label("fishing");
      // The save's own "ok" decides which check applies. When it is true, key 65 must read back
      // under "rock"; when it is false, the file must still hold exactly the content written
      // above.
      const Json saved = settings.save_mode_settings("rock", 65);
      const auto back = reread(file, json_limits::kModeSettings);
      if (saved.value("ok", false)) {
        fuzz::check(back && (*back)["rock"]["start_key"] == 65, "a saved key that does not read back");
      } else {
        fuzz::check(platform::read_file(file) == content, "a refused save changed the file");
      }
      break;
    }
    case 1: {
      platform::write_file(l.AUTH_FILE, content);
      // The device id is fixed to "hwid", so a successful write must record that value and return
      // the session token through `_read_session`.
      session::SessionStore store(l, [] { return std::string("hwid"); });
      fuzz::check(store.read_auth().is_object(), "a session that is no object");
      (void)store._read_session();
      const Json written = store.write_auth("token", "session");
      const auto back = reread(l.AUTH_FILE, json_limits::kAuthFile);
      if (written.value("ok", false)) {
        fuzz::check(back && (*back)["hwid"] == "hwid", "a written session that does not read back");
        fuzz::check(store._read_session().token == std::optional<std::string>("session"), "the session token got lost");
      } else {
        fuzz::check(platform::read_file(l.AUTH_FILE) == content, "a refused write changed the file");
      }
      break;
    }
    case 2: {
      platform::write_file(l.INSTALLED_FILE, content);
      delivery::Installation inst(l);
      fuzz::check(inst._installed_map().is_object(), "an installed map that is no object");
      (void)inst._installed_revision("rock");
      (void)inst._bot_ready("rock");
      // Marking has no refusal branch here: afterwards the file must parse as an object and the
      // revision must read "r1", whatever the file held before.
      inst._mark_installed("rock", "r1", {"b"});
      const auto back = reread(l.INSTALLED_FILE, json_limits::kDefault);
      fuzz::check(back && back->is_object(), "an installed map that does not read back");
      fuzz::check(inst._installed_revision("rock") == std::optional<std::string>("r1"), "the revision got lost");
      break;
    }
    case 3: {
      platform::write_file(l.CALIB_STATUS_FILE, content);
      // These are static, so they are built on the first input that reaches this case and kept for
      // later ones; each input only rewrites the status file before reading it.
      static PythonLocator python(std::string{});
      static Supervisor supervisor(l, python);
      static Calibration calibration(supervisor, python);
      fuzz::check(calibration.calibration_status().is_object(), "a calibration status that is no object");
      break;
    }
  }
  return 0;
}
