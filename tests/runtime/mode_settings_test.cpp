// Mode settings on a real file: the labels a player reads, what each save writes and keeps, and
// that neither many savers at once nor a saver killed mid-write leave a wrong file behind.
#include "runtime/mode_settings.h"

#include <gtest/gtest.h>

#include <iostream>
#include <random>
#include <set>
#include <thread>

#include "common/text.h"
#include "platform/files.h"
#include "platform/process.h"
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

const std::string kDash = "\u2014";  // every hint's dash is an em dash

class ModeSettingsTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir_ / "app" / "mode_settings.json"; }
  void seed(const std::string& text) {
    fs::create_directories(file().parent_path());
    test::write_text(file(), text);
  }
  std::string stored() const { return test::read_text(file()); }

  TempDir dir_{"settings"};
  ModeSettings settings_{file()};
};

TEST_F(ModeSettingsTest, VirtualKeyLabels) {
  const std::vector<std::pair<std::int64_t, std::string>> cases{
      {4, "СКМ"},   {5, "Мышь 4"}, {6, "Мышь 5"}, {112, "F1"}, {113, "F2"},  {123, "F12"}, {65, "A"},
      {90, "Z"},    {48, "0"},     {57, "9"},     {32, "клавишу старта"},  {124, "клавишу старта"},
      {1, "клавишу старта"},       {0, "клавишу старта"},                  {111, "клавишу старта"},
      {64, "клавишу старта"},      {91, "клавишу старта"},                 {-113, "клавишу старта"},
      {113 + 256, "клавишу старта"},
  };
  for (const auto& [code, label] : cases) EXPECT_EQ(ModeSettings::_vk_label(code), label) << code;
}

TEST_F(ModeSettingsTest, NoFileGivesTheDefaultsEverywhere) {
  EXPECT_EQ(settings_.get_mode_settings(), Json::object());
  EXPECT_EQ(settings_._start_key_label("mushroom"), "F4");
  EXPECT_EQ(settings_._stop_key_label("mushroom"), "F5");
  EXPECT_EQ(settings_._manual_key_label("mushroom"), "F10");
  EXPECT_EQ(settings_._next_step_hint("mushroom"), "В игре нажми F4 " + kDash + " бот заработает");
  EXPECT_FALSE(fs::exists(file().parent_path())) << "reading made a folder";
}

TEST_F(ModeSettingsTest, StoredMembersGiveLabelsOnlyWhenTheyAreIntegers) {
  struct Case {
    std::string file;  // the whole file as the bots and the page left it
    std::string start, stop, manual;
  };
  const std::vector<Case> cases{
      {R"({"mushroom": {"start_key": 113, "stop_key": 120, "manual_key": 77}})", "F2", "F9", "M"},
      {R"({"mushroom": {"start_key": 4, "stop_key": 5, "manual_key": 6}})", "СКМ", "Мышь 4", "Мышь 5"},
      {R"({"mushroom": {"start_key": 65, "stop_key": 48}})", "A", "0", "F10"},
      {R"({"mushroom": {"start_key": 32, "stop_key": 124, "manual_key": 1}})", "клавишу старта", "клавишу старта", "клавишу старта"},
      {R"({"mushroom": {"start_key": 115.0, "stop_key": "116", "manual_key": "F9"}})", "F4", "F5", "F10"},
      {R"({"mushroom": {"start_key": 1.15e2, "stop_key": null, "manual_key": [77]}})", "F4", "F5", "F10"},
      {R"({"mushroom": {"start_key": true, "stop_key": false, "manual_key": {}}})", "клавишу старта", "клавишу старта", "F10"},
      {R"({"mushroom": {"start_key": 18446744073709551615, "stop_key": -9223372036854775808}})", "клавишу старта", "клавишу старта", "F10"},
      {R"({"rock": {"start_key": 113}, "mushroom": {"boat": 1}})", "F4", "F5", "F10"},
      // Entries that are not objects, and files that are not settings at all.
      {R"({"mushroom": 113})", "F4", "F5", "F10"},
      {R"({"mushroom": [113]})", "F4", "F5", "F10"},
      {R"({"mushroom": "start_key"})", "F4", "F5", "F10"},
      {R"({"mushroom": null})", "F4", "F5", "F10"},
      {R"({"mushroom": false})", "F4", "F5", "F10"},
      {R"({"mushroom": {"start_key": 113})", "F4", "F5", "F10"},
      {R"([{"mushroom": {"start_key": 113}}])", "F4", "F5", "F10"},
      {R"({"mushroom": {"start_key": 113}} trailing)", "F4", "F5", "F10"},
      {"", "F4", "F5", "F10"},
      {"\xff\xfe{", "F4", "F5", "F10"},
  };
  for (const auto& c : cases) {
    seed(c.file);
    EXPECT_EQ(settings_._start_key_label("mushroom"), c.start) << c.file;
    EXPECT_EQ(settings_._stop_key_label("mushroom"), c.stop) << c.file;
    EXPECT_EQ(settings_._manual_key_label("mushroom"), c.manual) << c.file;
  }
}

