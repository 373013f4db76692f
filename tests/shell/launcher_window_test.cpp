// The real window under X: the launcher from splash page to main page, the bridge through the real
// web engine, and the front end driving a demonstration bot. Screenshots land in bin/screenshots.
#ifndef _WIN32
#include <gtest/gtest.h>


#include <algorithm>
#include <condition_variable>
#include <map>
#include <set>
#include <thread>

#include "app/bridge.h"
#include "app/startup.h"
#include "shell/window_probe.h"
#include "support/support.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::ask_page;
using test::TempDir;

#define REQUIRE_DISPLAY() \
  if (!test::have_display()) GTEST_SKIP() << "no X display (scripts/test starts Xvfb)"

auto is_true = [](const Json& v) { return v.is_boolean() && v.get<bool>(); };

// The launcher's own main runs the whole test. Everything is observed inside
// check_and_apply_update, which receives the live window. Results leave through captured locals,
// and those are checked only after main returns.
TEST(LauncherWindow, SplashThenMainPageInAFramelessWindow) {
  REQUIRE_DISPLAY();
  TempDir dir("window");
  test::ProbingShell shell;
  Launcher launcher;
  launcher.layout = test::make_layout(dir.path(), LayoutKind::Packaged);
  // The front end is copied into layout.HERE, so the window has splash and index pages to load
  // from this temporary tree.
  test::copy_frontend(launcher.layout.HERE);
  // Pointing the launcher at the probing shell lets ask_page read the page's answers through
  // shell.reports().
  launcher.shell = &shell;

  std::optional<Json> splash, index;
  std::string geometry, hints, splash_pixel, index_pixel;
  std::optional<std::filesystem::path> splash_png, index_png;
  std::thread follower;
  // The hook runs while the splash page is shown. The wait for index.html is handed to a follower
  // thread, so the hook itself can return.
  launcher.check_and_apply_update = [&](Api&, Window& window) {
    // As the self-updater will: a status with the bar while it checks.
    ask_page(window, shell.reports(), "typeof window.__stage === 'function'", is_true, 30s);
    // The third argument true turns the progress bar on. The predicate below checks that through
    // the bar's 'on' class.
    _splash_stage(&window, "Проверка обновлений…", true);
    // The answer counts only once bar is true, so the stage text read with it is the status just
    // sent rather than the page's initial text.
    splash = ask_page(window, shell.reports(),
                      "({stage: document.getElementById('stage').textContent, "
                      "bar: document.getElementById('bar').classList.contains('on'), page: location.pathname})",
                      [](const Json& v) { return v.is_object() && v["bar"] == true; }, 20s);
    // The engine paints a moment after the script ran.
    std::this_thread::sleep_for(1500ms);
    // One window id serves xwininfo and xprop. Their raw output is searched after main returns.
    const unsigned long id = test::launcher_window_id();
    geometry = test::command_output("xwininfo -id " + std::to_string(id));
    hints = test::command_output("xprop -id " + std::to_string(id) + " _MOTIF_WM_HINTS");
    splash_png = test::screenshot("launcher_splash");
    // If screenshot yields nothing, the pixel string stays empty, and ASSERT_TRUE(splash_png)
    // reports that instead of a colour mismatch.
    if (splash_png) splash_pixel = test::pixel(*splash_png, 20, 700);
    // The thread captures window, index and index_png by reference. It must be joined before those
    // leave scope, which happens right after main returns.
    follower = std::thread([&] {
      // The main page counts as loaded only when all 12 cards exist and the version element has
      // non-empty text.
      index = ask_page(window, shell.reports(),
                       "({page: location.pathname, cards: document.querySelectorAll('.card').length, "
                       "version: document.getElementById('version').textContent})",
                       [](const Json& v) { return v.is_object() && v["cards"] == 12 && v["version"] != ""; }, 30s);
      std::this_thread::sleep_for(700ms);
      index_png = test::screenshot("launcher_index");
      if (index_png) index_pixel = test::pixel(*index_png, 600, 740);
      // Closing through the page's own API ends the launcher's loop, so main returns and the join
      // below can finish.
      window.evaluate_script("window.velmora.api.close()");
    });
  };
  EXPECT_EQ(velmora::main(launcher), 0);
  // The follower is joinable only if the hook ran. Joining before the checks is required because
  // the follower writes index and index_png.
  if (follower.joinable()) follower.join();

  ASSERT_TRUE(splash) << "the splash page never showed the status";
  EXPECT_EQ((*splash)["stage"], "Проверка обновлений…");
  EXPECT_TRUE(std::string((*splash)["page"]).ends_with("/splash.html"));
  // 1180x760 is the launcher's starting size, the same size the polish test restores and the drag
  // test expects after a move.
  EXPECT_NE(geometry.find("Width: 1180"), std::string::npos) << geometry;
  EXPECT_NE(geometry.find("Height: 760"), std::string::npos) << geometry;
  // Motif hints: flags 2 (decorations given), decorations 0 (none).
  EXPECT_NE(hints.find("= 0x2, 0x0, 0x0"), std::string::npos) << hints;
  ASSERT_TRUE(splash_png);
  EXPECT_EQ(splash_pixel, "#0c0c0e");
  ASSERT_TRUE(index) << "index.html was not loaded";
  EXPECT_TRUE(std::string((*index)["page"]).ends_with("/index.html"));
  EXPECT_EQ((*index)["version"], "v1.5.14");
  ASSERT_TRUE(index_png);
  // Only a blank white capture is rejected here; the main page's exact colours are not pinned.
  EXPECT_NE(index_pixel, "#ffffff");
}

