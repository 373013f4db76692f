// The supervisor on real child processes: the fake bot started as each mode's program.
#include "runtime/supervisor.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "common/text.h"
#include "platform/files.h"
#include "runtime/modes.h"
#include "support/support.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

// Runs the Supervisor against real child processes: each test installs the fake bot under a mode's
// program name, launches it, and checks the bot's report, log file and stop file alongside the
// supervisor's own records (running, key_alive, started_at). The SupervisorTest fixture builds a
// packaged layout in a temporary folder and records the focus and overlay hooks under a mutex. The
// behaviour JSON passed at install decides whether the fake bot honours its stop file, prints
// lines or exits at once. Two tests hold the stop finisher inside its hook to race a relaunch
// against a finished stop, and a subclass measures the default stop timings.
const Json kStays = Json{{"honour_stop", true}};
// A bot that does not honour its stop file, so only the supervisor's own deadline can end it after
// a stop.
const Json kIgnoresStop = Json{{"honour_stop", false}};

// Dereferences bot_script's result unchecked, so it may only be called for modes that have a
// program.
std::string program_of(const std::string& mode) { return std::string(*bot_script(mode)); }

class SupervisorTest : public ::testing::Test {
 protected:
  // Tests pass explicit timings; SupervisorDeadlineTest passes StopTimings{} to measure the
  // defaults instead.
  explicit SupervisorTest(StopTimings timings = {1500ms, 1000ms, 2500ms}) : timings_(timings) {}

  void SetUp() override {
    layout_ = test::make_layout(dir_.path(), LayoutKind::Packaged);
    // The hooks append under hook_mutex_ because the test body later reads the vectors while
    // holding that mutex.
    hooks_.focus_game_and_hint = [this](const std::string& m) {
      std::lock_guard lock(hook_mutex_);
      focused_.push_back(m);
    };
    hooks_.queue_overlay_render = [this](const std::vector<std::string>& modes) {
      std::lock_guard lock(hook_mutex_);
      rendered_.push_back(modes);
    };
    // The hooks are set before the supervisor is built. The gated tests replace hooks_ and then
    // build a fresh Supervisor so that their hook takes effect.
    supervisor_ = std::make_unique<Supervisor>(layout_, python_, hooks_, timings_);
  }

  void TearDown() override {
    // Whatever a test left running ends here, quickly.
    supervisor_->close();
  }

  // Writes the fake bot under the mode's program name. kStays makes it run until it sees its stop
  // file.
  void install(const std::string& mode, const Json& behaviour = kStays) {
    test::install_fake_bot(layout_, program_of(mode), behaviour);
  }

  // Returns the supervisor's reply: {"ok":true,"pid":...} on success, otherwise ok false with an
  // error and sometimes a busy mode.
  Json launch(const std::string& mode) { return supervisor_->launch_bot(mode); }

  // Waits until the fake bot of the mode reported its start, so its process surely runs.
  Json launched(const std::string& mode, const Json& behaviour = kStays) {
    install(mode, behaviour);
    Json r = launch(mode);
    EXPECT_EQ(r.value("ok", false), true) << dump_json(r);
    // Waiting for the report file matters: a launch reply alone does not prove the child has
    // reached its own code.
    EXPECT_TRUE(test::wait_for_report(layout_, program_of(mode)).has_value()) << mode << " never started";
    return r;
  }

  // Succeeds only if the process ends within 15 s and then its stop file disappears within 5 s.
  // The file is removed after the process ends, so checking it first could pass too early.
  bool stop_finished(const std::string& mode) {
    return test::wait_until([&] { return !supervisor_->key_alive(mode); }, 15s) &&
           test::wait_until([&] { return !fs::exists(layout_.stop_file(mode)); }, 5s);
  }

  TempDir dir_{"sup"};
  Layout layout_;
  PythonLocator python_;
  SupervisorHooks hooks_;
  StopTimings timings_;
  // Held by pointer so that the gated tests can swap in a supervisor built with their own hooks.
  std::unique_ptr<Supervisor> supervisor_;
  // Guards focused_ and rendered_, which the hooks fill and the tests read.
  std::mutex hook_mutex_;
  std::vector<std::string> focused_;
  std::vector<std::vector<std::string>> rendered_;
};

