// The status card read from bot logs: one table of log tails and the snapshots they give, with the
// default key labels unless a case says otherwise.
#include "overlay/status_snapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/text.h"
#include "platform/files.h"
#include "support/support.h"

namespace velmora::overlay {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Key labels a row can swap; the waiting status and detail, the manual-switch detail and the
// snapshot's stop_key are expected to carry whichever start, stop and manual strings are set here.
struct Labels : KeyLabels {
  std::string start = "F4", stop = "F5", manual = "F10";
  std::string start_key_label(const std::string&) override { return start; }
  std::string stop_key_label(const std::string&) override { return stop; }
  std::string manual_key_label(const std::string&) override { return manual; }
  // No expected value in the table contains "hint", so no row expects its detail to come from this
  // method.
  std::string next_step_hint(const std::string&) override { return "hint"; }
};

// Marks a row that writes no file: GivesTheCard compares each row's log against it and skips the
// write on a match, so the log directory exists but the mode's file does not.
const std::string kNoLog = "\x01no log\x01";  // the case writes no log file at all

// A literal with the NUL bytes inside it kept.
template <std::size_t N>
std::string bytes(const char (&literal)[N]) {
  // N - 1 drops the terminator the array carries; building from pointer and length keeps embedded
  // NULs that a plain const char* constructor would stop at.
  return std::string(literal, N - 1);
}

std::string repeat(const std::string& line, std::size_t n) {
  std::string out;
  // n copies back to back; an n of 0 gives an empty string.
  for (std::size_t i = 0; i < n; ++i) out += line;
  return out;
}

// Debug noise without any mark or event, just over the size of the tail.
std::string beyond_the_tail() {
  std::string out;
  while (out.size() < OVERLAY_TAIL_BYTES + 100) out += "[DEBUG] кадр 1834 обработан, addr=0x7ffd5e3a1c20\n";
  return out;
}

// A log whose tail begins on the second byte of the "Г" of its first line.
std::string cut_in_a_character() {
  std::string out = "Гриб собран\n";
  const std::string tail_end = "[▶]\n";
  // In bytes the first line is 22 and the end 6, so the file totals 22 + (fill - 1) + 1 + 6 =
  // OVERLAY_TAIL_BYTES + 1; the tail drops only byte 0, the lead byte of "Г", and begins on its
  // continuation byte.
  const std::size_t fill = OVERLAY_TAIL_BYTES + 1 - out.size() - tail_end.size();
  out += std::string(fill - 1, 'x') + "\n" + tail_end;
  return out;
}

// One row: what labels failures, mode picks the log file and the card, log is the file content or
// kNoLog, extra lists further modes, and the four strings are the expected card fields.
struct Case {
  std::string what;
  std::string mode;
  std::string log;
  // Extra modes are appended after the counter as "+ name, name", by display name where the table
  // has one and as given otherwise, as the "__odd__" row expects.
  std::vector<std::string> extra;
  std::string name, status, detail, counter;
  Labels labels = {};
};

const std::vector<Case>& cases() {
  // Built once through an immediately invoked lambda; INSTANTIATE_TEST_SUITE_P reads the size when
  // suites are registered, so the table must be usable before any test runs.
  static const std::vector<Case> table = [] {
    Labels other_keys;
    other_keys.start = "F2";
    other_keys.stop = "F6";
    other_keys.manual = "F9";
    // A start mark followed by a target distance; the stop-mark row appends to it, so the two rows
    // differ only by that mark.
    const std::string walking = "[▶]\nЦель: dist=12.5\n";
    // Rows to note: a stop mark or "Ожидаем F4" after the last start mark gives the waiting state,
    // yet events after it still count ("Добыто: 1"); that stop text keeps F4 even when the start
    // label is F2; mushroom, rock and build count matching lines, upper-case lines counting none,
    // while fishing, gym and farm show the last number written, "007" kept as is; a missing log
    // reads like an empty one.
    return std::vector<Case>{
        {"walking mode working toward a target", "mushroom", walking, {},
         "Сбор грибов · АВТО", "АВТО-РЕЖИМ", "Идёт к грибу • 12.5 м", "Собрано: 0"},
        {"a later stop mark makes it wait, the control label stays", "mushroom", walking + "[■] СТОП\n", {},
         "Сбор грибов · АВТО", "ОЖИДАЕТ F4", "Нажмите F4 в игре", "Собрано: 0"},
        {"manual movement switched on", "mushroom", "[▶]\nГриб собран\nГриб собран\nРучное перемещение: ВКЛ\n", {},
         "Сбор грибов · РУЧНОЙ", "РУЧНОЙ РЕЖИМ", "Игрок перемещается сам • переключатель F10", "Собрано: 2"},
        {"manual movement switched off again", "mushroom",
         "[▶]\nРучное перемещение: ВКЛ\nРучное перемещение: ВЫКЛ\nГриб собран\n", {},
         "Сбор грибов · АВТО", "АВТО-РЕЖИМ", "Гриб собран — ищу следующий", "Собрано: 1"},
        {"the later match wins although its rule stands earlier", "mushroom", "[▶]\nЦель: dist=3.0\nГриб собран\n", {},
         "Сбор грибов · АВТО", "АВТО-РЕЖИМ", "Гриб собран — ищу следующий", "Собрано: 1"},
        {"rules ignore case, counters do not", "mushroom", "[▶]\nГРИБ СОБРАН\n", {},
         "Сбор грибов · АВТО", "АВТО-РЕЖИМ", "Гриб собран — ищу следующий", "Собрано: 0"},
        {"a start mark before the last stop mark does not count", "rock", "Ожидаем F4\n[▶]\nОжидаем F4\nКамень собран\n", {},
         "Карьер · АВТО", "ОЖИДАЕТ F4", "Нажмите F4 в игре", "Добыто: 1"},
        {"patterns run across line ends, CR included", "mushroom", "[▶]\r\nЦель:\r\n  dist=4.5\r\n", {},
         "Сбор грибов · АВТО", "АВТО-РЕЖИМ", "Идёт к грибу • 4.5 м", "Собрано: 0"},
        {"fishing with a missing log", "fishing", kNoLog, {},
         "Рыбалка", "ОЖИДАЕТ F4", "Нажмите F4 в игре", "Поймано: 0"},
        {"fishing catch", "fishing", "[fishing] работаю\n🐟 рыба #3\n", {},
         "Рыбалка", "РАБОТАЕТ", "Рыба #3 поймана", "Поймано: 3"},
        {"mini-game mode with auto-watch", "build", "АВТО-режим ВКЛ\nРаспознано: провода (conf)\n", {},
         "Стройка · АВТО", "АВТО-РЕЖИМ", "Решает: провода", "Решено: 1"},
        {"mini-game mode with auto-watch and nothing seen yet", "electric", "АВТО-режим ВКЛ\n", {},
         "Электрик · АВТО", "АВТО-РЕЖИМ", "Следит за экраном и решает мини-игры", "Решено: 0"},
        {"mini-game mode after auto-watch stopped", "build", "АВТО-режим ВКЛ\nобнаружено: щит\n[AUTO] стоп.\n", {},
         "Стройка · РУЧНОЙ", "РУЧНОЙ РЕЖИМ", "Решает одну мини-игру по F4", "Решено: 1"},
        {"mini-game mode with an empty tail", "build", "", {},
         "Стройка · РУЧНОЙ", "РУЧНОЙ РЕЖИМ", "Решает одну мини-игру по F4", "Решено: 0"},
        {"gather with an empty log", "gather", "", {},
         "Собиратель", "ПОДСВЕТКА ВКЛ", "Подсвечивает ближайшие ресурсы", ""},
        {"gather with a missing log", "gather", kNoLog, {},
         "Собиратель", "ПОДСВЕТКА ВКЛ", "Подсвечивает ближайшие ресурсы", ""},
        {"extra modes follow the counter", "mushroom", "Гриб собран\nГриб собран\nГриб собран\n", {"gather"},
         "Сбор грибов · АВТО", "ОЖИДАЕТ F4", "Нажмите F4 в игре", "Собрано: 3 + Собиратель"},
        {"extra modes without a counter", "afk", ">>> ВКЛ\n", {"gather"},
         "Анти-AFK", "РАБОТАЕТ", "Анти-AFK защищает персонажа", "+ Собиратель"},
        {"several extra modes, one outside the name table", "hunter", "", {"gather", "__odd__"},
         "Охотник", "ОЖИДАЕТ F4", "Нажмите F4 в игре", "+ Собиратель, __odd__"},
        {"anti-AFK presses, the captured time not shown", "afk", ">>> ВКЛ\n[12:00:01] #41\n", {},
         "Анти-AFK", "РАБОТАЕТ", "Анти-AFK нажатий: 41", ""},
        {"gym captcha keeps the case of its letter", "gym", "[▶]\n[GYM] Капча #4: d\n", {},
         "Качалка", "РАБОТАЕТ", "Решена капча #4 • d", "Упр.: 0 · капч: 4"},
        {"gym counters show the last numbers as written", "gym", "[▶]\n[GYM] Упражнение #007\n[GYM] Капча #12: W\n", {},
         "Качалка", "РАБОТАЕТ", "Решена капча #12 • W", "Упр.: 007 · капч: 12"},
        {"farm harvest with both numbers", "farm", "СТАРТ!\n[✓] Собрано 5/12\n", {},
         "Ферма · АВТО", "АВТО-РЕЖИМ", "Урожай собран • 5/12", "Урожай: 5"},
        {"running with no action", "clicker", "[▶]\n", {},
         "Кликер", "РАБОТАЕТ", "Работает в игре", "Действий: 0"},
        {"labels come from the key settings; the F4 stop mark stays literal", "lumber", "[▶]\nОжидаем F4\n", {},
         "Лесник · АВТО", "ОЖИДАЕТ F2", "Нажмите F2 в игре", "Деревьев: 0", other_keys},
        {"manual switch names the configured key", "farm", "[▶]\nРучное перемещение: ВКЛ\n", {},
         "Ферма · РУЧНОЙ", "РУЧНОЙ РЕЖИМ", "Игрок перемещается сам • переключатель F9", "Урожай: 0", other_keys},
        {"a key outside the catalogue is shown as itself", "no_such_mode", "[▶]\n", {},
         "no_such_mode", "РАБОТАЕТ", "Работает в игре", ""},
        {"marks and events before the last 256 KiB have no effect", "mushroom",
         "[▶]\nГриб собран\nГриб собран\n" + beyond_the_tail(), {},
         "Сбор грибов · АВТО", "ОЖИДАЕТ F4", "Нажмите F4 в игре", "Собрано: 0"},
        {"an old stop mark before the tail does not hold back a later start", "mushroom",
         "[■] СТОП\n" + beyond_the_tail() + "[▶]\nГриб собран\n", {},
         "Сбор грибов · АВТО", "АВТО-РЕЖИМ", "Гриб собран — ищу следующий", "Собрано: 1"},
        {"a character cut at the start of the tail matches nothing", "mushroom", cut_in_a_character(), {},
         "Сбор грибов · АВТО", "АВТО-РЕЖИМ", "Работает в игре", "Собрано: 0"},
        {"invalid UTF-8 is repaired, the rest still read", "mushroom",
         "[▶]\n\xff\xfe" "Цель: dist=7\n\xc3(Гриб собран\n\xed\xa0\x80", {},
         "Сбор грибов · АВТО", "АВТО-РЕЖИМ", "Гриб собран — ищу следующий", "Собрано: 1"},
        {"a captured text with repaired bytes is shown as repaired", "build",
         "АВТО-режим ВКЛ\nРаспознано:  пр\xffвода \t— x\n", {},
         "Стройка · АВТО", "АВТО-РЕЖИМ", "Решает: пр\xEF\xBF\xBDвода", "Решено: 1"},
        {"NUL bytes and no line end at all", "fishing", bytes("[fishing] работаю\0\0🐟\0#9 x"), {},
         "Рыбалка", "РАБОТАЕТ", "Рыба #9 поймана", "Поймано: 9"},
    };
  }();
  return table;
}

// Each parameter is an index into cases(), so a failure names caseN while the message carries the
// row's what.
class SnapshotTable : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SnapshotTable, GivesTheCard) {
  const Case& c = cases()[GetParam()];
  TempDir dir("snap");
  // A packaged layout rooted in a fresh temporary folder; LOG_DIR is created even for kNoLog rows
  // so that only the mode's own file is missing.
  const Layout layout = test::make_layout(dir.path(), LayoutKind::Packaged);
  fs::create_directories(layout.LOG_DIR);
  if (c.log != kNoLog) test::write_text(layout.log_file(c.mode), c.log);
  // The expected stop_key is read from this same copy, so default rows expect F5 and other_keys
  // rows expect F6.
  Labels labels = c.labels;
  const SnapshotSources sources{layout, labels, [](const std::string& m) -> std::optional<double> {
                                  if (m == "no_started") return std::nullopt;
                                  // Seconds since the epoch as a double; the expectation below is
                                  // 1700000000987 ms, that is 1700000000.98765 s times 1000 with
                                  // the fraction dropped rather than rounded up to ...988.
                                  return 1700000000.98765;
                                }};
  const StatusSnapshot s = _overlay_snapshot(sources, c.mode, c.extra);
  EXPECT_EQ(s.name, c.name) << c.what;
  EXPECT_EQ(s.status, c.status) << c.what;
  EXPECT_EQ(s.detail, c.detail) << c.what;
  EXPECT_EQ(s.counter, c.counter) << c.what;
  EXPECT_EQ(s.stop_key, labels.stop) << c.what;
  EXPECT_EQ(s.started, 1700000000987) << c.what;
}

