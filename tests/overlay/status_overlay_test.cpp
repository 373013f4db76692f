// The hint and the status card through the bridge object, with real bots (the fake bot), the fake
// overlay program and a game window the test places by hand.
#include "overlay/status_overlay.h"

#include <gtest/gtest.h>

#include "app/api.h"
#include "app/bridge.h"
#include "overlay_support.h"
#include "platform/process.h"
#include "runtime/modes.h"

namespace velmora::overlay {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;
using test_support::FakeOverlay;
using test_support::FixedLabels;
using test_support::StubGame;

// A negative x is kept as given: the hint test further down expects exactly "-1280", "24", "1280",
// "720" after --rect, so nothing clamps or shifts the rectangle on its way to the overlay program.
const ClientRect kGame{-1280, 24, 1280, 720};

// Each test gets its own temporary packaged layout, a fake overlay program, a stub game window and
// an Api wired to them. The tests drive everything through the bridge's dispatch, the way the
// front end would, and judge the outcome from the status file and from the fake program's records.
class StatusOverlayTest : public ::testing::Test {
 protected:
  // The fake overlay is put in place and the game rectangle is set before the Api is built, so the
  // Api's first look at the window already sees kGame.
  void SetUp() override {
    layout_ = test::make_layout(dir_.path(), LayoutKind::Packaged);
    overlay_.emplace(layout_, dir_ / "interpreter");
    game_->set(kGame);
    ApiConfig config;
    config.game_window = game_;
    config.key_labels = labels_;
    config.stop_timings = {1500ms, 1000ms, 2500ms};
    api_ = std::make_unique<Api>(layout_, config);
  }

  // The fake program is told to end before the Api closes, so a program the Api started can exit.
  // Only when such a process handle exists is it waited on, for up to ten seconds.
  void TearDown() override {
    overlay_->tell_to_end();
    api_->close();
    if (auto p = proc()) {
      EXPECT_TRUE(p->wait_for(10s)) << "the fake overlay program did not end";
    }
  }

  // EXPECT rather than ASSERT keeps the test going after a failed call, and the result is still
  // returned.
  Json call(const std::string& op, Json args = Json::array()) {
    const BridgeReply r = dispatch(*api_, op, args);
    EXPECT_TRUE(r.ok) << op << ": " << r.error;
    return r.result;
  }

  // The mode must have a bot script, because the optional is dereferenced without a check. Waiting
  // for the fake bot's report means the bot really runs before the test goes on.
  void launched(const std::string& mode, const Json& behaviour = Json::object()) {
    const std::string program(*bot_script(mode));
    test::install_fake_bot(layout_, program, behaviour);
    const Json r = call("launch_bot", Json::array({mode}));
    ASSERT_EQ(r.value("ok", false), true) << dump_json(r);
    ASSERT_TRUE(test::wait_for_report(layout_, program).has_value()) << mode << " never started";
  }

  // stop_bot only asks the bot to stop, so this polls the supervisor for up to fifteen seconds
  // until the mode's process is gone.
  void stopped(const std::string& mode) {
    ASSERT_EQ(call("stop_bot", Json::array({mode})).value("ok", false), true);
    ASSERT_TRUE(test::wait_until([&] { return !api_->supervisor().key_alive(mode); }, 15s));
  }

  // Returns nullopt when the status file is absent, which is how tests tell "nothing written"
  // apart from a hidden document.
  std::optional<Json> document() {
    auto text = platform::read_file(layout_.STATUS_OVERLAY_FILE);
    if (!text) return std::nullopt;
    return parse_json(*text);
  }
  // False when there is no file, when "visible" is missing or false, or when another card is
  // shown.
  bool shows(const std::string& name) {
    auto d = document();
    return d && d->value("visible", false) && d->value("name", "") == name;
  }
  // Exact equality: the hidden document carries only these two keys, so any leftover name, rect or
  // counter fails it.
  bool hidden() {
    auto d = document();
    return d && *d == Json{{"visible", false}, {"launcher_pid", platform::current_process_id()}};
  }
  // The handle is read under the overlay's own lock and returned as a shared pointer, so tests can
  // compare handles across refreshes to see whether a new process was started.
  std::shared_ptr<platform::Process> proc() {
    std::lock_guard lock(api_->status_overlay()._status_overlay_lock);
    return api_->status_overlay()._status_overlay_proc;
  }