TEST_F(SupervisorTest, SecondQuickLaunchOfOneModeIsAlreadyRunning) {
  install("rock");
  Json first = launch("rock");
  // The second launch comes before the first child has reported. The refusal must therefore rest
  // on the supervisor's record, not on the child's progress.
  Json second = launch("rock");
  EXPECT_TRUE(first["ok"].get<bool>());
  EXPECT_GT(first["pid"].get<long long>(), 0);
  EXPECT_EQ(second, (Json{{"ok", false}, {"error", "уже запущен"}}));
}

TEST_F(SupervisorTest, OverlayModeRunsBesideAnyBotAndIsNeverNamedBusy) {
  launched("gather");
  launched("mushroom");  // an ordinary mode beside the overlay mode
  install("rock");
  // The overlay mode gather is running too, yet the busy field names only the ordinary mode
  // mushroom.
  EXPECT_EQ(launch("rock"), (Json{{"ok", false}, {"error", "busy"}, {"busy", "mushroom"}}));
  // running() lists modes in launch order, with the overlay mode included.
  EXPECT_EQ(supervisor_->running(), (std::vector<std::string>{"gather", "mushroom"}));
}

TEST_F(SupervisorTest, OverlayModeStartsBesideARunningBot) {
  launched("mushroom");
  launched("gather");
  install("farm");
  EXPECT_EQ(launch("farm"), (Json{{"ok", false}, {"error", "busy"}, {"busy", "mushroom"}}));
}

TEST_F(SupervisorTest, InternalKeysNeverMakeALaunchBusyAndAreNeverListed) {
  TempDir calib("calib");
  // The log is opened truncating and then moved into record, which takes it along with the
  // process.
  auto log = platform::File::open(calib / "c.log", platform::File::Mode::WriteTruncate);
  platform::ProcessOptions o;
  o.program = test::fixture_program("fake_bot");
  auto proc = platform::Process::start(o);
  // Registers a process under an internal key directly, bypassing launch_bot. The key is then seen
  // by key_alive but not by running() or started_at.
  supervisor_->record("__calibrate__", proc, std::move(log), false);
  EXPECT_TRUE(supervisor_->key_alive("__calibrate__"));
  launched("farm");
  EXPECT_EQ(supervisor_->running(), (std::vector<std::string>{"farm"}));
  EXPECT_FALSE(supervisor_->started_at("__calibrate__").has_value());
  // The test ends this child itself rather than leaving it to the fixture's close.
  proc->terminate();
}

TEST_F(SupervisorTest, StoppingBotKeepsLaunchesBusyUntilItsProcessEnds) {
  launched("fishing", kIgnoresStop);
  // The bot ignores its stop file, so it keeps running while the stop is only in progress.
  EXPECT_EQ(supervisor_->stop_bot("fishing"), (Json{{"ok", true}, {"stopping", true}}));
  EXPECT_TRUE(supervisor_->running().empty()) << "a stopping mode leaves the list at once";
  install("gym");
  // A stopping mode is gone from running() but still blocks other launches, and it is named as the
  // busy one.
  EXPECT_EQ(launch("gym"), (Json{{"ok", false}, {"error", "busy"}, {"busy", "fishing"}}));
  EXPECT_EQ(launch("fishing"), (Json{{"ok", false}, {"error", "уже запущен"}}));
  ASSERT_TRUE(stop_finished("fishing"));
  // Once the stopped process has ended and its stop file is cleared, the other mode launches
  // normally.
  EXPECT_TRUE(launch("gym")["ok"].get<bool>());
}

TEST_F(SupervisorTest, SecondStopDuringAStopWritesNothingAndStartsNoFinisher) {
  launched("hunter", kIgnoresStop);
  ASSERT_TRUE(supervisor_->stop_bot("hunter")["stopping"].get<bool>());
  ASSERT_TRUE(fs::exists(layout_.stop_file("hunter")));
  // Removing the file makes any rewrite by the second stop visible. The bot ignores stops anyway,
  // so it still ends through the deadline.
  platform::remove_file(layout_.stop_file("hunter"));
  EXPECT_EQ(supervisor_->stop_bot("hunter"), (Json{{"ok", true}, {"stopping", true}}));
  EXPECT_FALSE(fs::exists(layout_.stop_file("hunter"))) << "the second stop wrote the stop file again";
  ASSERT_TRUE(stop_finished("hunter"));
}