// Builds the window directly with page_bridge(api) and a page written into the temp dir, rather
// than going through main. The page calls each operation and sends everything back in one
// test_report call.
TEST(LauncherWindow, TestPageCallsTheBridgeThroughTheRealEngine) {
  REQUIRE_DISPLAY();
  TempDir dir("bridge-page");
  const Layout layout = test::make_layout(dir.path(), LayoutKind::Development);
  auto api = std::make_shared<Api>(layout);

  // "gate" returns only once three calls are inside it at the same time; "echo" returns its argument.
  std::mutex m;
  std::condition_variable cv;
  // Counts gate calls that have entered. It is never decremented, so once three have arrived,
  // every wait, present or later, passes at once.
  int inside = 0;
  std::set<std::thread::id> call_threads;
  // shell.run is called from this thread below, so its id marks the UI thread that no bridge call
  // may use.
  const auto ui_thread = std::this_thread::get_id();
  // The names passed first become extra bridge operations. The check near the end expects them
  // appended after bridge_operations(). The handler records the thread that runs each call.
  test::ProbingShell shell({"echo", "gate"}, [&](const std::string& op, const Json& args) {
    {
      std::lock_guard lock(m);
      call_threads.insert(std::this_thread::get_id());
    }
    // echo hands back its first argument, or null when called with none.
    if (op == "echo") return BridgeOutcome{true, args.empty() ? Json(nullptr) : args[0], ""};
    std::unique_lock lock(m);
    ++inside;
    cv.notify_all();
    // wait_for with a predicate returns true once inside reaches 3, or false after 20s. If the
    // three gate calls ran one after another, the first would time out and answer false.
    const bool together = cv.wait_for(lock, 20s, [&] { return inside >= 3; });
    return BridgeOutcome{true, together, ""};
  });

  // The value covers every JSON kind: nested and empty containers, 2^53-1 (the largest integer a
  // JS double holds exactly), Cyrillic text, guillemets, an em dash, and a character outside the
  // basic plane.
  const Json kinds = Json::parse(R"({"text": "Сбор грибов — «ёлка» 🐟", "int": -42, "big": 9007199254740991,
    "float": 12.5, "yes": true, "no": false, "nothing": null, "list": [1, "два", [3]], "empty": {}, "none": []})");
  // The page waits for velmora-ready, then awaits each call in turn. kinds is spliced into the
  // script through dump_json as the literal argument to echo.
  const auto page = dir.path() / "test.html";
  test::write_text(page, R"(<!doctype html><meta charset="utf-8"><body>bridge test<script>
window.addEventListener('velmora-ready', async function () {
  var api = window.velmora.api, out = {};
  function refusal(p) { return p.then(function () { return 'resolved'; }, function (e) { return 'refused: ' + e.message; }); }
  out.version = await api.app_version();
  out.log = await api.read_log('nothing');
  out.sound = await api.play_notification();
  out.running = await api.running();
  out.launch = await api.launch_bot();
  out.link = await api.open_external();
  out.extra = await api.running(1, 2);
  out.echo = await api.echo()" + dump_json(kinds, Escape::Keep) + R"();
  out.echoString = await api.echo('Привет, мир');
  out.gate = await Promise.all([api.gate(), api.gate(), api.gate()]);
  out.unknown = await refusal(window.velmora.call('no_such_operation', []));
  out.underscore = await refusal(window.velmora.call('_close_log', ['rock']));
  out.hidden = typeof api._close_log;
  window.__stage && window.__stage('x');
  out.operations = window.velmora.operations;
  await api.test_report({page: out});
});
</script>)");

  Window& window = shell.create_window(WindowOptions{.title = "Velmora Helper", .first_page = page}, page_bridge(api));
  std::optional<Json> out;
  EventLoopOptions loop;
  loop.storage_dir = layout.STORAGE_DIR;
  // The worker runs with the window while shell.run drives the loop on this thread.
  loop.worker = [&](Window& w) {
    // This page has no __stage: a start-up status is simply lost, before and after the page loads.
    _splash_stage(&w, "Проверка обновлений…", true);
    // The page sends {page: out} through test_report. take waits up to 60s for a report carrying
    // that key.
    out = shell.reports().take([](const Json& j) { return j.is_object() && j.contains("page"); }, 60s);
    // Destroying the window ends shell.run, after which out is read on this thread.
    w.destroy();
  };
  shell.run(loop);

  ASSERT_TRUE(out) << "the test page reported nothing";
  const Json& r = (*out)["page"];
  EXPECT_EQ(r["version"], "1.5.14");
  EXPECT_EQ(r["log"], "") << "read_log with its default max_chars on a missing log";
  EXPECT_EQ(r["sound"], (Json{{"ok", true}}));
  EXPECT_EQ(r["running"], Json::array());
  // launch_bot without a mode answers with an error object as its value; the promise is not
  // rejected.
  EXPECT_EQ(r["launch"], (Json{{"ok", false}, {"error", "неизвестный режим: null"}}));
  EXPECT_EQ(r["link"], (Json{{"ok", false}, {"error", "URL не разрешён"}}));
  EXPECT_EQ(r["extra"], Json::array()) << "a reader with too many arguments gives its empty value";
  EXPECT_EQ(r["echo"], kinds) << "every JSON kind, Cyrillic and astral characters intact";
  EXPECT_EQ(r["echoString"], "Привет, мир");
  // All three true means each gate call saw inside reach 3 before its own 20s ran out.
  EXPECT_EQ(r["gate"], Json::array({true, true, true})) << "three calls in flight at once";
  // An unknown name and a name starting with an underscore both reject the call's promise. The
  // page's refusal() turns that rejection into a 'refused: ' string.
  EXPECT_TRUE(std::string(r["unknown"]).starts_with("refused: ")) << r["unknown"];
  EXPECT_TRUE(std::string(r["underscore"]).starts_with("refused: ")) << r["underscore"];
  // The underscore operation is not even present as a method on the api object.
  EXPECT_EQ(r["hidden"], "undefined");
  std::vector<std::string> expected = bridge_operations();
  for (const char* extra : {"test_report", "echo", "gate"}) expected.push_back(extra);
  EXPECT_EQ(r["operations"], Json(expected));
  EXPECT_EQ(call_threads.count(ui_thread), 0u) << "no call ran on the UI thread";
  // Three gate calls blocked at the same time need at least three distinct threads.
  EXPECT_GE(call_threads.size(), 3u);
}

