// The calibration run on real child processes, in both layouts: the fake bot is the packaged
// calibrator, and in the development layout it stands in for the interpreter that runs the script.
#include "runtime/calibration.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/text.h"
#include "platform/files.h"
#include "runtime/modes.h"
#include "support/outside_json.h"
#include "support/support.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

#ifdef _WIN32
const std::string kInterpreter = "python.exe";
#else
const std::string kInterpreter = "python3";
#endif

// Third value of the supervisor's StopTimings; the close test expects close() to take at least
// this long, less 50 ms of slack, before it ends a calibrator that ignores the stop request.
constexpr auto kCloseDeadline = 500ms;
// Printed by the fake programs once they run. Tests wait for it before they end a program: under
// Wine the console host of a program terminated while it was still starting up stays behind.
const Json kUp{{"lines", {"up"}}};

// Polls the log for up to 20 s until a whole "up" line appears; false means the program never got
// that far.
bool shows_up(const fs::path& log) {
  return test::wait_until([&] { return test::read_text(log).find("up\n") != std::string::npos; }, 20s);
}
const Json kRunningStatus{{"state", "running"}, {"message", "Запуск калибровки…"}};

// Sets a variable of this process's own environment for one test.
class ScopedEnv {
 public:
  // Sets the variable at once and removes it in the destructor, so it does not bring back a value
  // the process had before.
  ScopedEnv(const std::string& name, const std::string& value) : name_(name) { set(value.c_str()); }
  ~ScopedEnv() { set(nullptr); }

 private:
  void set(const char* value) {
#ifdef _WIN32
    // A null value removes the variable on Windows, as unsetenv does elsewhere; setenv's third
    // argument 1 overwrites an existing value.
    SetEnvironmentVariableW(widen(name_).c_str(), value ? widen(value).c_str() : nullptr);
#else
    if (value)
      setenv(name_.c_str(), value, 1);
    else
      unsetenv(name_.c_str());
#endif
  }
  std::string name_;
};

// Parameterised on the layout, so every TEST_P below runs once packaged and once in the
// development layout.
class CalibrationTest : public ::testing::TestWithParam<LayoutKind> {
 protected:
  // Order matters: the Supervisor keeps references to layout_ and *python_, and the Calibration
  // keeps references to the supervisor and the locator. Each object is therefore built after what
  // it refers to, and the members are declared in the same order so they are destroyed in reverse.
  void SetUp() override {
    layout_ = test::make_layout(dir_.path(), GetParam());
    python_ = std::make_unique<PythonLocator>(path_to_utf8(tools_.path()));
    // The locator searches only tools_, so in the development layout the copied fake bot is the
    // interpreter it finds.
    supervisor_ = std::make_unique<Supervisor>(layout_, *python_, SupervisorHooks{}, StopTimings{1500ms, 1000ms, kCloseDeadline});
    calibration_ = std::make_unique<Calibration>(*supervisor_, *python_);
    // The folder the status file lives in exists once the launcher has run; tests that need it
    // missing remove it.
    fs::create_directories(layout_.APP_DIR);
  }

  // Closes every child process a test started, so none outlives its temporary folders.
  void TearDown() override { supervisor_->close(); }

  bool packaged() const { return GetParam() == LayoutKind::Packaged; }

  // The program that actually runs: the calibrator itself, or the stand-in interpreter.
  fs::path running_program() const { return packaged() ? layout_._bot_path(CALIBRATOR_NAME) : tools_ / kInterpreter; }

  // Swaps the running program's extension for the given one, for example tools_/python.exe becomes
  // tools_/python.behaviour.json. The fake program reads what to do from one such file and writes
  // what it saw into another.
  fs::path sidecar(const std::string& extension) const {
    fs::path p = running_program();
    p.replace_extension(extension);
    return p;
  }