TEST_F(SupervisorTest, StopOfAModeThatDoesNotRunIsRefused) {
  // exit_after_ms 0 makes the fake bot exit at once, so the mode is recorded but no longer alive.
  launched("clicker", Json{{"exit_after_ms", 0}});
  ASSERT_TRUE(test::wait_until([&] { return !supervisor_->key_alive("clicker"); }, 10s));
  const Json not_running{{"ok", false}, {"error", "не запущен"}};
  // Covers a mode that ended, a known mode never launched, an unknown name, an empty string, null
  // and a number. Each gets the same refusal.
  for (const Json& mode : {Json("clicker"), Json("rock"), Json("no-such-mode"), Json(""), Json(nullptr), Json(7)})
    EXPECT_EQ(supervisor_->stop_bot(mode), not_running) << dump_json(mode);
}

TEST_F(SupervisorTest, StopFileIsGoneAfterALaunchAndAfterAFinishedStop) {
  // The stale stop file is written into LOG_DIR, which a fresh layout does not have yet.
  fs::create_directories(layout_.LOG_DIR);
  test::write_text(layout_.stop_file("lumber"), "stop");
  launched("lumber");
  // Launch removed the leftover file. Had it stayed, the bot, which honours its stop file, would
  // see it and stop at once.
  EXPECT_FALSE(fs::exists(layout_.stop_file("lumber")));
  ASSERT_TRUE(supervisor_->stop_bot("lumber")["ok"].get<bool>());
  ASSERT_TRUE(stop_finished("lumber"));
  EXPECT_FALSE(fs::exists(layout_.stop_file("lumber")));
  EXPECT_FALSE(supervisor_->started_at("lumber").has_value());
  // The fake bot logs that line when it notices its stop file, so this proves the stop went
  // through the file.
  EXPECT_NE(test::read_text(layout_.log_file("lumber")).find("stop file seen"), std::string::npos);
}

TEST_F(SupervisorTest, LaunchRotatesTheLogOneGeneration) {
  // Each run exits at once and is awaited; otherwise the next launch would be refused as already
  // running.
  for (const std::string run : {"first", "second", "third"}) {
    install("build", Json{{"lines", {"run " + run}}, {"exit_after_ms", 0}});
    ASSERT_TRUE(launch("build")["ok"].get<bool>());
    ASSERT_TRUE(test::wait_until([&] { return !supervisor_->key_alive("build"); }, 10s));
  }
  fs::path prev = layout_.log_file("build");
  prev += ".prev";
  // After three runs only one older generation is kept: the log holds the third run, .prev the
  // second, and the first is gone.
  EXPECT_EQ(test::read_text(layout_.log_file("build")), "run third\n");
  EXPECT_EQ(test::read_text(prev), "run second\n");
}

// A reader that holds a file for a moment and then lets go, as a virus scanner or a log viewer does
// (and, under some systems, the handles of a bot that has only just ended).
class MomentaryHolder {
 public:
  // On Windows it opens the file for reading with the given sharing. Without FILE_SHARE_DELETE,
  // renaming or deleting the file fails until the handle is closed. Elsewhere it only checks that
  // the file exists, because POSIX renames are not blocked by open handles.
  MomentaryHolder(const fs::path& file, bool shares_deletion, std::chrono::milliseconds hold) {
#ifdef _WIN32
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | (shares_deletion ? FILE_SHARE_DELETE : 0);
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
    held_ = h != INVALID_HANDLE_VALUE;
    // The thread owns the handle and closes it after the hold; no handle means no thread.
    if (held_) release_ = std::thread([h, hold] {
        std::this_thread::sleep_for(hold);
        CloseHandle(h);
      });
#else
    (void)shares_deletion;
    (void)hold;
    held_ = fs::exists(file);
#endif
  }
  ~MomentaryHolder() {
    // Joining makes sure the handle is closed and the thread finished before the holder goes away.
    if (release_.joinable()) release_.join();
  }
  bool held() const { return held_; }

 private:
  bool held_ = false;
  std::thread release_;
};

