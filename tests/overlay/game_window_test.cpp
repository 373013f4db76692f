// The game window locator on real top-level windows of the fake game program, each in a process
// whose image name the test picks. Every test that opens windows lives in this one suite, so no
// other suite running at the same time puts game windows on the same desktop.
#include "overlay/game_window.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/api.h"
#include "app/bridge.h"
#include "overlay_support.h"
#include "platform/process.h"
#include "runtime/modes.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace velmora::overlay {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::WindowHandle;
using test::TempDir;

// Runs only on a system with no desktop, where the locator has no windows to see: a zero handle,
// no window, no rectangle, an empty name for process id 1, and a focus call that must come back
// rather than wait for a window.
TEST(GameWindowWithoutDesktop, ThereIsNoGameWindowAndFocusingReturnsAtOnce) {
  if (platform::desktop_available()) GTEST_SKIP() << "this system has a desktop with windows of other programs";
  DesktopGameWindow locator;
  EXPECT_EQ(locator._find_game_hwnd(), 0u);
  EXPECT_FALSE(locator._find_game_window());
  EXPECT_FALSE(locator._game_rect());
  EXPECT_EQ(locator._gw_process_name(1), "");
  locator._focus_game();
}

// What the fake game program reported in its ready file. A zero hwnd means no report came in time,
// and an empty process means the window was already closed.
struct OpenWindow {
  std::shared_ptr<platform::Process> process;
  WindowHandle hwnd = 0;
  ClientRect client;
  bool iconic = false;
};

class GameWindowLocatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef _WIN32
    GTEST_SKIP() << "windows of other programs exist only on Windows; elsewhere the locator has none to find";
#endif
  }

  // Closes every window a test left open, even after a failed assertion, so the next test's
  // locator does not find it.
  void TearDown() override {
    for (auto& w : windows_) close(w);
  }

  // A window of the fake game program running as `image` (a fresh copy, so names may repeat).
  OpenWindow open(const std::string& image, const std::string& title, int w, int h, const std::string& show = "normal",
                  int x = 40, int y = 40) {
    // The folder is named by how many windows were opened so far, so it stays new even after
    // close_all and the same image name can run twice.
    const fs::path folder = dir_ / ("w" + std::to_string(windows_.size()));
    fs::create_directories(folder);
    const fs::path program = folder / path_from_utf8(image);
    // The copy carries the image name the test picked, because the locator matches windows by
    // their executable's name.
    fs::copy_file(test::fixture_program("fake_game_window"), program);
    const fs::path ready = folder / "ready.json";
    platform::ProcessOptions o;
    o.program = program;
    o.args = {"--title", title, "--client", std::to_string(w) + "x" + std::to_string(h), "--at",
              std::to_string(x) + "," + std::to_string(y), "--show", show, "--ready", path_to_utf8(ready)};
    // Keeps a console window, if the program would get one, out of the top-level windows the
    // locator enumerates.
    o.creation_flags = CREATE_NO_WINDOW;
    OpenWindow win;
    win.process = platform::Process::start(o);
    windows_.push_back(win);
    std::optional<Json> report;
    // Polls the ready file until it parses, for up to 20 seconds; the assignment inside the lambda
    // keeps the last parse.
    EXPECT_TRUE(test::wait_until([&] { return (report = parse_json(test::read_text(ready))).has_value(); }, 20s))
        << image << " never showed its window";
    // Returns hwnd 0 on timeout, so the caller's comparisons fail instead of reading a report that
    // is not there.
    if (!report) return win;
    win.hwnd = static_cast<WindowHandle>((*report)["hwnd"].get<long long>());
    const auto c = (*report)["client"];
    // The client rectangle arrives as an [x, y, w, h] array, in the same order as the rect fields
    // checked later.
    win.client = ClientRect{c[0].get<long>(), c[1].get<long>(), c[2].get<long>(), c[3].get<long>()};
    win.iconic = (*report)["iconic"].get<bool>();
    windows_.back() = win;
    return win;
  }

  // Termination errors are swallowed so the remaining windows still close. On Windows it then
  // waits until the handle is no longer a window, so a dying window is not enumerated. Resetting
  // the process makes a second close do nothing.
  void close(OpenWindow& w) {
    if (!w.process) return;
    try {
      w.process->terminate();
      w.process->wait_for(10s);
    } catch (...) {
    }
#ifdef _WIN32
    test::wait_until([&] { return !IsWindow(reinterpret_cast<HWND>(w.hwnd)); }, 5s);
#endif
    w.process.reset();
  }
  void close_all() {
    for (auto& w : windows_) close(w);
  }

  // The test's own view of the enumeration order.
  std::vector<WindowHandle> enumeration_order() {
    std::vector<WindowHandle> order;
    // Reads the platform's enumeration order, which decides ties in client area and which the test
    // cannot choose.
    platform::enum_top_windows([&](WindowHandle w) { order.push_back(w); });
    return order;
  }

  static bool iconic(WindowHandle w) {
#ifdef _WIN32
    return IsIconic(reinterpret_cast<HWND>(w)) != 0;
#else
    return false;
#endif
  }

  TempDir dir_{"gw"};
  std::vector<OpenWindow> windows_;
  DesktopGameWindow locator_;
};