  // In the development layout the calibrator entry is only a script, so the fake bot is also
  // copied in as the interpreter and given the behaviour. The old report is removed so report()
  // can only see the coming run's report.
  void install_calibrator(const Json& behaviour = kUp) {
    test::install_fake_bot(layout_, std::string(CALIBRATOR_NAME), behaviour);
    if (!packaged()) {
      fs::copy_file(test::fixture_program("fake_bot"), tools_ / kInterpreter, fs::copy_options::overwrite_existing);
      platform::write_file(sidecar(".behaviour.json"), dump_json(behaviour));
    }
    std::error_code ec;
    fs::remove(sidecar(".report.json"), ec);
  }

  // Waits up to 20 s until the report file parses as JSON; nullopt if it never does, for example
  // when the program could not start.
  std::optional<Json> report() {
    std::optional<Json> r;
    test::wait_until([&] { return (r = parse_json(test::read_text(sidecar(".report.json")))).has_value(); }, 20s);
    return r;
  }

  // True once the supervisor no longer reports the calibration key alive, within 15 s.
  bool ended() {
    return test::wait_until([&] { return !supervisor_->key_alive(std::string(CALIBRATION_KEY)); }, 15s);
  }

  fs::path calibrate_log() const { return layout_.LOG_DIR / "calibrate.log"; }
  bool calibrator_up() const { return shows_up(calibrate_log()); }

  // The temporary folders are declared first, so they are removed only after the supervisor and
  // the calibration are gone.
  TempDir dir_{"calib"};
  TempDir tools_{"calibpy"};
  Layout layout_;
  std::unique_ptr<PythonLocator> python_;
  std::unique_ptr<Supervisor> supervisor_;
  std::unique_ptr<Calibration> calibration_;
};

// The third argument names each instantiation, for example CalibrationTest.X/Packaged.
INSTANTIATE_TEST_SUITE_P(Layouts, CalibrationTest, ::testing::Values(LayoutKind::Packaged, LayoutKind::Development),
                         [](const auto& info) { return info.param == LayoutKind::Packaged ? "Packaged" : "Development"; });

// The packaged layout installs nothing, so the calibrator program is missing. The check must come
// before any writing, because neither the log folder nor the status file may appear.
TEST_P(CalibrationTest, WithoutTheMushroomFilesItAsksToOpenThatModeFirst) {
  if (!packaged()) {
    // An interpreter is there; only the script is missing.
    install_calibrator();
    fs::remove(layout_._bot_path(CALIBRATOR_NAME));
  }
  EXPECT_EQ(calibration_->start_calibration(),
            (Json{{"ok", false},
                  {"error", "Сначала откройте режим «Грибы» один раз (он докачает нужные файлы), затем калибруйте"}}));
  EXPECT_FALSE(fs::exists(layout_.LOG_DIR));
  EXPECT_FALSE(fs::exists(layout_.CALIB_STATUS_FILE));
}

// Packaged argv is program and --calibrate. The development argv is interpreter, -u, script and
// --calibrate. The loop checks that the three variables are only inherited: the calibrator has one
// exactly when this process has it, so the legacy configuration beside HERE adds no OPENSSL_CONF.
TEST_P(CalibrationTest, CalibratorGetsItsArgumentFolderAndEnvironment) {
  install_calibrator();
  // Bots get this configuration; the calibrator does not.
  test::write_text(layout_.HERE / "openssl_legacy.cnf", "# legacy\n");
  const Json r = calibration_->start_calibration();
  ASSERT_TRUE(r.value("ok", false)) << dump_json(r);
  const auto rep = report();
  ASSERT_TRUE(rep.has_value());
  const Json& argv = (*rep)["argv"];
  const fs::path script = layout_._bot_path(CALIBRATOR_NAME);
  if (packaged()) {
    ASSERT_EQ(argv.size(), 2u) << dump_json(argv);
  } else {
    ASSERT_EQ(argv.size(), 4u) << dump_json(argv);
    EXPECT_EQ(argv[1], "-u");
    EXPECT_EQ(path_from_utf8(argv[2].get<std::string>()), script);
  }
  EXPECT_EQ(argv.back(), "--calibrate");
  EXPECT_EQ((*rep)["pid"], r["pid"]);
  EXPECT_TRUE(fs::equivalent(path_from_utf8((*rep)["cwd"].get<std::string>()), script.parent_path()));
  EXPECT_TRUE((*rep)["stdin_eof"].get<bool>());
  const Json& env = (*rep)["env"];
  EXPECT_EQ(env.value("VELMORA_INTERACTIVE", ""), "0");
  EXPECT_EQ(env.value("VELMORA_OFFLINE", ""), "0");
  EXPECT_EQ(env.value("PYTHONIOENCODING", ""), "utf-8");
  EXPECT_EQ(env.value("PYTHONUNBUFFERED", ""), "1");
  for (const auto* name : {"VELMORA_MODE", "VELMORA_STOP_FILE", "OPENSSL_CONF"})
    EXPECT_EQ(env.contains(name), platform::get_env(name).has_value()) << name;
  // A calibration run records no start time under its key.
  EXPECT_FALSE(supervisor_->started_at(std::string(CALIBRATION_KEY)).has_value());
}