TEST_F(SupervisorTest, RotationWaitsForAMomentaryHolderOfTheOldLogs) {
  struct Case {
    const char* held;  // which of the two logs is held during the third launch
    bool shares_deletion;
  };
  // The three cases: .prev held with delete sharing, the current log held without it, and the
  // current log held with it. The layout carries over between cases, but every case ends with
  // three fresh runs.
  for (const Case c : {Case{"prev", true}, Case{"log", false}, Case{"log", true}}) {
    SCOPED_TRACE(std::string(c.held) + (c.shares_deletion ? ", shared for deletion" : ", not shared for deletion"));
    const fs::path log = layout_.log_file("build");
    fs::path prev = log;
    prev += ".prev";
    std::unique_ptr<MomentaryHolder> holder;
    for (const std::string run : {"one", "two", "three"}) {
      if (run == "three") {
        // The hold of 300 ms starts just before the third launch, which is when the logs rotate.
        holder = std::make_unique<MomentaryHolder>(std::string(c.held) == "prev" ? prev : log, c.shares_deletion, 300ms);
        ASSERT_TRUE(holder->held());
      }
      install("build", Json{{"lines", {"run " + run}}, {"exit_after_ms", 0}});
      ASSERT_TRUE(launch("build")["ok"].get<bool>());
      ASSERT_TRUE(test::wait_until([&] { return !supervisor_->key_alive("build"); }, 10s));
    }
    // Joins the release thread, so the hold is over before the files are read.
    holder.reset();
    EXPECT_EQ(test::read_text(log), "run three\n");
    EXPECT_EQ(test::read_text(prev), "run two\n") << "the rotation gave up while the old log was held for a moment";
  }
}

// Nobody but its own bot may hold a log: not the launcher after the next launch, not another bot.
bool nobody_holds(const fs::path& file) {
#ifdef _WIN32
  // Sharing mode 0 with DELETE access succeeds only if no other handle is open on the file. Any
  // other open fails the call.
  HANDLE h = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
#else
  return fs::exists(file);
#endif
}

TEST_F(SupervisorTest, AnotherBotsLogRotatesWhileABotRuns) {
  install("gather", Json{{"lines", {"первый запуск"}}, {"exit_after_ms", 0}});
  ASSERT_TRUE(launch("gather")["ok"].get<bool>());
  ASSERT_TRUE(test::wait_until([&] { return !supervisor_->key_alive("gather"); }, 10s));
  // The child would inherit that handle if the launcher passed its open log handles on to new
  // processes.
  launched("mushroom");  // started while the launcher still held gather's log
  install("gather", Json{{"lines", {"второй запуск"}}, {"exit_after_ms", 0}});
  // The launch is not awaited; the rotation happens during launch_bot, before it returns.
  ASSERT_TRUE(launch("gather")["ok"].get<bool>());
  fs::path prev = layout_.log_file("gather");
  prev += ".prev";
  EXPECT_EQ(test::read_text(prev), "первый запуск\n");
  // An ended process's handles may take a moment to go away; a running bot's would never.
  EXPECT_TRUE(test::wait_until([&] { return nobody_holds(prev); }, 5s)) << "the running bot holds the other bot's old log";
  // The rename proves the old log can be moved while mushroom keeps running.
  fs::rename(prev, layout_.LOG_DIR / "moved.log");
  EXPECT_TRUE(fs::exists(layout_.LOG_DIR / "moved.log"));
}

TEST(SupervisorFolders, CyrillicApplicationFolderAndBotsFolder) {
  TempDir dir("cyr");
  const Layout layout = test::make_layout(dir / "Иван Петров", LayoutKind::Packaged);
  // The bots folder has a Cyrillic name of its own inside a Cyrillic application folder, so both
  // path parts go through UTF-8.
  EXPECT_EQ(layout.BOTS_DIR.filename(), path_from_utf8("Боты_работы"));
  test::install_fake_bot(layout, "lumberjack", Json{{"lines", {"лес"}}});
  PythonLocator python;
  // Built with default hooks and timings.
  Supervisor sup(layout, python);
  const Json r = sup.launch_bot("lumber");
  ASSERT_TRUE(r["ok"].get<bool>()) << dump_json(r);
  const auto report = test::wait_for_report(layout, "lumberjack");
  ASSERT_TRUE(report.has_value());
  // The stop-file path the child received must round-trip through UTF-8 to the layout's own path.
  EXPECT_EQ(path_from_utf8((*report)["env"]["VELMORA_STOP_FILE"].get<std::string>()), layout.stop_file("lumber"));
  EXPECT_TRUE(test::wait_until([&] { return test::read_text(layout.log_file("lumber")) == "лес\n"; }, 10s));
  ASSERT_TRUE(sup.stop_bot("lumber")["ok"].get<bool>());
  EXPECT_TRUE(test::wait_until([&] { return !sup.key_alive("lumber"); }, 10s));
  // This supervisor is not owned by the fixture, so it has to be closed here.
  sup.close();
}