// Test names are "case" plus the index.
INSTANTIATE_TEST_SUITE_P(Overlay, SnapshotTable, ::testing::Range<std::size_t>(0, cases().size()),
                         [](const auto& info) { return "case" + std::to_string(info.param); });

TEST(StatusSnapshot, WithoutALaunchTimeStartedIsTheTimeOfTheCall) {
  TempDir dir("snap");
  const Layout layout = test::make_layout(dir.path(), LayoutKind::Packaged);
  Labels labels;
  const SnapshotSources sources{layout, labels, [](const std::string&) { return std::optional<double>(); }};
  // Milliseconds since the epoch on the system clock, the unit the snapshot's started field is
  // compared in.
  const auto ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  // Bracketing the call: with no launch time, started must fall between the two readings.
  const long long before = ms();
  const StatusSnapshot s = _overlay_snapshot(sources, "rock", {});
  const long long after = ms();
  EXPECT_GE(s.started, before);
  EXPECT_LE(s.started, after);
}

// The pure readers, on text that is given rather than read.
TEST(StatusSnapshot, ActionsAndCountersOfGivenText) {
  // action is nullopt when no rule for the mode matches; counter is the full counter text, empty
  // for modes that have none.
  struct Row {
    std::string mode, text;
    std::optional<std::string> action;
    std::string counter;
  };
  // Rows to note: gather gives its action for any text; an unknown mode gives neither action nor
  // counter; a stray \xff inside "Гриб собран" breaks the match for both readers; on farm the
  // counter shows 3, the later of the two harvest numbers.
  const std::vector<Row> rows{
      {"gather", "", "Подсвечивает ближайшие ресурсы", ""},
      {"gather", "anything at all", "Подсвечивает ближайшие ресурсы", ""},
      {"no_such_mode", "Гриб собран", std::nullopt, ""},
      {"mushroom", "debug noise only 0x7ffd", std::nullopt, "Собрано: 0"},
      {"mushroom", "Все грибы заняты, жду\n", "Ждёт свободный гриб", "Собрано: 0"},
      {"rock", "x гуляю", "Ждёт свободный камень", "Добыто: 0"},
      {"lumber", "Дерево срублено\nОчистка ствола\nСбор завершён\n", "Ветки собраны", "Деревьев: 1"},
      {"farm", "Игрок рядом - поливаем\nначальная посадка\n", "Высаживает саженцы", "Урожай: 0"},
      {"farm", "[✓]Собрано 2/9\n[✓] Собрано 3/9\nПоливаем (попытка 1)\n", "Поливает саженец", "Урожай: 3"},
      {"fishing", "смена наживки #12\n", "Меняет наживку", "Поймано: 12"},
      {"fishing", "ПОКЛЁВКА!\n", "Поклёвка — подсекает", "Поймано: 0"},
      {"hunter", "Зон не осталось, ударов 7\n", "Мини-игра пройдена • ударов 7", ""},
      {"hunter", "бьём пробел\n", "Проходит мини-игру охоты", ""},
      {"electric", "РАСПОЗНАНО: схема\nМини-игру пока не вижу\n", "Ожидает мини-игру", "Решено: 1"},
      {"clicker", "[CLICKER] Действий: 15\nКликер работает\n", "Кликер выполняет выбранное действие", "Действий: 15"},
      {"gym", "[gym] следит за упражнением\n", "Ждёт подсказку E у тренажёра", "Упр.: 0 · капч: 0"},
      {"mushroom", "Гриб \xff собран", std::nullopt, "Собрано: 0"},
  };
  for (const Row& r : rows) {
    // Both readers take text directly; no file is involved.
    EXPECT_EQ(_last_overlay_action(r.mode, r.text), r.action) << r.mode << ": " << r.text;
    EXPECT_EQ(_overlay_counter(r.mode, r.text), r.counter) << r.mode << ": " << r.text;
  }
}