// Variables the launcher itself holds pass through unchanged, even with the legacy configuration
// file present.
TEST_P(CalibrationTest, VariablesOfTheLaunchersOwnEnvironmentStillReachIt) {
  const ScopedEnv mode("VELMORA_MODE", "from-the-launcher");
  const ScopedEnv conf("OPENSSL_CONF", "own.cnf");
  test::write_text(layout_.HERE / "openssl_legacy.cnf", "# legacy\n");
  install_calibrator();
  ASSERT_TRUE(calibration_->start_calibration().value("ok", false));
  const auto rep = report();
  ASSERT_TRUE(rep.has_value());
  EXPECT_EQ((*rep)["env"].value("VELMORA_MODE", ""), "from-the-launcher");
  EXPECT_EQ((*rep)["env"].value("OPENSSL_CONF", ""), "own.cnf");
}

// The first run stays alive for 1500 ms, long enough for the second start to be refused. After
// each run the log holds only that run's line, so the leftover text and the first run's output are
// both gone.
TEST_P(CalibrationTest, OneRunAtATimeAndEachRunEmptiesTheLog) {
  install_calibrator(Json{{"lines", {"первый прогон"}}, {"exit_after_ms", 1500}});
  fs::create_directories(layout_.LOG_DIR);
  test::write_text(calibrate_log(), "left from an earlier launcher run\n");
  ASSERT_TRUE(calibration_->start_calibration().value("ok", false));
  EXPECT_EQ(calibration_->start_calibration(), (Json{{"ok", false}, {"error", "калибровка уже идёт"}}));
  ASSERT_TRUE(ended());
  EXPECT_EQ(test::read_text(calibrate_log()), "первый прогон\n");

  install_calibrator(Json{{"lines", {"второй"}}, {"exit_after_ms", 0}});
  const Json again = calibration_->start_calibration();
  ASSERT_TRUE(again.value("ok", false)) << dump_json(again);
  ASSERT_TRUE(ended());
  EXPECT_EQ(test::read_text(calibrate_log()), "второй\n");
}