TEST_F(SupervisorTest, RelaunchedModeKeepsItsPlaceInTheRunningList) {
  launched("gather");
  launched("electric");
  ASSERT_TRUE(supervisor_->stop_bot("gather")["ok"].get<bool>());
  ASSERT_TRUE(stop_finished("gather"));
  launched("gather");
  // The relaunched gather returns to its first place instead of moving behind electric, which was
  // launched later.
  EXPECT_EQ(supervisor_->running(), (std::vector<std::string>{"gather", "electric"}));
}

// A relaunch that comes between a stopped bot's end and its finisher's clean-up belongs to the new
// bot: the finisher, held at exactly that moment, must leave the new start time alone.
TEST_F(SupervisorTest, FinisherOfAStopLeavesARelaunchOfTheModeAlone) {
  // Shared with the finishers, which may reach the hook after this test has returned.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool held = false, released = false;
  };
  const auto gate = std::make_shared<Gate>();
  // Blocks the finisher inside its ended hook until released. This holds it just after the bot's
  // end but before its clean-up finishes.
  hooks_.stop_finisher_ended = [gate](const std::string&) {
    std::unique_lock lock(gate->m);
    gate->held = true;
    gate->cv.notify_all();
    gate->cv.wait(lock, [&] { return gate->released; });
  };
  // Assigning destroys the fixture's supervisor and installs one built with the gated hook.
  supervisor_ = std::make_unique<Supervisor>(layout_, python_, hooks_, timings_);
  const auto release = [gate] {
    std::lock_guard lock(gate->m);
    gate->released = true;
    gate->cv.notify_all();
  };
  struct Release {
    std::function<void()> f;
    // Runs on every exit from the test, including a failed ASSERT, so a held finisher is always
    // let go. A second call only sets released again.
    ~Release() { f(); }
  } release_at_end{release};

  launched("lumber");
  ASSERT_TRUE(supervisor_->stop_bot("lumber")["ok"].get<bool>());
  {
    std::unique_lock lock(gate->m);
    // Waits until the finisher of the first bot is inside the hook.
    ASSERT_TRUE(gate->cv.wait_for(lock, 15s, [&] { return gate->held; })) << "the stopped bot never ended";
  }
  ASSERT_FALSE(supervisor_->key_alive("lumber"));
  // Without the pause, both start times could be equal and the comparison below would prove
  // nothing.
  std::this_thread::sleep_for(20ms);  // the clock must move for the second start time to differ
  launched("lumber");
  const auto fresh = supervisor_->started_at("lumber");
  ASSERT_TRUE(fresh.has_value());

  // Lets the old finisher run its clean-up while the new bot is running.
  release();
  // The mode is listed again once the finisher has finished.
  ASSERT_TRUE(test::wait_until([&] { return supervisor_->running() == std::vector<std::string>{"lumber"}; }, 10s));
  // If the finisher cleared the mode's record, started_at would be empty now or would differ from
  // fresh.
  EXPECT_EQ(supervisor_->started_at("lumber"), fresh) << "the old bot's finisher cleared the new start time";
  EXPECT_TRUE(supervisor_->key_alive("lumber"));
  // The new bot still stops as usual: its own stop file is written, seen and removed.
  ASSERT_TRUE(supervisor_->stop_bot("lumber")["ok"].get<bool>());
  ASSERT_TRUE(stop_finished("lumber"));
  EXPECT_FALSE(supervisor_->started_at("lumber").has_value());
}

// The same moment, the other way round: the bot launched while the old stop still finishes is
// running, not stopping. It is listed, and a stop of it writes its stop file and ends it, while
// the old bot's finisher is still held.
TEST_F(SupervisorTest, RelaunchWhileTheOldStopFinishesIsListedAndStops) {
  // The finishers run on threads of their own and may reach the hook after this test has
  // returned: what they share with it lives as long as the last of them.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    int held = 0;
    bool released = false;
  };
  const auto gate = std::make_shared<Gate>();
  // A counter rather than a flag: the new bot's stop starts a second finisher, which also blocks
  // here until released at the end.
  hooks_.stop_finisher_ended = [gate](const std::string&) {
    std::unique_lock lock(gate->m);
    ++gate->held;
    gate->cv.notify_all();
    gate->cv.wait(lock, [&] { return gate->released; });
  };
  supervisor_ = std::make_unique<Supervisor>(layout_, python_, hooks_, timings_);
  // Releases both finishers on any exit. The shared gate keeps the mutex alive for them even after
  // the test body has returned.
  struct Release {
    std::shared_ptr<Gate> gate;
    ~Release() {
      std::lock_guard lock(gate->m);
      gate->released = true;
      gate->cv.notify_all();
    }
  } release_at_end{gate};

  launched("lumber");
  ASSERT_TRUE(supervisor_->stop_bot("lumber")["ok"].get<bool>());
  {
    std::unique_lock lock(gate->m);
    // Exactly one finisher, the old bot's, must be held before the relaunch.
    ASSERT_TRUE(gate->cv.wait_for(lock, 15s, [&] { return gate->held == 1; })) << "the stopped bot never ended";
  }
  launched("lumber");
  EXPECT_EQ(supervisor_->running(), std::vector<std::string>{"lumber"}) << "the new bot is hidden as stopping";
  EXPECT_EQ(supervisor_->stop_bot("lumber"), (Json{{"ok", true}, {"stopping", true}}));
  // The stop file must exist again for the new bot, since it is the first stop that bot receives.
  EXPECT_TRUE(fs::exists(layout_.stop_file("lumber"))) << "the stop of the new bot was taken for the old one's";
  // The new bot honours its stop file, so it ends while the old finisher is still blocked.
  EXPECT_TRUE(test::wait_until([&] { return !supervisor_->key_alive("lumber"); }, 10s)) << "the new bot was never stopped";
  EXPECT_TRUE(supervisor_->running().empty());
}