TEST_F(ModeSettingsTest, LabelsFollowTheFileWithoutCaching) {
  seed(R"({"fishing": {"start_key": 113}})");
  EXPECT_EQ(settings_._start_key_label("fishing"), "F2");
  seed(R"({"fishing": {"start_key": 114}})");
  EXPECT_EQ(settings_._start_key_label("fishing"), "F3");
}

TEST_F(ModeSettingsTest, NextStepHints) {
  // Every entry asks for F2, to show which hints follow the stored key and which are fixed.
  Json all = Json::object();
  for (const auto& m : {"mushroom", "gather", "afk", "gym", "elsewhere"}) all[m] = Json{{"start_key", 113}};
  seed(dump_json(all));
  const std::vector<std::pair<std::string, std::string>> cases{
      {"mushroom", "В игре нажми F2 " + kDash + " бот заработает"},
      {"gym", "В игре нажми F2 " + kDash + " бот заработает"},
      {"rock", "В игре нажми F4 " + kDash + " бот заработает"},
      {"gather", "Открой игру " + kDash + " подсветка появится сама"},
      // Cyrillic А, Ф and К in the anti-AFK hint.
      {"afk", "В игре нажми F4 " + kDash + " анти-\u0410\u0424\u041a включится"},
      {"elsewhere", "Перейди в игру, чтобы бот заработал"},
      {"", "Перейди в игру, чтобы бот заработал"},
  };
  for (const auto& [mode, hint] : cases) EXPECT_EQ(settings_._next_step_hint(mode), hint) << mode;
}

TEST_F(ModeSettingsTest, GetModeSettingsGivesTheStoredObjectOrAnEmptyOne) {
  const std::vector<std::pair<std::string, Json>> cases{
      {R"({"rock": {"start_key": 5, "x": [1, {"y": null}]}, "zeta": 3})",
       Json{{"rock", Json{{"start_key", 5}, {"x", Json::array({1, Json{{"y", nullptr}}})}}}, {"zeta", 3}}},
      {"{}", Json::object()},
      {"", Json::object()},
      {"[1, 2]", Json::object()},
      {"\"text\"", Json::object()},
      {"{\"rock\": ", Json::object()},
  };
  for (const auto& [text, expected] : cases) {
    seed(text);
    const Json got = settings_.get_mode_settings();
    EXPECT_EQ(got, expected) << text;
    EXPECT_EQ(dump_json(got), dump_json(expected)) << "member order of " << text;
  }
}