TEST(LauncherWindow, FrontEndLaunchesAndStopsADemonstrationBot) {
  REQUIRE_DISPLAY();
  TempDir dir("frontend");
  Launcher launcher;
  launcher.layout = test::make_layout(dir.path(), LayoutKind::Development);
  test::copy_frontend(launcher.layout.HERE);
  std::filesystem::create_directories(launcher.layout.BOTS_DIR);
  // The demo script goes where the launcher expects the rock_collector bot. Its card is data-mode
  // "rock", and its log is log_file("rock").
  std::filesystem::copy_file(std::filesystem::path(VELMORA_SOURCE_DIR) / "tests/shell/demo_bot.py",
                             launcher.layout._bot_path("rock_collector"));
  // The overwrite flag 1 replaces any earlier value. The variable is never unset, so it stays for
  // later tests in this process.
  setenv("VELMORA_DEMO_INTERVAL", "0.2", 1);
  test::ProbingShell shell;
  launcher.shell = &shell;

  const std::string card = "document.querySelector('.card[data-mode=\"rock\"]')";
  // The expression yields the rock card's data-state and its badge text, read together so each
  // answer is one consistent pair.
  const std::string card_state = "({state: " + card + ".dataset.state, badge: " + card + ".querySelector('.badge').textContent})";
  std::optional<Json> running, stopped;
  std::optional<std::filesystem::path> running_png, stopped_png;
  std::string log_while_running;
  std::thread follower;
  launcher.check_and_apply_update = [&](Api&, Window& window) {
    follower = std::thread([&] {
      // If the cards never appear, the window is destroyed so main still returns. running stays
      // empty, and the ASSERT below reports it.
      if (!ask_page(window, shell.reports(), "document.querySelectorAll('.card').length === 12", is_true, 30s)) {
        window.destroy();
        return;
      }
      // The same launch button toggles the bot: this click starts it, and the second click further
      // on stops it.
      window.evaluate_script(card + ".querySelector('.launch').click()");
      running = ask_page(window, shell.reports(), card_state,
                         [](const Json& v) { return v.is_object() && v["state"] == "running"; }, 30s);
      // The wait_until result is not checked. The log text captured next is what the start-marker
      // check inspects.
      test::wait_until([&] { return test::read_text(launcher.layout.log_file("rock")).find("Камень собран") != std::string::npos; }, 20s);
      log_while_running = test::read_text(launcher.layout.log_file("rock"));
      running_png = test::screenshot("frontend_running");
      window.evaluate_script(card + ".querySelector('.launch').click()");
      stopped = ask_page(window, shell.reports(), card_state,
                         [](const Json& v) { return v.is_object() && v["state"] == "stopped"; }, 30s);
      // Gives the engine time to paint the stopped state before the screenshot.
      std::this_thread::sleep_for(300ms);
      stopped_png = test::screenshot("frontend_stopped");
      window.evaluate_script("window.velmora.api.close()");
    });
  };
  EXPECT_EQ(velmora::main(launcher), 0);
  if (follower.joinable()) follower.join();

  ASSERT_TRUE(running) << "the card never showed the bot running";
  EXPECT_EQ((*running)["badge"], "Работает");
  EXPECT_NE(log_while_running.find("[▶] СТАРТ!"), std::string::npos) << log_while_running;
  ASSERT_TRUE(stopped) << "the card never showed the bot stopped";
  // The launch prepared the mode first, so the stopped card says it is ready to start again.
  EXPECT_EQ((*stopped)["badge"], "Готов");
  // The stop marker can reach the log after the card already shows stopped, hence the wait of up
  // to 10s.
  EXPECT_TRUE(test::wait_until([&] { return test::read_text(launcher.layout.log_file("rock")).find("[■] СТОП") != std::string::npos; }, 10s))
      << "the bot ended through its stop file";
  EXPECT_TRUE(running_png && stopped_png);
}