TEST_F(SupervisorTest, ChildGetsItsEnvironmentFolderAndStandardHandles) {
  // The Cyrillic line checks that output reaches the log unchanged.
  const Json r = launched("afk", Json{{"lines", {"Привет — бот"}}});
  const Json report = *test::bot_report(layout_, program_of("afk"));
  const Json& env = report["env"];
  EXPECT_EQ(env.value("VELMORA_MODE", ""), "afk");
  EXPECT_EQ(env.value("VELMORA_INTERACTIVE", ""), "0");
  EXPECT_EQ(env.value("VELMORA_OFFLINE", ""), "0");
  EXPECT_EQ(env.value("PYTHONIOENCODING", ""), "utf-8");
  EXPECT_EQ(env.value("PYTHONUNBUFFERED", ""), "1");
  EXPECT_EQ(path_from_utf8(env.value("VELMORA_STOP_FILE", "")), layout_.stop_file("afk"));
  // With no openssl_legacy.cnf in HERE, OPENSSL_CONF reaches the child exactly when the test
  // process itself has it set.
  EXPECT_EQ(env.contains("OPENSSL_CONF"), platform::get_env("OPENSSL_CONF").has_value());
  // The working folder is the folder holding the bot's program.
  EXPECT_TRUE(fs::equivalent(path_from_utf8(report["cwd"].get<std::string>()), layout_._bot_path("antiafk_bot").parent_path()));
  // The child's standard input is at end of file.
  EXPECT_TRUE(report["stdin_eof"].get<bool>());
  EXPECT_EQ(report["argv"].size(), 1u) << "a packaged bot gets no arguments";
  EXPECT_EQ(report["pid"].get<long long>(), r["pid"].get<long long>());
  EXPECT_TRUE(test::wait_until([&] { return test::read_text(layout_.log_file("afk")) == "Привет — бот\n"; }, 10s));
}

TEST_F(SupervisorTest, OpensslConfigurationIsNamedOnlyWhenItLiesInHere) {
  // Once this file is present in HERE, OPENSSL_CONF points at it whatever the test process's own
  // setting is.
  test::write_text(layout_.HERE / "openssl_legacy.cnf", "# legacy\n");
  launched("farm");
  const Json report = *test::bot_report(layout_, program_of("farm"));
  EXPECT_EQ(path_from_utf8(report["env"].value("OPENSSL_CONF", "")), layout_.HERE / "openssl_legacy.cnf");
}

TEST_F(SupervisorTest, ModeIsValidatedBeforeAnythingIsTouched) {
  struct Case {
    Json mode;
    std::string error;
  };
  // The error text contains the mode as dumped JSON: numbers plainly, null as null, and objects
  // with ", " and ": " separators. Names are case-sensitive, and internal keys are rejected as
  // unknown.
  const std::vector<Case> cases{
      {"", "неизвестный режим: "},
      {"Mushroom", "неизвестный режим: Mushroom"},
      {"__calibrate__", "неизвестный режим: __calibrate__"},
      {123, "неизвестный режим: 123"},
      {nullptr, "неизвестный режим: null"},
      {Json{{"a", 1}}, "неизвестный режим: {\"a\": 1}"},
      {"rock", "not_ready"},  // a mode whose program is not installed
  };
  for (const auto& c : cases)
    EXPECT_EQ(supervisor_->launch_bot(c.mode), (Json{{"ok", false}, {"error", c.error}})) << dump_json(c.mode);
  // No case created LOG_DIR, so validation comes before any log or stop-file work.
  EXPECT_FALSE(fs::exists(layout_.LOG_DIR));
}