  TempDir dir_{"ovl"};
  Layout layout_;
  std::optional<FakeOverlay> overlay_;
  std::shared_ptr<StubGame> game_ = std::make_shared<StubGame>();
  std::shared_ptr<FixedLabels> labels_ = std::make_shared<FixedLabels>();
  std::unique_ptr<Api> api_;
};

// The overlay is off until it is switched on. Two refreshes through "running" show that repeated
// refreshes still write no file and start no program.
TEST_F(StatusOverlayTest, DisabledAfterStartRunningWritesNothingAndStartsNothing) {
  launched("mushroom");
  EXPECT_EQ(call("running"), Json::array({"mushroom"}));
  EXPECT_EQ(call("running"), Json::array({"mushroom"}));
  EXPECT_FALSE(fs::exists(layout_.STATUS_OVERLAY_FILE));
  EXPECT_FALSE(proc());
  EXPECT_TRUE(overlay_->starts("--status-file").empty());
}

// The bot's line "Цель: dist=12.5" becomes the detail "Идёт к грибу • 12.5 м". Polling calls
// "running" on each try because a refresh only happens on that call.
TEST_F(StatusOverlayTest, VisibleDocumentHasItsKeysInOrderAndKeepsUtf8) {
  launched("mushroom", Json{{"lines", {"[▶]", "Цель: dist=12.5"}}});
  EXPECT_EQ(call("set_overlay_enabled", Json::array({true})), (Json{{"ok", true}, {"enabled", true}}));
  ASSERT_TRUE(test::wait_until([&] {
    call("running");
    return document() && document()->value("detail", "") == "Идёт к грибу • 12.5 м";
  }, 10s));
  // The supervisor gives the start time in seconds, and the document holds milliseconds: a start
  // at 1700.25 s is written as 1700250.
  const auto started = api_->supervisor().started_at("mushroom");
  ASSERT_TRUE(started);
  const Json expected{{"name", "Сбор грибов · АВТО"},
                      {"status", "АВТО-РЕЖИМ"},
                      {"detail", "Идёт к грибу • 12.5 м"},
                      {"counter", "Собрано: 0"},
                      {"stop_key", "F5"},
                      {"started", static_cast<std::int64_t>(*started * 1000)},
                      {"visible", true},
                      {"rect", {kGame.x, kGame.y, kGame.w, kGame.h}},
                      {"launcher_pid", platform::current_process_id()}};
  // The file is compared as text with the dump of expected, with non-ASCII characters kept
  // unescaped, so both the key order and the raw UTF-8 count.
  EXPECT_EQ(test::read_text(layout_.STATUS_OVERLAY_FILE), dump_json(expected, Escape::Keep));
  // No temporary file may be left beside the status file after it is written.
  EXPECT_FALSE(fs::exists(fs::path(layout_.STATUS_OVERLAY_FILE).concat(".tmp")));

  // The program was started in status mode on that file, and read it.
  ASSERT_TRUE(test::wait_until([&] { return !overlay_->starts("--status-file").empty(); }, 10s));
  // The first start of the program in status mode gets exactly its own path, the flag and the
  // status file path.
  EXPECT_EQ(overlay_->starts("--status-file").front(),
            (std::vector<std::string>{path_to_utf8(overlay_->program()), "--status-file",
                                      path_to_utf8(layout_.STATUS_OVERLAY_FILE)}));
  // The fake program records each document it reads. The test waits until it has read the very
  // document checked above.
  EXPECT_TRUE(test::wait_until([&] {
    for (const auto& r : overlay_->records())
      if (r.value("event", "") == "read" && r["document"] == expected) return true;
    return false;
  }, 10s));
}

// Runs the same checks for both launch orders, so the card's choice of mode does not depend on
// which bot started first.
class OverlayBesideGather : public StatusOverlayTest, public ::testing::WithParamInterface<std::vector<std::string>> {};

// In either order the card names the mushroom mode, and the gather mode only appears as an extra
// in the counter.
TEST_P(OverlayBesideGather, CardShowsTheOrdinaryModeWithGatherAsExtra) {
  for (const auto& mode : GetParam()) launched(mode);
  call("set_overlay_enabled", Json::array({true}));
  const Json modes = call("running");
  EXPECT_EQ(modes, Json(GetParam()));
  auto d = document();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->value("name", ""), "Сбор грибов · АВТО");
  EXPECT_EQ(d->value("counter", ""), "Собрано: 0 + Собиратель");
}