// Each field stays -1 when its label is missing from the tool's output, so callers can tell a
// failed read from a real position.
struct Geometry {
  int x = -1, y = -1, w = -1, h = -1;
};

// When a label is missing, find returns npos, and std::min clamps the offset to the string's end.
// sscanf then reads an empty string and leaves the -1 defaults. For example, "Position: 100,200"
// gives x=100 and y=200.
Geometry window_geometry(unsigned long id) {
  const std::string out = test::command_output("xdotool getwindowgeometry " + std::to_string(id));
  Geometry g;
  std::sscanf(out.c_str() + std::min(out.size(), out.find("Position:")), "Position: %d,%d", &g.x, &g.y);
  std::sscanf(out.c_str() + std::min(out.size(), out.find("Geometry:")), "Geometry: %dx%d", &g.w, &g.h);
  return g;
}

// What is wrong with the page's layout at its current size: controls outside the window (unless a
// scrolling panel holds them), texts cut short, footer or title-bar items on top of each other.
const char* const LAYOUT_PROBLEMS = R"JS((function () {
  var out = [];
  function name(e) { return e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') + (e.className && typeof e.className === 'string' ? '.' + e.className.split(' ').join('.') : '') + ' «' + (e.textContent || '').trim().slice(0, 24) + '»'; }
  function scrolls(e) {
    for (var p = e.parentElement; p; p = p.parentElement) { var o = getComputedStyle(p).overflowY; if ((o === 'auto' || o === 'scroll') && p.scrollHeight > p.clientHeight) return p; }
    return null;
  }
  function shown(e) { var r = e.getBoundingClientRect(); return r.width > 1 && r.height > 1 && getComputedStyle(e).visibility !== 'hidden'; }
  var all = document.querySelectorAll('button, a, select, input:not([type=checkbox]), .card, .badge, .slider, .brand, .section-title, .group-title, .row > span, .calib-status, .progress-text');
  Array.prototype.forEach.call(all, function (e) {
    if (!shown(e)) return;
    var r = e.getBoundingClientRect(), box = scrolls(e);
    var bound = box ? box.getBoundingClientRect() : { left: 0, top: 0, right: innerWidth, bottom: innerHeight };
    if (!box && (r.left < -0.5 || r.top < -0.5 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5)) out.push('outside the window: ' + name(e));
    if (box && (r.left < bound.left - 0.5 || r.right > bound.right + 0.5)) out.push('cut at the side of its panel: ' + name(e));
    if (e.matches('button, .badge, .row > span, .card-name, .section-title, .brand') && e.scrollWidth > e.clientWidth + 1) out.push('text cut: ' + name(e));
  });
  ['.bottom', '.top', '.card-actions'].forEach(function (sel) {
    Array.prototype.forEach.call(document.querySelectorAll(sel), function (bar) {
      var kids = Array.prototype.filter.call(bar.children, shown);
      for (var i = 0; i < kids.length; i++) for (var j = i + 1; j < kids.length; j++) {
        var a = kids[i].getBoundingClientRect(), b = kids[j].getBoundingClientRect();
        if (a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5) out.push('overlap in ' + sel + ': ' + name(kids[i]) + ' / ' + name(kids[j]));
      }
    });
  });
  return out;
})())JS";