// 400x300 beats 300x200 by client area. The two 320x240 windows tie, so the expected winner is
// whichever the enumeration lists first.
TEST_F(GameWindowLocatorTest, OfTwoGameWindowsTheLargerClientAreaWinsAndOfEqualOnesTheFirstEnumerated) {
  open("gta5.exe", "one", 300, 200);
  const OpenWindow larger = open("gta5.exe", "two", 400, 300);
  EXPECT_EQ(locator_._find_game_hwnd(), larger.hwnd);
  EXPECT_EQ(locator_._find_game_window(), larger.client);
  close_all();

  const OpenWindow a = open("gta5.exe", "three", 320, 240);
  const OpenWindow b = open("gta5.exe", "four", 320, 240);
  const auto order = enumeration_order();
  const auto pos_a = std::find(order.begin(), order.end(), a.hwnd), pos_b = std::find(order.begin(), order.end(), b.hwnd);
  ASSERT_NE(pos_a, order.end());
  ASSERT_NE(pos_b, order.end());
  EXPECT_EQ(locator_._find_game_hwnd(), pos_a < pos_b ? a.hwnd : b.hwnd);
}

// A small window of gta5.exe wins over a 900x600 window with the legacy title, so the process
// stage comes before any title stage.
TEST_F(GameWindowLocatorTest, GameProcessWindowBeatsTheLegacyTitleWhateverItsSize) {
  const OpenWindow game = open("gta5.exe", "plain", 200, 150);
  open("launcher.exe", "Majestic Multiplayer", 900, 600);
  EXPECT_EQ(locator_._find_game_hwnd(), game.hwnd);
}

// A title without the keyword finds nothing. A mixed-case keyword inside a longer title is enough
// when no game process has a window.
TEST_F(GameWindowLocatorTest, WithoutAGameProcessAVisibleTitleWithTheKeywordInAnyCaseIsTaken) {
  open("notes.exe", "Заметки", 900, 700);
  EXPECT_EQ(locator_._find_game_hwnd(), 0u);
  const OpenWindow browser = open("browser.exe", "Вики — mAjEsTiC RP", 500, 400);
  EXPECT_EQ(locator_._find_game_hwnd(), browser.hwnd);
  EXPECT_EQ(locator_._game_rect(), browser.client);
}

// The hidden keyword window is skipped. The hidden window whose title equals the legacy title in
// capitals is still found.
TEST_F(GameWindowLocatorTest, HiddenWindowIsFoundOnlyByItsExactLegacyTitle) {
  open("helper.exe", "majestic helper", 500, 400, "hidden");
  EXPECT_EQ(locator_._find_game_hwnd(), 0u) << "the keyword stage looks at visible windows only";
  const OpenWindow legacy = open("launcher.exe", "MAJESTIC MULTIPLAYER", 500, 400, "hidden");
  EXPECT_EQ(locator_._find_game_hwnd(), legacy.hwnd) << "the title is compared without regard to case";
}

