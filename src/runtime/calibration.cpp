#include "runtime/calibration.h"

#include "common/text.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/process.h"
#include "runtime/modes.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

Json failure(const std::string& error) { return Json{{"ok", false}, {"error", error}}; }

}  // namespace

Calibration::Calibration(Supervisor& supervisor, PythonLocator& python) : supervisor_(supervisor), python_(python) {}

Json Calibration::start_calibration() {
  const Layout& layout = supervisor_.layout();
  const fs::path program = layout._bot_path(CALIBRATOR_NAME);
  std::error_code ec;
  // The calibrator arrives with the mushroom mode's files.
  if (!fs::exists(program, ec))
    return failure("Сначала откройте режим «Грибы» один раз (он докачает нужные файлы), затем калибруйте");

  platform::ProcessOptions options;
  if (!layout.FROZEN) {
    auto prefix = python_._python_cmd();
    if (!prefix) return failure("Python не найден на компьютере — установите Python 3 (python.org)");
    options.program = path_from_utf8(prefix->front());
    options.args.assign(prefix->begin() + 1, prefix->end());
    options.args.push_back("-u");
    options.args.push_back(path_to_utf8(program));
  } else {
    options.program = program;
  }
  options.args.push_back("--calibrate");

  const std::string key(CALIBRATION_KEY);
  std::shared_ptr<platform::Process> proc;
  {
    // Never interleaves with a bot launch, from the running test to the recorded process.
    std::lock_guard launch(supervisor_.launch_lock());
    if (supervisor_.key_alive(key)) return failure("калибровка уже идёт");

    // The page polls this right away; the calibrator overwrites it with its own progress. A file
    // that cannot be written is no reason to refuse the run, and its folder is not ours to make.
    try {
      platform::write_file(layout.CALIB_STATUS_FILE,
                           dump_json(Json{{"state", "running"}, {"message", "Запуск калибровки…"}}));
    } catch (...) {
    }

    std::shared_ptr<platform::File> log;
    try {
      fs::create_directories(layout.LOG_DIR);
      log = platform::File::open(layout.LOG_DIR / "calibrate.log", platform::File::Mode::WriteTruncate);
      // Only the launcher's own environment and the common child settings: the calibrator is no
      // mode's bot, so it learns no mode, no stop file and no OpenSSL configuration from us.
      set_child_options(options, platform::Environment::current(), program, log.get());
      proc = platform::Process::start(options);
    } catch (const std::exception& e) {
      return failure(platform::failure_text(e));
    }
    // Replacing the entry releases the handle of an earlier run.
    supervisor_.record(key, proc, std::move(log), /*with_start_time=*/false);
  }
  return Json{{"ok", true}, {"pid", proc->pid()}};
}

Json Calibration::calibration_status() const {
  try {
    auto text = platform::read_file(supervisor_.layout().CALIB_STATUS_FILE,
                                   json_limits::kCalibrationStatus.max_bytes + 1);
    if (!text) return Json::object();
    auto parsed = parse_json(*text, json_limits::kCalibrationStatus);
    if (!parsed || !parsed->is_object()) return Json::object();
    return std::move(*parsed);
  } catch (...) {
    return Json::object();
  }
}

}  // namespace velmora