TEST(StatusSnapshot, LogTailIsTheLastBytesRepaired) {
  TempDir dir("tail");
  const Layout layout = test::make_layout(dir.path(), LayoutKind::Packaged);
  fs::create_directories(layout.LOG_DIR);
  // No file yet gives an empty string.
  EXPECT_EQ(_overlay_log_text(layout, "rock"), "");
  // Nine bytes: "abc", the two-byte П (d0 9f), the two-byte р (d1 80), a stray \xff and "!".
  test::write_text(layout.log_file("rock"), "abc\xd0\x9f\xd1\x80\xff!");
  // The default length takes the whole file; only the stray \xff becomes U+FFFD (ef bf bd).
  EXPECT_EQ(_overlay_log_text(layout, "rock"), "abc\xd0\x9f\xd1\x80\xEF\xBF\xBD!");
  // With 5 bytes the tail starts at \x9f, the second byte of П; that lone continuation byte and
  // the \xff each become U+FFFD, while р and "!" stay intact.
  EXPECT_EQ(_overlay_log_text(layout, "rock", 5), "\xEF\xBF\xBD\xd1\x80\xEF\xBF\xBD!");
  EXPECT_EQ(_overlay_log_text(layout, "rock", 0), "");
}

// One buffer kept across reads of longer, shorter and missing files, as the snapshot keeps it from
// poll to poll: each read gives exactly what a fresh read gives, nothing of the one before.
TEST(StatusSnapshot, TailReadIntoAKeptBufferIsAFreshRead) {
  TempDir dir("tail-into");
  const fs::path path = dir.path() / "log.txt";
  struct Step {
    std::optional<std::string> content;  // nullopt: the file is missing
    std::uint64_t max;
  };
  // Worked: the first step keeps 60 'a' plus "tail"; "short" fits whole under 64; "xyz" with 2
  // gives "yz"; the 'd' step is exactly 4096 bytes with a max of 4096.
  const std::vector<Step> steps{
      {std::string(1000, 'a') + "tail", 64},  {"short", 64},
      {std::string(300, 'b') + "end", 200},   {std::nullopt, 64},
      {"", 64},                               {std::string(5000, 'c') + "\xd0\x9f", 4096},
      {"xyz", 2},                             {std::string(4096, 'd'), 4096},
  };
  // Stale content the first read must replace; later steps also go from a 64-byte result to the
  // 5-byte "short" and from a found file to a missing one.
  std::string kept = "left over from before";
  for (const Step& s : steps) {
    // Removing first makes the missing step truly missing and lets every write start from no file.
    fs::remove(path);
    if (s.content) test::write_text(path, *s.content);
    const bool found = platform::read_tail_into(path, s.max, kept);
    const std::optional<std::string> fresh = platform::read_tail(path, s.max);
    // read_tail_into must report false exactly where read_tail gives nullopt; ASSERT stops the
    // loop because the later checks would then compare unrelated results.
    ASSERT_EQ(found, fresh.has_value()) << s.max;
    // On a missing file the kept buffer must be empty, not the previous step's bytes.
    EXPECT_EQ(kept, fresh.value_or("")) << s.max;
    if (s.content) {
      // min keeps the start at 0 when max exceeds the content, as for "short"; the expected tail
      // is the raw bytes, with no repair applied.
      EXPECT_EQ(kept, s.content->substr(s.content->size() - std::min<std::size_t>(s.content->size(), s.max)));
    }
  }
}