INSTANTIATE_TEST_SUITE_P(EitherOrder, OverlayBesideGather,
                         ::testing::Values(std::vector<std::string>{"mushroom", "gather"},
                                           std::vector<std::string>{"gather", "mushroom"}));

TEST_F(StatusOverlayTest, OnlyGatherIsShownItself) {
  launched("gather");
  call("set_overlay_enabled", Json::array({true}));
  auto d = document();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->value("name", ""), "Собиратель");
  EXPECT_EQ(d->value("status", ""), "ПОДСВЕТКА ВКЛ");
  // The "?" default shows that the counter key is present and empty, not missing.
  EXPECT_EQ(d->value("counter", "?"), "");
}

// With no game window, enabling the overlay and refreshing writes no file and starts no program.
TEST_F(StatusOverlayTest, WithoutAGameWindowNothingStartsAndAStartedProgramGetsTheHiddenDocument) {
  game_->set(std::nullopt);
  launched("rock");
  call("set_overlay_enabled", Json::array({true}));
  call("running");
  EXPECT_FALSE(fs::exists(layout_.STATUS_OVERLAY_FILE));
  EXPECT_FALSE(proc());

  // Once the window appears, the next refresh both shows the card and starts the program.
  game_->set(kGame);
  call("running");
  EXPECT_TRUE(shows("Карьер · АВТО"));
  const auto first = proc();
  ASSERT_TRUE(first);

  // When the window is lost again, the refresh writes the hidden document but keeps the same
  // process instead of ending it.
  game_->set(std::nullopt);
  overlay_->hold_reading(first);
  call("running");
  EXPECT_TRUE(hidden());
  EXPECT_EQ(proc(), first) << "the running program keeps its handle";
}

// With the program removed, each refresh still rewrites the document, even after the test deletes
// it. No process is kept, and the fake never runs, so it leaves no record file.
TEST_F(StatusOverlayTest, MissingProgramStillGetsTheVisibleDocumentOnEveryRefresh) {
  overlay_->remove();
  launched("farm");
  call("set_overlay_enabled", Json::array({true}));
  for (int i = 0; i < 3; ++i) {
    fs::remove(layout_.STATUS_OVERLAY_FILE);
    call("running");
    EXPECT_TRUE(shows("Ферма · АВТО")) << "refresh " << i;
  }
  EXPECT_FALSE(proc());
  EXPECT_FALSE(fs::exists(overlay_->record_file()));
}

// The program is ended from outside, then allowed to run again. The next refresh notices the dead
// handle and starts a second process, so two status-mode starts are recorded.
TEST_F(StatusOverlayTest, ProgramThatEndedByItselfIsStartedAgainOnTheNextRefresh) {
  launched("lumber");
  call("set_overlay_enabled", Json::array({true}));
  const auto first = proc();
  ASSERT_TRUE(first);
  overlay_->tell_to_end();
  ASSERT_TRUE(first->wait_for(10s));
  overlay_->allow_to_run();
  call("running");
  const auto second = proc();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_TRUE(second->alive());
  EXPECT_TRUE(test::wait_until([&] { return overlay_->starts("--status-file").size() == 2; }, 10s));
}