// Where the keyboard focus is, in words a failure message can show.
const char* const FOCUS = "(function (e) { return e ? (e.id || e.getAttribute('aria-label') || e.dataset.mode || (e.textContent || '').trim().slice(0, 20) || e.tagName) : ''; })(document.activeElement)";

TEST(LauncherWindow, AtBothSizesNothingIsCutAndTheKeyboardReachesAndWorksEveryControl) {
  REQUIRE_DISPLAY();
  if (test::command_output("command -v xdotool").empty()) GTEST_SKIP() << "xdotool is missing";
  TempDir dir("polish");
  Launcher launcher;
  launcher.layout = test::make_layout(dir.path(), LayoutKind::Development);
  test::copy_frontend(launcher.layout.HERE);
  test::ProbingShell shell;
  launcher.shell = &shell;
  // Predicate for answers that must be JSON arrays: problem lists, coordinates, label lists.
  const auto is_list = [](const Json& v) { return v.is_array(); };
  // Keyed by size text such as "1180x760". The count check after main expects exactly the two
  // sizes.
  std::map<std::string, Json> problems;
  Json scheme, select_colours, tab_order, reachable, squeezed, words;
  std::optional<Json> chosen_by_enter, overlay_by_space, log_open, log_closed, auth_by_esc;
  std::thread follower;
  launcher.check_and_apply_update = [&](Api&, Window& window) {
    follower = std::thread([&] {
      // Every wait in this follower uses a 20s timeout. An answer that never satisfies done comes
      // back as an empty optional.
      auto ask = [&](const std::string& expression, const std::function<bool(const Json&)>& done) {
        return ask_page(window, shell.reports(), expression, done, 20s);
      };
      // --clearmodifiers keeps held modifiers from altering the key. The 250ms pause lets the page
      // handle it before the next question.
      auto key = [&](const char* name) {
        test::command_output(std::string("xdotool key --clearmodifiers ") + name);
        std::this_thread::sleep_for(250ms);
      };
      // window.destroy returns void, so this both ends the follower and makes main return when the
      // cards never load.
      if (!ask("document.querySelectorAll('.card').length === 12", is_true)) return window.destroy();
      const unsigned long id = test::launcher_window_id();
      // Choosing the fishing card puts its options, including the select used below, into the
      // panel.
      window.evaluate_script("document.querySelector('.card[data-mode=\"fishing\"]').click()");
      ask("document.getElementById('p-name').textContent === 'Рыбалка'", is_true);
      for (const auto& [w, h] : {std::pair{1180, 760}, std::pair{980, 640}}) {
        test::command_output("xdotool windowsize " + std::to_string(id) + " " + std::to_string(w) + " " + std::to_string(h));
        const std::string size = std::to_string(w) + "x" + std::to_string(h);
        // Waits until the page itself reports the new inner size. The pause that follows lets
        // layout and painting settle before the layout check.
        ask("innerWidth === " + std::to_string(w) + " && innerHeight === " + std::to_string(h), is_true);
        std::this_thread::sleep_for(1500ms);
        // A missing answer becomes the string "no answer", so the later empty-array check fails
        // with that text.
        problems[size] = ask(LAYOUT_PROBLEMS, is_list).value_or(Json("no answer"));
        test::screenshot("polish_" + size);
        // The fishing options' drop-down, opened as a player would, with a click; its list is a
        // window of its own, so the picture is of the screen.
        const auto at = ask("(function (r) { return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; })"
                            "(document.querySelector('#p-options-list select').getBoundingClientRect())", is_list);
        // Page coordinates plus the window's screen position give a screen point. This relies on
        // the page starting at the window's corner, which the frameless window of the first test
        // provides.
        const Geometry g = window_geometry(id);
        if (at) {
          test::command_output("xdotool mousemove " + std::to_string(g.x + (*at)[0].get<int>()) + " " +
                               std::to_string(g.y + (*at)[1].get<int>()) + " click 1");
          std::this_thread::sleep_for(1200ms);
          test::command_output("import -window root '" +
                               (test::screenshot_dir() / ("polish_dropdown_" + size + ".png")).string() + "'");
          // Escape closes the drop-down so the next size starts with no open list.
          key("Escape");
        }
      }
      // The check itself sees a fault: a footer button squeezed below its text.
      window.evaluate_script("var st = document.createElement('style'); st.id = 'squeeze';"
                             " st.textContent = '#report { width: 60px; flex: none; }'; document.head.appendChild(st)");
      std::this_thread::sleep_for(300ms);
      // The injected style forces #report to 60px. The check must flag it as "text cut", which
      // proves the probe can see a fault.
      squeezed = ask(LAYOUT_PROBLEMS, is_list).value_or(Json());
      // Removing the style restores the normal layout for the keyboard steps that follow.
      window.evaluate_script("document.getElementById('squeeze').remove()");
      // The counts cover each plural form: 1, 21 and 101 take the first; 2, 4 and 22 the second;
      // 5, 11, 12, 14, 25, 111 and 0 the third. The durations cover seconds, minutes and hours.
      words = ask("[1, 2, 4, 5, 11, 12, 14, 21, 22, 25, 101, 111, 0].map(function (n) {"
                  " return velmoraFormat.count(n, 'файл', 'файла', 'файлов'); }).concat("
                  "[0.2, 12.2, 59, 60, 75, 3725].map(velmoraFormat.duration))", is_list).value_or(Json());
      scheme = ask("getComputedStyle(document.documentElement).colorScheme", [](const Json& v) { return v.is_string(); }).value_or(Json());
      select_colours = ask("(function (s) { var c = getComputedStyle(s); return [c.backgroundColor, c.color]; })(document.querySelector('#p-options-list select'))", is_list).value_or(Json());

      // Tab from the top of the page through everything that can be used.
      window.evaluate_script("document.activeElement && document.activeElement.blur(); window.scrollTo(0, 0)");
      // --sync waits until the window has keyboard focus, so the Tab presses reach the page.
      test::command_output("xdotool windowfocus --sync " + std::to_string(id));
      // A zero-size input still counts if it sits inside a .switch. Anything within [hidden] is
      // excluded. Labels are built exactly as in FOCUS, so the two lists compare as equal strings.
      const auto controls = ask(
          "Array.prototype.filter.call(document.querySelectorAll('a[href], button:not([disabled]), input, select, [tabindex=\"0\"]'),"
          " function (e) { var r = e.getBoundingClientRect(); return (r.width > 0 || e.closest('.switch')) && !e.closest('[hidden]'); })"
          ".map(function (e) { return e.id || e.getAttribute('aria-label') || e.dataset.mode || (e.textContent || '').trim().slice(0, 20) || e.tagName; })",
          is_list);
      reachable = controls.value_or(Json::array());
      tab_order = Json::array();
      // Tab is pressed four more times than there are controls. The check afterwards only requires
      // each label to appear somewhere in tab_order, not in a given order.
      for (std::size_t i = 0; i < reachable.size() + 4; ++i) {
        key("Tab");
        tab_order.push_back(ask(FOCUS, [](const Json& v) { return v.is_string(); }).value_or(Json("")));
      }
      // Enter on a card chooses it; Space toggles the overlay switch; Enter opens the log, Esc closes it.
      window.evaluate_script("document.querySelector('.card[data-mode=\"rock\"]').focus()");
      key("Return");
      // The predicate accepts only the rock card's name, so ask keeps polling until Enter has
      // taken effect or 20s pass.
      chosen_by_enter = ask("document.getElementById('p-name').textContent", [](const Json& v) { return v == "Карьер"; });
      // The earlier checked state is kept on window, so the test passes whether Space turns the
      // switch on or off.
      window.evaluate_script("window.__overlayBefore = document.getElementById('overlay').checked; document.getElementById('overlay').focus()");
      key("space");
      overlay_by_space = ask("document.getElementById('overlay').checked !== window.__overlayBefore", is_true);
      window.evaluate_script("document.getElementById('log-toggle').focus()");
      key("Return");
      log_open = ask("!document.getElementById('log').hidden", is_true);
      key("Escape");
      log_closed = ask("document.getElementById('log').hidden", is_true);
      window.evaluate_script("location.href = 'auth.html'");
      ask("location.pathname.endsWith('/auth.html') && !!document.getElementById('login')", is_true);
      std::this_thread::sleep_for(500ms);
      // Focus is taken again after the navigation, as before the Tab presses, so Escape reaches
      // the sign-in page.
      test::command_output("xdotool windowfocus --sync " + std::to_string(id));
      key("Escape");
      // Escape must bring back index.html with all 12 cards.
      auth_by_esc = ask("location.pathname.endsWith('/index.html') && document.querySelectorAll('.card').length === 12", is_true);
      window.evaluate_script("window.velmora.api.close()");
    });
  };
  EXPECT_EQ(velmora::main(launcher), 0);
  if (follower.joinable()) follower.join();

  // Each size must report an empty list; a "no answer" string fails here too.
  for (const auto& [size, found] : problems) EXPECT_EQ(found, Json::array()) << "at " << size << ": " << found.dump(1);
  EXPECT_EQ(problems.size(), 2u);
  EXPECT_NE(squeezed.dump().find("text cut: button#report"), std::string::npos) << squeezed.dump(1);
  // The formatter joins number and word with a non-breaking space. Durations round up: 0.2 gives
  // "1 с", 12.2 gives "13 с", 3725 gives "1 ч 2 мин".
  const std::string nb = "\u00a0";
  EXPECT_EQ(words, Json::array({"1" + nb + "файл", "2" + nb + "файла", "4" + nb + "файла", "5" + nb + "файлов",
                                "11" + nb + "файлов", "12" + nb + "файлов", "14" + nb + "файлов", "21" + nb + "файл",
                                "22" + nb + "файла", "25" + nb + "файлов", "101" + nb + "файл", "111" + nb + "файлов",
                                "0" + nb + "файлов", "1 с", "13 с", "59 с", "1 мин 0 с", "1 мин 15 с", "1 ч 2 мин"}));
  EXPECT_EQ(scheme, "dark");
  EXPECT_EQ(select_colours, Json::array({"rgb(15, 15, 19)", "rgb(232, 232, 238)"}));
  // A floor of 20 controls keeps an empty or short list from letting the loop below pass
  // trivially.
  ASSERT_GE(reachable.size(), 20u) << reachable.dump();
  for (const auto& control : reachable)
    EXPECT_NE(std::find(tab_order.begin(), tab_order.end(), control), tab_order.end())
        << control << " is never reached with Tab; order: " << tab_order.dump();
  EXPECT_TRUE(chosen_by_enter) << "Enter on a card chooses it";
  EXPECT_TRUE(overlay_by_space) << "Space toggles the overlay switch";
  EXPECT_TRUE(log_open) << "Enter on the log button opens the log";
  EXPECT_TRUE(log_closed) << "Esc closes the open log";
  EXPECT_TRUE(auth_by_esc) << "Esc closes the sign-in page";
}