// Text that sends patterns backtracking, logs far beyond the tail and a log that keeps vanishing
// all still give a snapshot.
TEST(StatusSnapshot, HostileLogsStillGiveASnapshot) {
  TempDir dir("hostile");
  const Layout layout = test::make_layout(dir.path(), LayoutKind::Packaged);
  fs::create_directories(layout.LOG_DIR);
  Labels labels;
  // No launch-time callback is given; only the detail and the encoding are checked here.
  const SnapshotSources sources{layout, labels, nullptr};

  // Each log repeats fragments of lines that the table rows read, never followed by the number or
  // text those rows carry, and the gym log interleaves NUL and \xff bytes.
  const std::vector<std::pair<std::string, std::string>> logs{
      {"mushroom", "[▶] " + repeat("Все грибы ж ду ", 20000)},
      {"hunter", "[▶] " + repeat("Зон не осталось ударов ", 12000)},
      {"fishing", "[fishing] работаю " + repeat("🐟 рыба # ", 30000)},
      {"build", "АВТО-режим ВКЛ " + repeat("Распознано:", 25000)},
      {"farm", "[▶]" + repeat("[✓]       ", 27000)},
      {"gym", repeat(bytes("\0\xff[GYM] Капча #"), 13000)},
  };
  for (const auto& [mode, log] : logs) {
    test::write_text(layout.log_file(mode), log);
    const StatusSnapshot s = _overlay_snapshot(sources, mode, {});
    EXPECT_FALSE(s.detail.empty()) << mode;
    // Input holding NUL and \xff must still yield valid UTF-8 in every field.
    EXPECT_TRUE(is_valid_utf8(s.name + s.status + s.detail + s.counter)) << mode;
  }

  // 100 MiB: only the tail is read.
  {
    auto big = platform::File::open(layout.log_file("rock"), platform::File::Mode::WriteTruncate);
    const std::string block = repeat("Камень собран\n", 4096);
    // The size is checked before each write, so the file ends at or just past 100 MiB of whole
    // lines, followed by the start mark.
    for (std::size_t written = 0; written < (100u << 20); written += block.size()) big->write(block);
    big->write("[▶]\n");
    big->close();
    const StatusSnapshot s = _overlay_snapshot(sources, "rock", {});
    EXPECT_EQ(s.status, "АВТО-РЕЖИМ");
    const std::size_t line = std::string("Камень собран\n").size(), end = std::string("[▶]\n").size();
    // The tail holds the 6-byte "[▶]\n" and, before it, OVERLAY_TAIL_BYTES - 6 bytes of 26-byte
    // lines; integer division counts whole lines only, since the cut line at the front matches
    // nothing, and a larger count would mean more than the tail was read.
    EXPECT_EQ(s.counter, "Добыто: " + std::to_string((OVERLAY_TAIL_BYTES - end) / line));
  }

  // The bot's log rotated away and written anew while snapshots read it.
  std::atomic<bool> stop{false};
  // Alternately deletes the lumber log and writes it anew until told to stop; exceptions from
  // either call are swallowed so the churn keeps going.
  std::thread churn([&] {
    int i = 0;
    while (!stop.load()) {
      try {
        if (i++ % 2)
          platform::remove_file(layout.log_file("lumber"));
        else
          test::write_text(layout.log_file("lumber"), "[▶]\n" + repeat("Дерево срублено\n", 3000));
      } catch (...) {
      }
    }
  });
  // Whether the log is present, missing or half-written, the lumber name stays "Лесник · АВТО".
  for (int i = 0; i < 200; ++i) {
    const StatusSnapshot s = _overlay_snapshot(sources, "lumber", {});
    EXPECT_EQ(s.name, "Лесник · АВТО");
  }
  // Stop and join before the locals the lambda captures by reference go out of scope.
  stop = true;
  churn.join();
}