// After the last bot stops, "running" is empty and each refresh rewrites the hidden document. The
// same program stays alive and is reused by the next bot, so only one status-mode start is ever
// recorded.
TEST_F(StatusOverlayTest, LastBotStoppingHidesTheCardAndTheNextBotReusesTheProgram) {
  launched("hunter");
  call("set_overlay_enabled", Json::array({true}));
  const auto program = proc();
  ASSERT_TRUE(program);
  ASSERT_TRUE(shows("Охотник"));

  stopped("hunter");
  overlay_->hold_reading(program);
  for (int i = 0; i < 2; ++i) {
    fs::remove(layout_.STATUS_OVERLAY_FILE);
    EXPECT_EQ(call("running"), Json::array());
    EXPECT_TRUE(hidden()) << "refresh " << i;
  }
  EXPECT_EQ(proc(), program);

  launched("gym");
  call("running");
  EXPECT_TRUE(shows("Качалка"));
  EXPECT_EQ(proc(), program) << "a second program was started";
  EXPECT_TRUE(program->alive());
  overlay_->release_reading();
  ASSERT_TRUE(test::wait_until([&] { return !overlay_->starts("--status-file").empty(); }, 10s));
  EXPECT_EQ(overlay_->starts("--status-file").size(), 1u);
}

// Switching off writes the hidden document within the call itself, with no "running" refresh
// needed.
TEST_F(StatusOverlayTest, SwitchingOffWhileShownWritesTheHiddenDocumentAtOnce) {
  launched("clicker");
  call("set_overlay_enabled", Json::array({true}));
  ASSERT_TRUE(shows("Кликер"));
  overlay_->hold_reading(proc());
  EXPECT_EQ(call("set_overlay_enabled", Json::array({false})), (Json{{"ok", true}, {"enabled", false}}));
  EXPECT_TRUE(hidden());
  EXPECT_FALSE(api_->status_overlay()._overlay_enabled.load());
}

// Any JSON value is accepted and judged by truthiness: a non-empty string or array is true, even
// [0], while zero, 0.0, "", [], {} and null are false. A missing argument counts as false.
TEST_F(StatusOverlayTest, SwitchTakesTheTruthValueOfAnyArgument) {
  const std::vector<std::pair<Json, bool>> rows{{true, true}, {false, false}, {1, true}, {0, false}, {0.0, false},
                                                {"x", true},  {"", false},    {Json::array({0}), true},
                                                {Json::array(), false}, {Json::object(), false}, {nullptr, false}};
  for (const auto& [arg, on] : rows)
    EXPECT_EQ(call("set_overlay_enabled", Json::array({arg})), (Json{{"ok", true}, {"enabled", on}})) << dump_json(arg);
  EXPECT_EQ(call("set_overlay_enabled"), (Json{{"ok", true}, {"enabled", false}}));
}

// The fishing bot ignores stop requests, so close has to leave a stop file. The hidden document's
// write time must be no later than that file's.
TEST_F(StatusOverlayTest, CloseWritesTheHiddenDocumentBeforeAnyStopFile) {
  launched("fishing", Json{{"honour_stop", false}});
  call("set_overlay_enabled", Json::array({true}));
  ASSERT_TRUE(shows("Рыбалка"));
  ASSERT_TRUE(proc());
  overlay_->hold_reading(proc());
  EXPECT_EQ(call("close"), (Json{{"ok", true}}));
  EXPECT_TRUE(hidden());
  ASSERT_TRUE(fs::exists(layout_.stop_file("fishing")));
  EXPECT_LE(fs::last_write_time(layout_.STATUS_OVERLAY_FILE), fs::last_write_time(layout_.stop_file("fishing")));
}

