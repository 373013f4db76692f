// The support report: one zip on the desktop, the logs and state files in it with every secret
// blotted out, a summary of the machine, and nothing on the desktop when it cannot be written.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "app/api.h"
#include "common/text.h"
#include "delivery/support_report.h"
#include "platform/desktop.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/zip.h"
#include "support/support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Member name → bytes, as a support engineer would unpack them.
std::map<std::string, std::string> unpack(const fs::path& zip_path) {
  std::map<std::string, std::string> out;
  // An unopenable zip gives an empty map, so a missing report fails later in the test's name list
  // or at() lookups instead of crashing here.
  unzFile zip = platform::open_unzip(zip_path);
  if (!zip) return out;
  // Walks the members in the order the zip stores them. The loop stops at the first status other
  // than UNZ_OK, which includes reaching the end of the list.
  for (int r = unzGoToFirstFile(zip); r == UNZ_OK; r = unzGoToNextFile(zip)) {
    unz_file_info64 info{};
    char name[512] = {};
    // The name buffer is zero-filled and offered one byte less than its size, so a name cut at 511
    // bytes still ends in a NUL.
    unzGetCurrentFileInfo64(zip, &info, name, sizeof name - 1, nullptr, 0, nullptr, 0);
    std::string data(info.uncompressed_size, '\0');
    if (unzOpenCurrentFile(zip) == UNZ_OK) {
      // A zero-length member skips the read altogether. The count is cast to unsigned because that
      // is the type minizip's read call takes.
      const int n = data.empty() ? 0 : unzReadCurrentFile(zip, data.data(), static_cast<unsigned>(data.size()));
      // A negative result from a failed read is clamped to zero, so the member shows up empty
      // instead of reaching resize as a huge size. A short read trims the buffer to the bytes
      // actually read.
      data.resize(n > 0 ? n : 0);
      unzCloseCurrentFile(zip);
    }
    // Member names are the map keys. The std::map keeps them sorted, and the exact name list in
    // the first test depends on that order.
    out[name] = data;
  }
  unzClose(zip);
  return out;
}

// A fixed clock, so the report's file name can be predicted exactly. tm_year counts from 1900 and
// tm_mon from zero, as std::tm defines them.
std::tm fixed_time() {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 16;
  t.tm_hour = 3;
  t.tm_min = 10;
  t.tm_sec = 5;
  return t;
}

// An Api on a Cyrillic user folder whose report goes to a desktop of the test's own.
struct Reporting {
  // The user folder has a non-ASCII name, so every path passes through the UTF-8 conversions.
  explicit Reporting(const std::string& hint) : dir(hint) {
    root = dir / "Пользователь Тестов";
    layout = test::make_layout(root, LayoutKind::Packaged);
    desktop = root / path_from_utf8("Рабочий стол");
    fs::create_directories(desktop);
    fs::create_directories(layout.LOG_DIR);
    fs::create_directories(layout.BLOB_CACHE_DIR);
    // Both callbacks capture this. A Reporting must therefore stay at its address for as long as
    // its config is in use, and must not be copied or moved.
    config.support_report.desktop_folder = [this] { return desktop; };
    // Only records the path. Tests can then check which file, if any, would have been shown.
    config.support_report.show_in_folder = [this](const fs::path& file) { shown.push_back(file); };
    config.support_report.now = fixed_time;
  }
  test::TempDir dir;
  fs::path root, desktop;
  Layout layout;
  ApiConfig config;
  std::vector<fs::path> shown;
};