// A minimised game has a handle but no rectangle. After focusing restores it, the rectangle has
// the full 640x480.
TEST_F(GameWindowLocatorTest, MinimisedGameIsFoundWithoutARectangleAndFocusingRestoresIt) {
  const OpenWindow game = open("gta5.exe", "game", 640, 480, "minimized");
  ASSERT_TRUE(game.iconic);
  EXPECT_EQ(locator_._find_game_hwnd(), game.hwnd);
  EXPECT_FALSE(locator_._find_game_window());
  EXPECT_FALSE(locator_._game_rect());
  locator_._focus_game();
  EXPECT_TRUE(test::wait_until([&] { return !iconic(game.hwnd); }, 10s));
  const auto rect = locator_._game_rect();
  ASSERT_TRUE(rect);
  EXPECT_EQ(rect->w, 640);
  EXPECT_EQ(rect->h, 480);
}

// The capitals in the image name come back lower-cased, and the window still counts as a game's.
TEST_F(GameWindowLocatorTest, ExecutableNamesAreComparedInLowerCase) {
  const OpenWindow game = open("GTA5_Enhanced.exe", "plain", 300, 200);
  EXPECT_EQ(locator_._gw_process_name(platform::window_process_id(game.hwnd)), "gta5_enhanced.exe");
  EXPECT_EQ(locator_._find_game_hwnd(), game.hwnd);
}

// Skipped where the window cannot sit left of the primary monitor; otherwise x stays negative.
TEST_F(GameWindowLocatorTest, NegativeScreenPositionIsReturnedUnchanged) {
  const OpenWindow game = open("gta5.exe", "game", 400, 300, "normal", -700, 60);
  if (game.client.x >= 0) GTEST_SKIP() << "this display cannot place a window left of the primary monitor";
  EXPECT_EQ(locator_._game_rect(), game.client);
}

// Through the bridge object with the real locator: the rectangle is measured before the game is
// raised, so a minimised game gets its hint without "--rect" and is restored.
TEST_F(GameWindowLocatorTest, LaunchWhileTheGameIsMinimisedRestoresItAndHintsWithoutARectangle) {
  const Layout layout = test::make_layout(dir_.path() / "launcher", LayoutKind::Packaged);
  test_support::FakeOverlay overlay(layout, dir_.path() / "interpreter");
  ApiConfig config;
  config.key_labels = std::make_shared<test_support::FixedLabels>();
  Api api(layout, config);
  // The game is opened minimised, after the Api is built, so the launch measures it while it is
  // still iconic.
  const OpenWindow game = open("gta5.exe", "game", 640, 480, "minimized");
  ASSERT_TRUE(game.iconic);

  test::install_fake_bot(layout, std::string(*bot_script("rock")));
  ASSERT_EQ(dispatch(api, "launch_bot", Json::array({"rock"})).result.value("ok", false), true);
  ASSERT_TRUE(test::wait_until([&] { return overlay.starts("--text").size() == 1; }, 20s));
  // The hint has no "--rect" argument because the game was minimised when it was measured.
  EXPECT_EQ(overlay.starts("--text").front(),
            (std::vector<std::string>{path_to_utf8(overlay.program()), "--secs", "6", "--text",
                                      "Подсказка для rock — нажми F4"}));
  EXPECT_TRUE(test::wait_until([&] { return !iconic(game.hwnd); }, 10s));

  // Restored, the game now has a client rectangle, and the card is placed on it.
  dispatch(api, "set_overlay_enabled", Json::array({true}));
  // The overlay status file, written after enabling the overlay, must hold the rectangle the
  // locator measures now that the game is restored.
  const auto doc = parse_json(test::read_text(layout.STATUS_OVERLAY_FILE));
  ASSERT_TRUE(doc);
  const auto rect = locator_._game_rect();
  ASSERT_TRUE(rect);
  EXPECT_EQ((*doc)["rect"], Json::array({rect->x, rect->y, rect->w, rect->h}));
  // Ends the fake overlay before closing the Api, so the test leaves no running overlay behind.
  overlay.tell_to_end();
  dispatch(api, "close", Json::array());
}

}  // namespace
}  // namespace velmora::overlay