TEST_F(SupervisorTest, ProgramThatCannotStartGivesTheSystemTextAndRecordsNothing) {
  const fs::path program = layout_._bot_path("farm_bot");
  fs::create_directories(program.parent_path());
  test::write_text(program, "this is not a program");
#ifndef _WIN32
  // The file is made executable on POSIX, so the start fails because of its content rather than a
  // missing permission.
  fs::permissions(program, fs::perms::owner_all);
#endif
  const Json r = launch("farm");
  EXPECT_FALSE(r["ok"].get<bool>());
  EXPECT_FALSE(r["error"].get<std::string>().empty());
  // The reply holds only ok and the system's error text, with no pid or busy field.
  EXPECT_EQ(r.size(), 2u) << dump_json(r);
  EXPECT_TRUE(supervisor_->running().empty());
  EXPECT_FALSE(supervisor_->started_at("farm").has_value());
  // A full launch of another mode succeeds, so the failed start left nothing recorded.
  launched("rock");  // nothing of the failed launch makes the next one busy
}

TEST_F(SupervisorTest, HooksRunAfterLaunchAndOnEveryPoll) {
  launched("gym");
  launched("gather");
  // Each call to running() fires the overlay render hook with the current list.
  supervisor_->running();
  std::lock_guard lock(hook_mutex_);
  // The focus hook fires once per successful launch, in launch order.
  EXPECT_EQ(focused_, (std::vector<std::string>{"gym", "gather"}));
  ASSERT_FALSE(rendered_.empty());
  EXPECT_EQ(rendered_.back(), (std::vector<std::string>{"gym", "gather"}));
}

TEST_F(SupervisorTest, DevelopmentLayoutRunsTheScriptThroughTheInterpreter) {
  // A stand-in interpreter: the fake bot under the interpreter's name reports its arguments.
  TempDir tools("py");
#ifdef _WIN32
  const std::string interpreter = "python.exe";
#else
  const std::string interpreter = "python3";
#endif
  // The fake bot is copied under the interpreter's name. PythonLocator is pointed at this folder
  // and finds it there.
  fs::copy_file(test::fixture_program("fake_bot"), tools / interpreter);
  PythonLocator python(path_to_utf8(tools.path()));
  const Layout dev = test::make_layout(dir_.path() / "dev", LayoutKind::Development);
  Supervisor sup(dev, python, {}, timings_);
  test::install_fake_bot(dev, "rock_collector");
  const Json r = sup.launch_bot("rock");
  ASSERT_TRUE(r["ok"].get<bool>()) << dump_json(r);
  // The fake bot writes its report next to its own executable, named after it with a .report.json
  // extension.
  fs::path report_file = tools / interpreter;
  report_file.replace_extension(".report.json");
  std::optional<Json> report;
  ASSERT_TRUE(test::wait_until([&] { return (report = parse_json(test::read_text(report_file))).has_value(); }, 20s));
  const Json& argv = (*report)["argv"];
  // A development launch runs interpreter, -u and the script path, from the bots folder.
  ASSERT_EQ(argv.size(), 3u) << dump_json(argv);
  EXPECT_EQ(argv[1], "-u");
  EXPECT_EQ(path_from_utf8(argv[2].get<std::string>()), dev._bot_path("rock_collector"));
  EXPECT_TRUE(fs::equivalent(path_from_utf8((*report)["cwd"].get<std::string>()), dev.BOTS_DIR));
  sup.close();
}

TEST_F(SupervisorTest, DevelopmentLayoutWithoutInterpreterSaysSo) {
  TempDir empty("nopy");
  // A folder with no interpreter in it.
  PythonLocator python(path_to_utf8(empty.path()));
  const Layout dev = test::make_layout(dir_.path() / "dev", LayoutKind::Development);
  Supervisor sup(dev, python, {}, timings_);
  test::install_fake_bot(dev, "rock_collector");
  EXPECT_EQ(sup.launch_bot("rock"),
            (Json{{"ok", false}, {"error", "Python не найден на компьютере — установите Python 3 (python.org), чтобы боты могли запускаться"}}));
}