// The stale "done" status must be replaced by the running status as soon as start returns. The
// test then waits for "up" so it never ends a program that is still starting.
TEST_P(CalibrationTest, StatusRightAfterAStartIsRunning) {
  install_calibrator();
  test::write_text(layout_.CALIB_STATUS_FILE, R"({"state": "done", "message": "a long message from the calibrator's last run"})");
  ASSERT_TRUE(calibration_->start_calibration().value("ok", false));
  EXPECT_EQ(calibration_->calibration_status(), kRunningStatus);
  EXPECT_EQ(test::read_text(layout_.CALIB_STATUS_FILE),
            "{\"state\": \"running\", \"message\": "
            "\"\\u0417\\u0430\\u043f\\u0443\\u0441\\u043a \\u043a\\u0430\\u043b\\u0438\\u0431\\u0440\\u043e\\u0432\\u043a\\u0438\\u2026\"}");
  EXPECT_TRUE(calibrator_up());
}

// A missing file, empty text, a JSON value that is not an object, and truncated text all read as
// an empty object. A valid object comes back as written; comparing dumps also checks that member
// order is kept.
TEST_P(CalibrationTest, StatusIsWhateverObjectTheCalibratorWrote) {
  const std::vector<std::pair<std::optional<std::string>, Json>> cases{
      {std::nullopt, Json::object()},
      {"", Json::object()},
      {"[1, 2]", Json::object()},
      {"null", Json::object()},
      {"\"done\"", Json::object()},
      {R"({"state": "running", "progress": )", Json::object()},
      {R"({"state": "done", "offsets": [1, -2], "ok": true, "zz": null, "a": 1})",
       Json{{"state", "done"}, {"offsets", {1, -2}}, {"ok", true}, {"zz", nullptr}, {"a", 1}}},
  };
  // The file is removed first so a case without text really has no file.
  for (const auto& [text, expected] : cases) {
    std::error_code ec;
    fs::remove(layout_.CALIB_STATUS_FILE, ec);
    if (text) test::write_text(layout_.CALIB_STATUS_FILE, *text);
    const Json got = calibration_->calibration_status();
    EXPECT_EQ(dump_json(got), dump_json(expected)) << text.value_or("(no file)");
  }
}

TEST_P(CalibrationTest, StatusOfBadShapeIsAnEmptyObject) {
  // Accepted cases carry a member "k"; every rejected one must read as an empty object rather than
  // a partial value.
  for (const auto& c : test::outside_json_cases(json_limits::kCalibrationStatus)) {
    test::write_text(layout_.CALIB_STATUS_FILE, c.text);
    const Json got = calibration_->calibration_status();
    EXPECT_EQ(got.contains("k"), c.accepted) << c.name;
    if (!c.accepted) {
      EXPECT_EQ(got, Json::object()) << c.name;
    }
  }
}

// Calibration and bots are counted apart: the bot launches, running() lists only "farm", and the
// calibration key stays alive beside it.
TEST_P(CalibrationTest, BotLaunchBesideTheCalibratorProceedsAndIsTheOnlyOneListed) {
  install_calibrator();
  ASSERT_TRUE(calibration_->start_calibration().value("ok", false));
  ASSERT_TRUE(report().has_value());
  test::install_fake_bot(layout_, "farm_bot", kUp);
  const Json launched = supervisor_->launch_bot("farm");
  ASSERT_TRUE(launched.value("ok", false)) << dump_json(launched);
  EXPECT_EQ(supervisor_->running(), (std::vector<std::string>{"farm"}));
  EXPECT_TRUE(supervisor_->key_alive(std::string(CALIBRATION_KEY)));
  EXPECT_TRUE(shows_up(layout_.log_file("farm")));
}

// The reverse order also works: a running bot does not block calibration, and calibration does not
// appear in running().
TEST_P(CalibrationTest, CalibrationStartsWhileABotRuns) {
  install_calibrator();
  test::install_fake_bot(layout_, "rock_collector", kUp);
  ASSERT_TRUE(supervisor_->launch_bot("rock").value("ok", false));
  ASSERT_TRUE(shows_up(layout_.log_file("rock")));
  const Json r = calibration_->start_calibration();
  ASSERT_TRUE(r.value("ok", false)) << dump_json(r);
  EXPECT_EQ(supervisor_->running(), (std::vector<std::string>{"rock"}));
  EXPECT_TRUE(calibrator_up());
}

// close() must write the stop file for the "__calibrate__" key, wait out the deadline, then end
// the program by force.
TEST_P(CalibrationTest, CloseAsksItToStopAndTerminatesItAtTheDeadline) {
  // The calibrator is told of no stop file, so it can only be ended by force.
  install_calibrator(Json{{"honour_stop", true}});
  ASSERT_TRUE(calibration_->start_calibration().value("ok", false));
  ASSERT_TRUE(report().has_value());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(supervisor_->close(), (Json{{"ok", true}}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, kCloseDeadline - 50ms) << "close did not wait for it";
  EXPECT_TRUE(fs::exists(layout_.stop_file("__calibrate__")));
  EXPECT_TRUE(ended());
}

// The running program's bytes are replaced, so in the packaged layout the calibrator is broken and
// in the development layout the interpreter is.
TEST_P(CalibrationTest, ProgramThatCannotStartGivesTheSystemTextAndRecordsNothing) {
  install_calibrator();
  // Whatever actually runs is no program at all.
  test::write_text(running_program(), "this is not a program");
#ifndef _WIN32
  // Giving the owner execute permission makes the start fail because of the file's format, not
  // because of a permission check.
  fs::permissions(running_program(), fs::perms::owner_all);
#endif
  const Json r = calibration_->start_calibration();
  EXPECT_FALSE(r.value("ok", true));
  EXPECT_FALSE(r.value("error", "").empty());
  // Exactly two members, ok and error, so no pid is reported.
  EXPECT_EQ(r.size(), 2u) << dump_json(r);
  EXPECT_FALSE(supervisor_->key_alive(std::string(CALIBRATION_KEY)));
  // The running status was written before the launch failed and is left as it is.
  EXPECT_EQ(calibration_->calibration_status(), kRunningStatus) << "the status file keeps what the start wrote";
  install_calibrator();
  EXPECT_TRUE(calibration_->start_calibration().value("ok", false)) << "the failed start blocks nothing";
  EXPECT_TRUE(calibrator_up());
}

// The locator is given an empty folder, so no interpreter exists. The start fails with the short
// message, before any log folder is made.
TEST(CalibrationDevelopment, WithoutAnInterpreterItSaysSoBriefly) {
  TempDir dir("calibnopy"), empty("nopy");
  const Layout layout = test::make_layout(dir.path(), LayoutKind::Development);
  test::install_fake_bot(layout, std::string(CALIBRATOR_NAME));
  PythonLocator python(path_to_utf8(empty.path()));
  Supervisor supervisor(layout, python);
  Calibration calibration(supervisor, python);
  EXPECT_EQ(calibration.start_calibration(),
            (Json{{"ok", false}, {"error", "Python не найден на компьютере — установите Python 3 (python.org)"}}));
  EXPECT_FALSE(fs::exists(layout.LOG_DIR));
}

// APP_DIR is never created here. The start still succeeds, writes no status file and does not make
// the folder, so the status reads as an empty object. The calibrator's log still appears, so the
// log folder is created independently.
TEST(CalibrationDevelopment, MissingStateFolderIsNotCreatedForTheStatusFile) {
  TempDir dir("calibnoapp"), tools("calibpy");
  const Layout layout = test::make_layout(dir.path(), LayoutKind::Development);
  test::install_fake_bot(layout, std::string(CALIBRATOR_NAME));
  fs::copy_file(test::fixture_program("fake_bot"), tools / kInterpreter);
  // replace_extension changes behaviour in place, giving the sidecar beside the copied
  // interpreter.
  fs::path behaviour = tools / kInterpreter;
  platform::write_file(behaviour.replace_extension(".behaviour.json"), dump_json(kUp));
  PythonLocator python(path_to_utf8(tools.path()));
  Supervisor supervisor(layout, python, {}, StopTimings{1500ms, 1000ms, kCloseDeadline});
  Calibration calibration(supervisor, python);
  ASSERT_FALSE(fs::exists(layout.APP_DIR));
  const Json r = calibration.start_calibration();
  EXPECT_TRUE(r.value("ok", false)) << dump_json(r);
  EXPECT_FALSE(fs::exists(layout.CALIB_STATUS_FILE));
  EXPECT_EQ(calibration.calibration_status(), Json::object());
  EXPECT_TRUE(shows_up(layout.LOG_DIR / "calibrate.log"));
  // There is no fixture TearDown here, so the started calibrator is closed by hand.
  supervisor.close();
}

}  // namespace
}  // namespace velmora