TEST(StatusSnapshot, SnapshotsBuiltAtOnceAgreeWithOneBuiltAlone) {
  TempDir dir("par");
  const Layout layout = test::make_layout(dir.path(), LayoutKind::Packaged);
  fs::create_directories(layout.LOG_DIR);
  Labels labels;
  // A fixed launch time makes started equal across calls, so whole snapshots can compare equal;
  // the call-time default would differ from call to call.
  const SnapshotSources sources{layout, labels, [](const std::string&) { return std::optional<double>(1.5); }};
  const std::vector<std::string> modes{"mushroom", "fishing", "build", "gym"};
  test::write_text(layout.log_file("mushroom"), "[▶]\n" + repeat("Гриб собран\nЦель: dist=4\n", 2000));
  test::write_text(layout.log_file("fishing"), "[fishing] работаю\n" + repeat("🐟 рыба #5\nпоклёвка!\n", 2000));
  test::write_text(layout.log_file("build"), "АВТО-режим ВКЛ\n" + repeat("Распознано: щит\n", 2000));
  test::write_text(layout.log_file("gym"), "[▶]\n" + repeat("[GYM] Упражнение #3\n", 2000));
  std::vector<StatusSnapshot> alone;
  // The baseline is built one snapshot at a time on this thread.
  for (const auto& m : modes) alone.push_back(_overlay_snapshot(sources, m, {}));
  std::atomic<int> mismatches{0};
  // Threads that end and others that take their place: what a thread kept for its calls must not
  // outlive it or be freed under it.
  for (int round = 0; round < 8; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          // Rotates the mode by thread, call and round; round 0, thread 1, call 2 gives k = 3,
          // gym, so threads running together read different logs.
          const std::size_t k = static_cast<std::size_t>(t + i + round) % modes.size();
          // mismatches is atomic because every thread in the round increments it.
          if (!(_overlay_snapshot(sources, modes[k], {}) == alone[k])) ++mismatches;
        }
      });
    // Joining each round lets the next round's new threads take the place of ended ones.
    for (auto& th : threads) th.join();
  }
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace velmora::overlay