#ifndef _WIN32
TEST_F(SupervisorTest, DevelopmentLayoutRunsARealScriptUnbuffered) {
  const auto folder = test::python_folder();
  // Skipped unless a real python3 is available.
  if (!folder) GTEST_SKIP() << "no python3 on PATH";
  PythonLocator python(*folder);
  const Layout dev = test::make_layout(dir_.path() / "dev", LayoutKind::Development);
  Supervisor sup(dev, python, {}, timings_);
  test::install_fake_bot(dev, "gym_bot", Json{{"lines", {"[▶] РАБОТАЮ"}}});
  ASSERT_TRUE(sup.launch_bot("gym")["ok"].get<bool>());
  const auto report = test::wait_for_report(dev, "gym_bot");
  ASSERT_TRUE(report.has_value());
  // The real script confirms it runs unbuffered, matching the -u argument seen above.
  EXPECT_TRUE((*report)["unbuffered"].get<bool>());
  EXPECT_EQ((*report)["env"].value("VELMORA_MODE", ""), "gym");
  EXPECT_TRUE(test::wait_until([&] { return test::read_text(dev.log_file("gym")) == "[▶] РАБОТАЮ\n"; }, 10s));
  ASSERT_TRUE(sup.stop_bot("gym")["ok"].get<bool>());
  EXPECT_TRUE(test::wait_until([&] { return !sup.key_alive("gym"); }, 10s));
}
#endif

// The product's own waits, measured on bots that ignore their stop files.
class SupervisorDeadlineTest : public SupervisorTest {
 protected:
  // StopTimings{} gives the supervisor's default waits.
  SupervisorDeadlineTest() : SupervisorTest(StopTimings{}) {}
};

TEST_F(SupervisorDeadlineTest, BotIgnoringItsStopFileIsTerminatedAfterThreeSeconds) {
  launched("rock", kIgnoresStop);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(supervisor_->stop_bot("rock")["ok"].get<bool>());
  // A 5 ms poll keeps the measured time close to the real moment the process ended.
  ASSERT_TRUE(test::wait_until([&] { return !supervisor_->key_alive("rock"); }, 15s, 5ms));
  const auto took = std::chrono::steady_clock::now() - start;
  // The bot ignores its stop file, so it ends only when the supervisor terminates it, about 3 s
  // after the stop.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 6000ms);
}

TEST_F(SupervisorDeadlineTest, CloseSharesOneDeadlineAmongAllBots) {
  launched("mushroom", kIgnoresStop);
  launched("gather", kIgnoresStop);
  std::vector<std::string> order;
  const auto start = std::chrono::steady_clock::now();
  const Json r = supervisor_->close();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r, (Json{{"ok", true}}));
  // Two bots with 2.5 s each would take at least 5 s. Staying under 4 s shows they share one wait.
  EXPECT_GE(took, 2400ms);
  EXPECT_LT(took, 4000ms) << "each bot got its own 2.5 s";
  EXPECT_TRUE(test::wait_until([&] { return !supervisor_->key_alive("mushroom") && !supervisor_->key_alive("gather"); }, 5s));
  // The stop files remain after close; nothing removes them here.
  EXPECT_TRUE(fs::exists(layout_.stop_file("mushroom")));
  EXPECT_TRUE(fs::exists(layout_.stop_file("gather")));
}

TEST(SupervisorShutdown, CloseHidesTheCardFirstAndDestroysTheWindowLast) {
  TempDir dir("close");
  const Layout layout = test::make_layout(dir.path(), LayoutKind::Packaged);
  test::install_fake_bot(layout, "farm_bot");
  std::vector<std::string> events;
  SupervisorHooks hooks;
  // The card is hidden before any stop file is written, since farm's stop file does not exist yet
  // when this fires.
  hooks.stop_external_status_overlay = [&] {
    events.push_back(fs::exists(layout.stop_file("farm")) ? "card hidden after a stop file" : "card hidden");
  };
  // The window is destroyed only after the stop files have been written.
  hooks.destroy_window = [&] { events.push_back(fs::exists(layout.stop_file("farm")) ? "window after stop files" : "window too early"); };
  PythonLocator python;
  Supervisor sup(layout, python, hooks);
  ASSERT_TRUE(sup.launch_bot("farm")["ok"].get<bool>());
  ASSERT_TRUE(test::wait_for_report(layout, "farm_bot").has_value());
  sup.close();
  EXPECT_EQ(events, (std::vector<std::string>{"card hidden", "window after stop files"}));
}

}  // namespace
}  // namespace velmora