TEST_F(ModeSettingsTest, KeysAreStoredAsIntegers) {
  struct Case {
    Json given;
    std::int64_t stored;
  };
  const std::vector<Case> cases{
      {113, 113},       {"113", 113},   {"+7", 7},   {"-7", -7},     {"007", 7}, {112.9, 112}, {-112.9, -112},
      {0.5, 0},         {true, 1},      {false, 0},  {-9223372036854775807LL - 1, std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) {
    const Json r = settings_.save_mode_settings("mushroom", c.given, c.given);
    ASSERT_TRUE(r.value("ok", false)) << dump_json(c.given) << " " << dump_json(r);
    const Json expected{{"start_key", c.stored}, {"stop_key", c.stored}};
    EXPECT_EQ(r, (Json{{"ok", true}, {"mode", "mushroom"}, {"settings", expected}}));
    EXPECT_EQ(stored(), dump_json(Json{{"mushroom", expected}})) << dump_json(c.given);
  }
}

TEST_F(ModeSettingsTest, KeyThatIsNoIntegerFailsAndLeavesTheFileAsItWas) {
  // Not in the house style, so any rewrite would show.
  const std::string before = "{ \"mushroom\" :{\"start_key\":113},\n\"rock\":{} }";
  seed(before);
  const std::vector<Json> bad{"F2",  "",   "+",  "-",     " 113", "113 ", "1.5", "1e3", "0x71", "١١٣",
                              "9223372036854775808", "-9223372036854775809", 1e30, -1e19,
                              18446744073709551615ULL, Json::array({113}), Json::object(), Json{{"k", 1}}};
  for (const auto& value : bad) {
    for (int which = 0; which < 2; ++which) {
      const Json r = which == 0 ? settings_.save_mode_settings("mushroom", value, nullptr)
                                : settings_.save_mode_settings("mushroom", 114, value);  // a good start key is not kept
      EXPECT_FALSE(r.value("ok", true)) << dump_json(value);
      EXPECT_EQ(r.size(), 2u) << dump_json(r);
      EXPECT_NE(r.value("error", "").find(which == 0 ? "start_key" : "stop_key"), std::string::npos) << dump_json(r);
      EXPECT_EQ(stored(), before) << dump_json(value);
    }
  }
  EXPECT_FALSE(fs::exists(fs::path(file()) += ".tmp"));
}

TEST_F(ModeSettingsTest, AbsentKeysKeepWhatIsStored) {
  seed(R"({"rock": {"stop_key": 120, "start_key": 113, "boat": "x"}})");
  EXPECT_EQ(settings_.save_mode_settings("rock", nullptr, 121)["settings"],
            (Json{{"stop_key", 121}, {"start_key", 113}, {"boat", "x"}}));
  EXPECT_EQ(settings_.save_mode_settings("rock", "6")["settings"], (Json{{"stop_key", 121}, {"start_key", 6}, {"boat", "x"}}));
  EXPECT_EQ(stored(), R"({"rock": {"stop_key": 121, "start_key": 6, "boat": "x"}})");
}

TEST_F(ModeSettingsTest, SaveWithoutKeysAddsAnEmptyEntryAndRewritesTheFile) {
  seed("{\"rock\":{\"start_key\":113}}\n");
  EXPECT_EQ(settings_.save_mode_settings("farm"), (Json{{"ok", true}, {"mode", "farm"}, {"settings", Json::object()}}));
  EXPECT_EQ(stored(), R"({"rock": {"start_key": 113}, "farm": {}})");
}

TEST_F(ModeSettingsTest, EntryThatIsNoObjectIsReplacedByAFreshOne) {
  seed(R"({"a": 1, "mushroom": [113], "z": 2})");
  EXPECT_EQ(settings_.save_mode_config("mushroom", Json{{"boat", true}})["settings"], (Json{{"boat", true}}));
  EXPECT_EQ(stored(), R"({"a": 1, "mushroom": {"boat": true}, "z": 2})");
}

TEST_F(ModeSettingsTest, DamagedFileIsReplacedByTheSavedModeAlone) {
  seed(R"({"rock": {"start_key": 113}, "farm": )");
  EXPECT_TRUE(settings_.save_mode_settings("gym", 65)["ok"].get<bool>());
  EXPECT_EQ(stored(), R"({"gym": {"start_key": 65}})");
}

TEST_F(ModeSettingsTest, FileOfBadShapeReadsAsNoSettingsAndASaveStillWorks) {
  for (const auto& c : test::outside_json_cases(json_limits::kModeSettings)) {
    seed(c.text);
    const Json got = settings_.get_mode_settings();
    EXPECT_EQ(got.contains("k"), c.accepted) << c.name;
    if (!c.accepted) {
      EXPECT_EQ(got, Json::object()) << c.name;
    }
    // A document already at the size limit has no room for one more mode.
    const bool room = !c.accepted || c.text.size() + 64 < json_limits::kModeSettings.max_bytes;
    EXPECT_EQ(settings_.save_mode_settings("gym", 65)["ok"].get<bool>(), room) << c.name;
    const Json after = settings_.get_mode_settings();
    EXPECT_EQ(after.contains("gym"), room) << c.name;
    EXPECT_EQ(after.contains("k"), c.accepted) << c.name << ": what was readable is kept";
  }
}

// The document a save writes never grows beyond what its reader accepts: at the size limit it is
// written, one byte beyond it the save fails and the file stays as it was.
TEST_F(ModeSettingsTest, SaveThatWouldOutgrowTheReaderFailsAndKeepsTheFile) {
  seed(R"({"rock": {"start_key": 113}})");
  const auto config_of = [](std::size_t total) {
    const std::string frame = dump_json(Json{{"rock", {{"start_key", 113}}}, {"fishing", {{"manual_key", ""}}}});
    return Json{{"manual_key", std::string(total - frame.size(), 'x')}};
  };
  const std::size_t limit = json_limits::kModeSettings.max_bytes;
  ASSERT_TRUE(settings_.save_mode_config("fishing", config_of(limit))["ok"].get<bool>());
  EXPECT_EQ(stored().size(), limit);
  const std::string before = stored();
  const Json refused = settings_.save_mode_config("fishing", config_of(limit + 1));
  EXPECT_EQ(refused.value("ok", true), false);
  EXPECT_NE(refused.value("error", "").find("4 МБ"), std::string::npos) << dump_json(refused);
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(settings_.get_mode_settings()["rock"], (Json{{"start_key", 113}}));
}

TEST_F(ModeSettingsTest, ConfigStoresOnlyTheAllowedOptionsAsSent) {
  const Json config{{"start_key", 113},
                    {"stop_key", 114},
                    {"boat", true},
                    {"unknown", 1},
                    {"manual_key", "F9"},
                    {"keep_names", Json::array({"Лисичка", nullptr})},
                    {"bait_limit", nullptr},
                    {"click_interval", 0.25},
                    {"boat_offsets", Json{{"x", -3}, {"y", 1e-3}}}};
  const Json r = settings_.save_mode_config("fishing", config);
  const Json expected{{"boat", true},
                      {"manual_key", "F9"},
                      {"keep_names", Json::array({"Лисичка", nullptr})},
                      {"bait_limit", nullptr},
                      {"click_interval", 0.25},
                      {"boat_offsets", Json{{"x", -3}, {"y", 1e-3}}}};
  EXPECT_EQ(r, (Json{{"ok", true}, {"mode", "fishing"}, {"settings", expected}}));
  EXPECT_EQ(settings_.get_mode_settings(), (Json{{"fishing", expected}}));
  EXPECT_EQ(settings_._manual_key_label("fishing"), "F10") << "a string is no key code";
  EXPECT_EQ(settings_._start_key_label("fishing"), "F4");
}

TEST_F(ModeSettingsTest, EveryAllowedOptionIsAccepted) {
  Json config = Json::object();
  for (auto name : ALLOWED_MODE_CONFIG) config[std::string(name)] = std::string(name);
  EXPECT_EQ(settings_.save_mode_config("clicker", config)["settings"], config);
  EXPECT_EQ(ALLOWED_MODE_CONFIG.size(), 13u);
}

TEST_F(ModeSettingsTest, ManualKeyCodeFromConfigGivesItsLabel) {
  ASSERT_TRUE(settings_.save_mode_config("hunter", Json{{"manual_key", 88}})["ok"].get<bool>());
  EXPECT_EQ(settings_._manual_key_label("hunter"), "X");
}

TEST_F(ModeSettingsTest, ConfigThatIsNoObjectIsRefusedWithoutTouchingTheFile) {
  const std::string before = "{\"rock\":{\"boat\":1}}";
  for (const Json& config : {Json::array({Json{{"boat", 1}}}), Json("boat"), Json(nullptr), Json(1), Json(true)}) {
    seed(before);
    EXPECT_EQ(settings_.save_mode_config("rock", config), (Json{{"ok", false}, {"error", "config не словарь"}})) << dump_json(config);
    EXPECT_EQ(stored(), before);
  }
  fs::remove(file());
  EXPECT_EQ(settings_.save_mode_config("rock", Json::array())["error"], "config не словарь");
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(ModeSettingsTest, AnyModeStringIsStored) {
  const std::vector<std::pair<Json, std::string>> cases{
      {"my-own-mode", "my-own-mode"}, {"", ""}, {"Грибы", "Грибы"}, {"__calibrate__", "__calibrate__"},
      {7, "7"},                       {nullptr, "null"},             {Json{{"a", 1}}, "{\"a\": 1}"},
  };
  for (const auto& [mode, key] : cases) {
    const Json r = settings_.save_mode_settings(mode, 113);
    EXPECT_EQ(r, (Json{{"ok", true}, {"mode", key}, {"settings", Json{{"start_key", 113}}}})) << dump_json(mode);
    EXPECT_EQ(settings_._start_key_label(key), "F2") << key;
  }
  EXPECT_EQ(settings_.get_mode_settings().size(), cases.size());
}

TEST_F(ModeSettingsTest, AfkHintNamesF4WhateverItsEntryHolds) {
  ASSERT_TRUE(settings_.save_mode_settings("afk", 113)["ok"].get<bool>());
  EXPECT_EQ(settings_._start_key_label("afk"), "F2") << "the status card still uses the stored key";
  EXPECT_EQ(settings_._next_step_hint("afk"), "В игре нажми F4 " + kDash + " анти-\u0410\u0424\u041a включится");
}

TEST_F(ModeSettingsTest, WrittenBytesAreTheHouseStyleAndKeepMemberOrder) {
  seed("{\n  \"rock\": {\"x\": 1, \"start_key\": 5, \"future\": {\"n\": [1,2]}},\n  \"zzz\": [1, \"ё\"]\n}\n");
  ASSERT_TRUE(settings_.save_mode_settings("mushroom", 113)["ok"].get<bool>());
  ASSERT_TRUE(settings_.save_mode_config("rock", Json{{"boat", "Лодка"}, {"keep_names", Json::array({"😀"})}})["ok"].get<bool>());
  ASSERT_TRUE(settings_.save_mode_settings("rock", 6, 7)["ok"].get<bool>());
  ASSERT_TRUE(settings_.save_mode_config("mushroom", Json{{"boat", false}})["ok"].get<bool>());
  EXPECT_EQ(stored(),
            "{\"rock\": {\"x\": 1, \"start_key\": 6, \"future\": {\"n\": [1, 2]}, "
            "\"boat\": \"\\u041b\\u043e\\u0434\\u043a\\u0430\", \"keep_names\": [\"\\ud83d\\ude00\"], \"stop_key\": 7}, "
            "\"zzz\": [1, \"\\u0451\"], \"mushroom\": {\"start_key\": 113, \"boat\": false}}");
}

#ifndef _WIN32
TEST_F(ModeSettingsTest, FullDiskFailsTheSaveAndKeepsTheOldDocument) {
  const std::string before = R"({"rock": {"start_key": 113}})";
  seed(before);
  // The temporary file lands on a device that is always full.
  fs::create_symlink("/dev/full", fs::path(file()) += ".tmp");
  const Json r = settings_.save_mode_config("rock", Json{{"boat", std::string(100000, 'x')}});
  EXPECT_FALSE(r.value("ok", true));
  EXPECT_FALSE(r.value("error", "").empty());
  EXPECT_EQ(stored(), before);
}
#endif

#ifdef _WIN32
TEST_F(ModeSettingsTest, FileHeldOpenByABotIsRewrittenInPlace) {
  seed(R"({"rock": {"start_key": 113}, "pad": ")" + std::string(5000, 'p') + "\"}");
  // A bot reads the file the way the C runtime opens it: read and write sharing, no delete sharing.
  HANDLE bot = CreateFileW(file().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(bot, INVALID_HANDLE_VALUE);
  const Json r = settings_.save_mode_settings("rock", 114);
  EXPECT_TRUE(r.value("ok", false)) << dump_json(r);
  // The bot's own handle reads the new document: the file itself was kept.
  std::string seen(20000, '\0');
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(bot, seen.data(), static_cast<DWORD>(seen.size()), &n, nullptr));
  seen.resize(n);
  CloseHandle(bot);
  const std::string expected = R"({"rock": {"start_key": 114}, "pad": ")" + std::string(5000, 'p') + "\"}";
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(stored(), expected);
  EXPECT_FALSE(fs::exists(fs::path(file()) += ".tmp"));
}
#endif