TEST(SupportReport, SecretsArePlantedEverywhereAndFoundInNoMember) {
  Reporting r("report");
  Api api(r.layout, r.config);
  const std::string token = "tok-5f1e9a77c2b04d1f", session = "ses-c0ffee0123456789";
  ASSERT_EQ(api.write_auth(token, session), (Json{{"ok", true}}));
  const std::string hwid = api.get_hwid();
  ASSERT_FALSE(hwid.empty());
  // One suffix carries all three secrets. It is appended to several logs, so each log member is
  // checked against each secret.
  const std::string planted = " token=" + token + " session=" + session + " hwid=" + hwid + "\n";
  test::write_text(r.layout.LOG_DIR / "netdiag.log", "[2026-12-16 03:00:00] manifest: connection: refused" + planted);
  test::write_text(r.layout.LOG_DIR / "update.log", "update check" + planted);
  test::write_text(r.layout.log_file("fishing"), "[fishing] работаю\nAuthorization: Bearer " + session + "\n🐟 рыба #1\n");
  test::write_text(r.layout.log_file("rock"), "Камень собран" + planted);
  test::write_text(r.layout.MODE_SETTINGS_FILE, "{\"fishing\": {\"note\": \"" + token + "\"}}");
  // The hashes list names one blob, which becomes "блобов: 1" for fishing in the summary. The
  // revision embeds the hwid, so the summary must blot it there too.
  test::write_text(r.layout.INSTALLED_FILE,
                   "{\"fishing\": {\"revision\": \"r-" + hwid + "\", \"hashes\": [\"" + std::string(40, 'a') + "\"]}}");
  test::write_text(r.layout.CALIB_STATUS_FILE, "{\"state\": \"done\", \"message\": \"" + session + "\"}");
  // Two finished blobs of 5 and 7 bytes give "2 файла, 12 байт". The .part file is counted apart
  // as one unfinished download and is not in that size.
  test::write_text(r.layout.BLOB_CACHE_DIR / std::string(40, 'a'), "12345");
  test::write_text(r.layout.BLOB_CACHE_DIR / std::string(40, 'b'), "1234567");
  test::write_text(r.layout.BLOB_CACHE_DIR / (std::string(40, 'c') + ".part"), "12");

  const Json result = api.save_diagnostics();
  ASSERT_EQ(result["ok"], true) << result.dump();
  const fs::path file = path_from_utf8(result["path"].get<std::string>());
  // The name is built from the fixed clock, with hyphens in place of colons in the time.
  EXPECT_EQ(file, r.desktop / path_from_utf8("Velmora Helper — отчёт 2026-12-16 03-10-05.zip"));
  ASSERT_EQ(r.shown, std::vector<fs::path>{file}) << "the folder is opened with the report selected";

  const auto members = unpack(file);
  std::vector<std::string> names;
  for (const auto& [name, data] : members) names.push_back(name);
  // The blob cache itself is not packed. State files sit at the root and logs under logs/, so the
  // sorted list interleaves them alphabetically.
  EXPECT_EQ(names, (std::vector<std::string>{"calibration_status.json", "installed.json", "logs/fishing.log",
                                             "logs/netdiag.log", "logs/rock.log", "logs/update.log",
                                             "mode_settings.json", "summary.txt"}));
  for (const auto& [name, data] : members) {
    for (const auto& secret : {token, session, hwid}) EXPECT_EQ(data.find(secret), std::string::npos) << name << " holds " << secret;
  }
  // The Authorization line keeps its label, and only the session value is replaced by the marker.
  EXPECT_EQ(members.at("logs/fishing.log"), "[fishing] работаю\nAuthorization: Bearer [скрыто]\n🐟 рыба #1\n");
  // Inside JSON only the quoted value is replaced. The quotes and structure survive, so the member
  // is still valid JSON.
  EXPECT_EQ(members.at("mode_settings.json"), "{\"fishing\": {\"note\": \"[скрыто]\"}}");

  const std::string& summary = members.at("summary.txt");
  const std::vector<std::string> fields = {
      "Версия лаунчера: 1.5.14\n", "Раскладка: установленная (packaged)\n",
      "APP_DIR: " + path_to_utf8(r.layout.APP_DIR) + "\n", "Система: ", "WebView2: ", "Свободно на диске: ",
      "  fishing: ревизия r-[скрыто], блобов: 1\n", "Кэш блобов: 2 файла, 12 байт", "недокачанных: 1",
      "Последние ошибки подготовки:\n  нет\n"};
  for (const auto& field : fields)
    EXPECT_NE(summary.find(field), std::string::npos) << field << "\n" << summary;
#ifdef _WIN32
  EXPECT_NE(summary.find("Система: Windows "), std::string::npos) << summary;
#else
  EXPECT_NE(summary.find("WebView2: нет данных"), std::string::npos) << summary;
#endif
  // No temporary sibling of the report may remain once the save has returned.
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
}