// Presses the left button at one screen point, moves in two steps and lets go at another.
void drag_pointer(int x, int y, int dx, int dy) {
  // Builds a move command for an absolute screen point.
  const auto at = [](int px, int py) { return "xdotool mousemove " + std::to_string(px) + " " + std::to_string(py); };
  test::command_output(at(x, y));
  std::this_thread::sleep_for(300ms);
  test::command_output("xdotool mousedown 1");
  std::this_thread::sleep_for(400ms);
  // Integer division sets the middle point: with dx 70, the pointer passes +17 before landing at
  // +70. The pauses keep press, moves and release as separate events.
  test::command_output(at(x + dx / 4, y + dy / 4));
  std::this_thread::sleep_for(200ms);
  test::command_output(at(x + dx, y + dy));
  std::this_thread::sleep_for(300ms);
  test::command_output("xdotool mouseup 1");
  std::this_thread::sleep_for(500ms);
}

// Drives real pointer input with xdotool and reads the window's position and size back after each
// drag.
TEST(LauncherWindow, DragRegionMovesTheWindowAndItsEdgesResizeIt) {
  REQUIRE_DISPLAY();
  if (test::command_output("command -v xdotool").empty()) GTEST_SKIP() << "xdotool is missing";
  TempDir dir("drag");
  Launcher launcher;
  launcher.layout = test::make_layout(dir.path(), LayoutKind::Development);
  test::copy_frontend(launcher.layout.HERE);
  test::ProbingShell shell;
  launcher.shell = &shell;
  Geometry before, moved, resized, after_control;
  std::thread follower;
  launcher.check_and_apply_update = [&](Api&, Window& window) {
    follower = std::thread([&] {
      ask_page(window, shell.reports(), "document.querySelectorAll('.card').length === 12", is_true, 30s);
      const unsigned long id = test::launcher_window_id();
      before = window_geometry(id);
      // The empty middle of the title bar is a drag region.
      drag_pointer(before.x + 500, before.y + 20, 70, 40);
      moved = window_geometry(id);
      // A control inside the title bar is not: pressing on a link and moving leaves the window.
      ask_page(window, shell.reports(),
               "(function(){ var a = document.querySelector('.links a[data-url]'); var r = a.getBoundingClientRect();"
               " window.__linkAt = [Math.round(r.left + 5), Math.round(r.top + r.height / 2)]; return true; })()",
               is_true, 10s);
      const auto link = ask_page(window, shell.reports(), "window.__linkAt", [](const Json& v) { return v.is_array(); }, 10s);
      if (link) {
        // Prevent the link's click from reaching the browser: the move is what is watched here.
        window.evaluate_script("document.querySelector('.links a[data-url]').addEventListener('click', function (e) "
                               "{ e.stopImmediatePropagation(); e.preventDefault(); }, true)");
        // Link coordinates are page-relative, so they are offset by the moved window's origin.
        drag_pointer(moved.x + (*link)[0].get<int>(), moved.y + (*link)[1].get<int>(), 60, 30);
      }
      after_control = window_geometry(id);
      // The bottom-right corner resizes.
      drag_pointer(after_control.x + after_control.w - 2, after_control.y + after_control.h - 2, 40, 30);
      resized = window_geometry(id);
      window.evaluate_script("window.velmora.api.close()");
    });
  };
  EXPECT_EQ(velmora::main(launcher), 0);
  if (follower.joinable()) follower.join();

  // A non-negative x shows the first geometry was parsed; -1 would mean the tool's output lacked
  // Position.
  ASSERT_GE(before.x, 0);
  EXPECT_EQ(moved.x - before.x, 70);
  EXPECT_EQ(moved.y - before.y, 40);
  EXPECT_EQ(std::make_pair(moved.w, moved.h), std::make_pair(1180, 760)) << "a move keeps the size";
  // Same origin before and after pressing on the link: the control swallowed the drag instead of
  // moving the window.
  EXPECT_EQ(std::make_pair(after_control.x, after_control.y), std::make_pair(moved.x, moved.y))
      << "pressing on a link inside the title bar does not move the window";
  EXPECT_EQ(std::make_pair(resized.w, resized.h), std::make_pair(1220, 790));
}

}  // namespace
}  // namespace velmora
#endif