// Savers on several threads at once, each owning some members, and a reader that never locks.
TEST_F(ModeSettingsTest, ConcurrentSavesLoseNoChange) {
  constexpr int kSavers = 8, kRounds = 25;
  const auto mode_of = [](int saver) { return std::string("m") += std::to_string(saver % 3); };
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  // A reader sees the default or the label of a code some saver stored, nothing else.
  std::set<std::string> possible{"F4"};
  for (int i = 1; i <= kRounds; ++i) possible.insert(ModeSettings::_vk_label(i));
  std::thread reader([&] {
    while (!done) {
      if (!possible.count(settings_._start_key_label("m0"))) ++bad_reads;
#ifndef _WIN32
      // The rename replaces the document in one step, so a reader never meets a torn one.
      if (fs::exists(file()) && settings_.get_mode_settings().empty()) ++bad_reads;
#endif
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::thread> savers;
  for (int t = 0; t < kSavers; ++t) {
    savers.emplace_back([&, t] {
      const std::string mode = mode_of(t);
      for (int i = 1; i <= kRounds; ++i) {
        Json r;
        if (t == 6)
          r = settings_.save_mode_settings(mode, i, nullptr);
        else if (t == 7)
          r = settings_.save_mode_settings(mode, nullptr, i);
        else
          r = settings_.save_mode_config(mode, Json{{std::string(ALLOWED_MODE_CONFIG[t]), i}});
        ASSERT_TRUE(r.value("ok", false)) << dump_json(r);
      }
    });
  }
  for (auto& s : savers) s.join();
  done = true;
  reader.join();
  const Json all = settings_.get_mode_settings();
  for (int t = 0; t < kSavers; ++t) {
    const std::string mode = mode_of(t);
    const std::string member = t == 6 ? "start_key" : t == 7 ? "stop_key" : std::string(ALLOWED_MODE_CONFIG[t]);
    ASSERT_TRUE(all.contains(mode)) << dump_json(all);
    EXPECT_EQ(all[mode].value(member, Json()), kRounds) << mode << "." << member << " in " << dump_json(all);
  }
  EXPECT_EQ(all.size(), 3u);
  EXPECT_EQ(bad_reads.load(), 0);
}

// A saver killed at random moments: whatever moment it died at, the file holds a whole document,
// the one before a save or the one after it, with everything the saver did not touch intact.
// The settings file right after its writer was killed. Under Wine a killed program's handles can
// outlive it for a moment, and a read of a file it was replacing then fails with "Internal error."
// (seen once in a whole run, as with update.log before): the read is tried again for a while. What
// the file holds is what the test is about, and a read that keeps failing still fails it.
std::string read_after_kill(const fs::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  for (;;) {
    try {
      return test::read_text(file);
    } catch (const std::exception&) {
      if (std::chrono::steady_clock::now() >= deadline) throw;
      std::this_thread::sleep_for(10ms);
    }
  }
}

TEST(ModeSettingsCrash, KilledSaverLeavesTheOldOrTheNewDocument) {
  TempDir dir("crash");
  const fs::path file = dir / "mode_settings.json";
  const fs::path started = dir / "mode_settings.json.started";
  const fs::path tmp = dir / "mode_settings.json.tmp";
  // Big enough that a save takes a while, so kills land in the middle of writes.
  Json doc{{"rock", Json{{"start_key", 113}, {"keep_names", Json::array()}}},
           {"crash", Json{{"boat", 0}, {"keep_names", std::string(100000, 'x') + "Грибы"}}},
           {"zzz", Json{{"stop_key", 116}}}};
  for (int i = 0; i < 20; ++i) doc["rock"]["keep_names"].push_back("Имя " + std::to_string(i));
  test::write_text(file, dump_json(doc));
  auto document_with = [&](long long boat) {
    Json d = doc;
    d["crash"]["boat"] = boat;
    return dump_json(d);
  };

  std::mt19937 random(std::random_device{}());
  long long last = 0;
  int kills_mid_save = 0;
  constexpr int kKills = 30;
  for (int kill = 0; kill < kKills; ++kill) {
    platform::ProcessOptions o;
    o.program = test::fixture_program("settings_saver");
    o.args = {path_to_utf8(file), "crash"};
    fs::remove(started);
    auto saver = platform::Process::start(o);
    // Let it get going, then strike somewhere inside one of the following saves. The settings file
    // itself is left alone meanwhile: a reader's handle is not what this test is about.
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(started) || !saver->alive(); }, 30s, 1ms));
    ASSERT_TRUE(saver->alive()) << "the saver stopped by itself with " << saver->exit_code().value_or(-1);
    if (kill % 2 == 0) {
      // Anywhere in the next save or two.
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 50000));
    } else {
      // Inside the write itself: the temporary file has just appeared.
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!fs::exists(tmp) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    }
    saver->terminate();
    ASSERT_TRUE(saver->wait_for(10s));
    if (fs::exists(tmp)) ++kills_mid_save;

    const std::string now = read_after_kill(file);
    const auto parsed = parse_json(now);
    ASSERT_TRUE(parsed.has_value()) << "kill " << kill << " left a damaged file of " << now.size() << " bytes";
    ASSERT_TRUE(parsed->is_object() && (*parsed)["crash"]["boat"].is_number_integer());
    const long long boat = (*parsed)["crash"]["boat"].get<long long>();
    EXPECT_GT(boat, last) << "kill " << kill << ": a save was lost";
    EXPECT_EQ(now, document_with(boat)) << "kill " << kill << " changed what the saver did not touch";
    last = boat;
  }
  std::cout << kills_mid_save << " of " << kKills << " kills landed between a save's start and its rename\n";
}

}  // namespace
}  // namespace velmora