// Each row uses a different mode, so the count of hint starts grows by one per row. The rectangle
// is passed only for a visible, non-minimised game, since it is measured before the game is
// raised. Every launch raises the game exactly once.
TEST_F(StatusOverlayTest, HintAfterALaunchCarriesTheRectangleMeasuredBeforeTheGameWasRaised) {
  struct Row {
    std::string what;
    std::optional<ClientRect> rect;
    bool minimised;
    std::vector<std::string> rect_args;
  };
  const std::vector<Row> rows{
      {"visible game", kGame, false, {"--rect", "-1280", "24", "1280", "720"}},
      {"minimised game", kGame, true, {}},
      {"no game window", std::nullopt, false, {}},
  };
  const std::vector<std::string> modes{"mushroom", "afk", "electric"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    game_->set(r.rect, r.minimised);
    const int focused_before = game_->focus_calls();
    launched(modes[i]);
    EXPECT_EQ(game_->focus_calls(), focused_before + 1) << r.what;
    if (r.minimised) {
      EXPECT_EQ(game_->_game_rect(), r.rect) << "the game was not restored";
    }
    std::vector<std::string> expected{path_to_utf8(overlay_->program()), "--secs", "6", "--text",
                                      "Подсказка для " + modes[i] + " — нажми F4"};
    expected.insert(expected.end(), r.rect_args.begin(), r.rect_args.end());
    ASSERT_TRUE(test::wait_until([&] { return overlay_->starts("--text").size() == i + 1; }, 10s)) << r.what;
    EXPECT_EQ(overlay_->starts("--text").back(), expected) << r.what;
    stopped(modes[i]);
  }
}

// The development layout runs the overlay script through the interpreter command prefix.
class DevelopmentLayoutOverlayTest : public ::testing::Test {
 protected:
  // A search path set to the interpreter's folder or to an empty folder decides whether the
  // development layout finds an interpreter.
  void start(bool with_interpreter) {
    layout_ = test::make_layout(dir_.path(), LayoutKind::Development);
    overlay_.emplace(layout_, dir_ / "interpreter");
    ApiConfig config;
    config.game_window = std::make_shared<StubGame>();
    config.key_labels = std::make_shared<FixedLabels>();
    fs::create_directories(dir_ / "empty");
    config.python_search_path = path_to_utf8(with_interpreter ? dir_ / "interpreter" : dir_ / "empty");
    api_ = std::make_unique<Api>(layout_, config);
  }
  // Some tests never call start, so the fake overlay may not exist.
  void TearDown() override {
    if (overlay_) overlay_->tell_to_end();
  }
  TempDir dir_{"ovl-dev"};
  Layout layout_;
  std::optional<FakeOverlay> overlay_;
  std::unique_ptr<Api> api_;
};

TEST_F(DevelopmentLayoutOverlayTest, CommandLinesGoThroughTheInterpreter) {
  start(true);
  const std::string interpreter = path_to_utf8(overlay_->program());
  const std::string script = path_to_utf8(layout_.VELMORA_HINT_DIR / "velmora_hint.py");
  // In the development layout every command begins with the interpreter, "-u" and the hint script.
  EXPECT_EQ(api_->status_overlay()._status_overlay_command(),
            (std::vector<std::string>{interpreter, "-u", script, "--status-file", path_to_utf8(layout_.STATUS_OVERLAY_FILE)}));
  api_->status_overlay()._show_hint("Открой игру", ClientRect{10, 20, 300, 200});
  ASSERT_TRUE(test::wait_until([&] { return overlay_->starts("--text").size() == 1; }, 10s));
  EXPECT_EQ(overlay_->starts("--text").front(),
            (std::vector<std::string>{interpreter, "-u", script, "--secs", "6", "--text", "Открой игру", "--rect", "10",
                                      "20", "300", "200"}));
}

// Without an interpreter there is no command, and a hint starts nothing. Half a second with no
// record file from the fake is taken as proof.
TEST_F(DevelopmentLayoutOverlayTest, WithoutAnInterpreterNothingIsStarted) {
  start(false);
  EXPECT_FALSE(api_->status_overlay()._status_overlay_command());
  api_->status_overlay()._show_hint("Открой игру", std::nullopt);
  EXPECT_FALSE(test::wait_until([&] { return fs::exists(overlay_->record_file()); }, 500ms));
}

// Removing the script alone is enough to leave no command, even with an interpreter present.
TEST_F(DevelopmentLayoutOverlayTest, WithoutTheScriptThereIsNoCommand) {
  start(true);
  overlay_->remove();
  EXPECT_FALSE(api_->status_overlay()._status_overlay_command());
}

}  // namespace
}  // namespace velmora::overlay