TEST(SupportReport, AHugeLogGivesOnlyItsTailFromALineStart) {
  Reporting r("report-huge");
  Api api(r.layout, r.config);
  std::string log = "FIRST LINE\n";
  while (log.size() < 3 * 1024 * 1024) log += "Гриб собран, шаг " + std::to_string(log.size()) + "\n";
  log += "LAST LINE\n";
  test::write_text(r.layout.log_file("mushroom"), log);
  const Json result = api.save_diagnostics();
  ASSERT_EQ(result["ok"], true) << result.dump();
  const std::string tail = unpack(path_from_utf8(result["path"].get<std::string>())).at("logs/mushroom.log");
  EXPECT_LE(tail.size(), delivery::REPORT_LOG_TAIL);
  // The cut lands inside a line, and dropping that partial line loses less than one line's length.
  // The tail is therefore within 200 bytes of the limit.
  EXPECT_GT(tail.size(), delivery::REPORT_LOG_TAIL - 200);
  EXPECT_EQ(tail.find("FIRST LINE"), std::string::npos);
  EXPECT_TRUE(tail.ends_with("LAST LINE\n"));
  EXPECT_TRUE(tail.starts_with("Гриб собран, шаг ")) << "the torn first line is left out";
  // The tail is byte for byte the end of the original log, with nothing reordered or re-encoded.
  EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
}

TEST(SupportReport, ADesktopThatCannotBeWrittenTellsThePageAndLeavesNothing) {
  Reporting r("report-denied");
  Api api(r.layout, r.config);
  test::write_text(r.layout.LOG_DIR / "netdiag.log", "line\n");
  // A file where the folder should be: no system lets a file be created inside it, whoever runs.
  const fs::path not_a_folder = r.root / path_from_utf8("Рабочий стол.lnk");
  test::write_text(not_a_folder, "x");
  // Two failure cases: a file standing where the folder should be, and a folder that does not
  // exist.
  for (const fs::path& desktop : {not_a_folder, r.root / path_from_utf8("Нет такой папки")}) {
    r.config.support_report.desktop_folder = [desktop] { return desktop; };
    Api denied(r.layout, r.config);
    const Json result = denied.save_diagnostics();
    EXPECT_EQ(result["ok"], false) << result.dump();
    const std::string error = result.value("error", "");
    EXPECT_TRUE(error.starts_with("Не удалось сохранить отчёт в папку «" + path_to_utf8(desktop) + "»: ")) << error;
    // The message must carry a reason after the colon, not just the folder name.
    EXPECT_GT(error.size(), ("Не удалось сохранить отчёт в папку «" + path_to_utf8(desktop) + "»: ").size());
  }
  EXPECT_TRUE(r.shown.empty()) << "no folder is opened for a report that was not saved";
  // The failed saves neither overwrote the blocking file nor created the missing folder.
  EXPECT_EQ(test::read_text(not_a_folder), "x");
  EXPECT_FALSE(fs::exists(r.root / path_from_utf8("Нет такой папки")));
}

TEST(SupportReport, ALogBeingWrittenMeanwhileStillGivesAReport) {
  Reporting r("report-busy");
  Api api(r.layout, r.config);
  fs::create_directories(r.layout.LOG_DIR);
  std::atomic<bool> stop{false};
  std::atomic<int> lines{0};
  // As the supervisor holds a bot's log: open for appending the whole time, written line by line.
  std::thread writer([&] {
    // The log stays open for appending while reports read it, so reading must not need exclusive
    // access.
    auto log = platform::File::open(r.layout.log_file("fishing"), platform::File::Mode::Append);
    while (!stop) {
      log->write("🐟 рыба #" + std::to_string(++lines) + " — подсечка, вываживание, в садок\n");
      // Pausing every 64 lines keeps the writer from starving the reports while appends stay
      // frequent.
      if (lines % 64 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  // Over 100 lines are written before the first report, so its tail is sure to hold fish lines.
  ASSERT_TRUE(test::wait_until([&] { return lines > 100; }, 10s));
  std::set<fs::path> paths;
  for (int i = 0; i < 4; ++i) {
    // Each Api gets a different second, so the four reports get four different names. The set size
    // at the end confirms that.
    r.config.support_report.now = [i] {
      std::tm t = fixed_time();
      t.tm_sec = i;
      return t;
    };
    Api each(r.layout, r.config);
    const Json result = each.save_diagnostics();
    ASSERT_EQ(result["ok"], true) << result.dump();
    const std::string tail = unpack(path_from_utf8(result["path"].get<std::string>())).at("logs/fishing.log");
    EXPECT_NE(tail.find("🐟 рыба #"), std::string::npos);
    paths.insert(path_from_utf8(result["path"].get<std::string>()));
  }
  stop = true;
  writer.join();
  EXPECT_EQ(paths.size(), 4u);
}

TEST(SupportReport, TheSameSecondGetsANewNameAndTheLastPreparationErrorIsSummed) {
  Reporting r("report-again");
  Api api(r.layout, r.config);
  // Packaged and without a session: the preparation fails at once with its own message.
  ASSERT_EQ(api.prepare_bot("fishing")["ok"], true);
  ASSERT_TRUE(test::wait_until([&] { return api.bot_prepare_status("fishing")["state"] == "error"; }, 10s));
  const Json first = api.save_diagnostics(), second = api.save_diagnostics();
  ASSERT_EQ(first["ok"], true);
  ASSERT_EQ(second["ok"], true);
  EXPECT_NE(first["path"], second["path"]);
  // Two saves in the same second: the second gets " (2)" added before the extension instead of
  // overwriting the first.
  EXPECT_TRUE(second["path"].get<std::string>().ends_with("03-10-05 (2).zip")) << second["path"];
  const std::string summary = unpack(path_from_utf8(second["path"].get<std::string>())).at("summary.txt");
  // The summary names the mode and the message of its latest failed preparation, replacing the
  // "нет" seen when there were none.
  EXPECT_NE(summary.find("Последние ошибки подготовки:\n  fishing: Сначала войдите в аккаунт\n"), std::string::npos) << summary;
}

TEST(SupportReport, BlottingCoversEveryFormOfEverySecret) {
  struct Case {
    std::string text;
    std::vector<std::string> secrets;
    std::string expected;
  };
  // Longer secrets win: "abc123xyz" becomes one marker, not a marker followed by "xyz". The
  // JSON-escaped form of a secret is blotted as well. Empty secrets are ignored. Matches do not
  // overlap, so "xxxx" with "xx" gives two markers.
  const Case cases[] = {
      {"a=abc123 b=abc123", {"abc123"}, "a=[скрыто] b=[скрыто]"},
      {"outer abc123xyz inner abc123", {"abc123", "abc123xyz"}, "outer [скрыто] inner [скрыто]"},
      {"{\"t\": \"a/b\\\"c\"} and a/b\"c", {"a/b\"c"}, "{\"t\": \"[скрыто]\"} and [скрыто]"},
      {"nothing to hide", {"", "zzz"}, "nothing to hide"},
      {"Токен:секрет-ключ.", {"секрет-ключ"}, "Токен:[скрыто]."},
      {"xxxx", {"xx"}, "[скрыто][скрыто]"},
  };
  for (const auto& c : cases) EXPECT_EQ(delivery::blot_secrets(c.text, c.secrets), c.expected) << c.text;
}

TEST(SupportReport, TheDesktopFolderIsTheSystemsOwn) {
#ifdef _WIN32
  const fs::path desktop = platform::desktop_folder();
  EXPECT_TRUE(desktop.is_absolute()) << desktop;
  EXPECT_TRUE(fs::is_directory(desktop)) << desktop;
#else
  test::TempDir dir("desktop");
  const fs::path home = dir / "Домашняя";
  fs::create_directories(home / "Рабочий стол");
  fs::create_directories(home / ".config");
  // HOME and XDG_CONFIG_HOME are saved so they can be put back after the cases.
  const auto saved_home = platform::get_env("HOME"), saved_config = platform::get_env("XDG_CONFIG_HOME");
  setenv("HOME", home.c_str(), 1);
  // With XDG_CONFIG_HOME unset, user-dirs.dirs is looked up under $HOME/.config.
  unsetenv("XDG_CONFIG_HOME");
  struct Case {
    std::string file;  // user-dirs.dirs; empty: none
    fs::path expected;
  };
  // An entry naming an existing folder is used, even among other entries. An entry naming a
  // missing folder, or no file at all, falls back to home.
  const Case cases[] = {
      {"XDG_DESKTOP_DIR=\"$HOME/Рабочий стол\"\n", home / "Рабочий стол"},
      {"# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\nXDG_DESKTOP_DIR=\"$HOME/Рабочий стол\"\n",
       home / "Рабочий стол"},
      {"XDG_DESKTOP_DIR=\"$HOME/Нет такой\"\n", home},
      {"", home},
  };
  for (const auto& c : cases) {
    // The file is removed before every case, so one case's file cannot leak into the next.
    fs::remove(home / ".config/user-dirs.dirs");
    if (!c.file.empty()) test::write_text(home / ".config/user-dirs.dirs", c.file);
    EXPECT_EQ(platform::desktop_folder(), c.expected) << c.file;
  }
  if (saved_home) setenv("HOME", saved_home->c_str(), 1);
  if (saved_config) setenv("XDG_CONFIG_HOME", saved_config->c_str(), 1);
#endif
  // Checked on every platform, since the summary's "Система: " line depends on it.
  EXPECT_FALSE(platform::system_version().empty());
}

}  // namespace
}  // namespace velmora
