// Folders of the two layouts and the interpreter prefix.
#include "runtime/layout.h"

#include <gtest/gtest.h>

#include "common/text.h"
#include "platform/environment.h"
#include "runtime/modes.h"
#include "runtime/python.h"
#include "support/support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdlib>
#endif

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Sets or removes a variable of this process for the life of the object.
class ScopedEnv {
 public:
  // Keeps the earlier value (nullopt if unset) before changing it, so the destructor restores the
  // variable or removes it again.
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) : name_(name), old_(platform::get_env(name)) {
    put(value);
  }
  ~ScopedEnv() { put(old_); }

 private:
  void put(const std::optional<std::string>& value) {
#ifdef _WIN32
    SetEnvironmentVariableW(widen(name_).c_str(), value ? widen(*value).c_str() : nullptr);
#else
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
#endif
  }
  std::string name_;
  std::optional<std::string> old_;
};

// With LOCALAPPDATA set the folder is "VelmoraHelper" under it. Without it the home variable is
// used, USERPROFILE on Windows and HOME elsewhere. A packaged layout given only a "here" folder
// puts auth.json and the logs under that default folder.
TEST(ApplicationFolder, FollowsLocalAppDataElseTheHomeFolder) {
  TempDir dir("appdir");
  {
    ScopedEnv local("LOCALAPPDATA", path_to_utf8(dir / "Локальные"));
    EXPECT_EQ(default_app_dir(), dir / "Локальные" / "VelmoraHelper");
  }
  {
    ScopedEnv local("LOCALAPPDATA", std::nullopt);
#ifdef _WIN32
    ScopedEnv home("USERPROFILE", path_to_utf8(dir / "Дом"));
#else
    ScopedEnv home("HOME", path_to_utf8(dir / "Дом"));
#endif
    EXPECT_EQ(default_app_dir(), dir / "Дом" / "VelmoraHelper");
    Layout::Options o;
    o.kind = LayoutKind::Packaged;
    o.here = dir.path();
    const Layout l = Layout::make(o);
    EXPECT_EQ(l.AUTH_FILE, dir / "Дом" / "VelmoraHelper" / "auth.json");
    EXPECT_EQ(l.LOG_DIR, dir / "Дом" / "VelmoraHelper" / "logs");
  }
}

// A packaged bot is BOTS_DIR/name/name.exe, for example farm_bot gives farm_bot/farm_bot.exe. A
// development bot is BOTS_DIR/name.py. The overlay lives in its own folder when packaged and
// beside HERE otherwise.
TEST(Layouts, PackagedAndDevelopmentFolders) {
  TempDir dir("layouts");
  const Layout packaged = test::make_layout(dir / "p", LayoutKind::Packaged);
  EXPECT_TRUE(packaged.FROZEN);
  EXPECT_EQ(packaged.BOTS_DIR, packaged.APP_DIR / path_from_utf8("Боты_работы"));
  EXPECT_EQ(packaged._bot_path("farm_bot"), packaged.BOTS_DIR / "farm_bot" / "farm_bot.exe");
  EXPECT_EQ(packaged.VELMORA_HINT_DIR, packaged.APP_DIR / "velmora_hint");
  EXPECT_EQ(packaged.overlay_program(), packaged.APP_DIR / "velmora_hint" / "velmora_hint.exe");
  for (const auto& [file, name] : std::vector<std::pair<fs::path, std::string>>{
           {packaged.MODE_SETTINGS_FILE, "mode_settings.json"}, {packaged.CALIB_STATUS_FILE, "calibration_status.json"},
           {packaged.STATUS_OVERLAY_FILE, "status_overlay.json"}, {packaged.STORAGE_DIR, "webview"},
           {packaged.BLOB_CACHE_DIR, "blob_cache"}, {packaged.INSTALLED_FILE, "installed.json"}})
    EXPECT_EQ(file, packaged.APP_DIR / name);

  const Layout dev = test::make_layout(dir / "d", LayoutKind::Development);
  EXPECT_FALSE(dev.FROZEN);
  EXPECT_EQ(dev._bot_path("farm_bot"), dev.BOTS_DIR / "farm_bot.py");
  EXPECT_EQ(dev.VELMORA_HINT_DIR, dev.HERE);
  EXPECT_EQ(dev.overlay_program(), dev.HERE / "velmora_hint.py");
  // The bots lie beside HERE, whatever APP_DIR is: moving the tree moves them along.
  EXPECT_TRUE(fs::equivalent(dev.BOTS_DIR.parent_path(), dev.HERE.parent_path()));
  EXPECT_EQ(dev.BOTS_DIR.filename(), path_from_utf8("Боты_работы"));
  EXPECT_TRUE(dev.BOTS_DIR.is_absolute());
}

// A process key names both files in LOG_DIR, for example "mushroom" gives mushroom.log and
// "__calibrate__" gives __calibrate__.stop.
TEST(Layouts, ProcessKeysNameTheirLogAndStopFiles) {
  TempDir dir("keys");
  const Layout l = test::make_layout(dir.path(), LayoutKind::Packaged);
  EXPECT_EQ(l.log_file("mushroom"), l.LOG_DIR / "mushroom.log");
  EXPECT_EQ(l.stop_file("__calibrate__"), l.LOG_DIR / "__calibrate__.stop");
}

// BOT_SCRIPTS lists twelve modes in this order. Ten are hotkey modes, only "gather" is an overlay
// mode, and all are external status overlay modes. Unknown names come back unchanged as overlay
// names, lookup is case-sensitive, and "mushroom" runs the calibrator.
TEST(ModeCatalogue, TablesAgreeWithTheCatalogue) {
  std::vector<std::string> keys, hotkeys, overlay;
  for (const auto& m : BOT_SCRIPTS) {
    keys.emplace_back(m.key);
    if (in_hotkey_modes(m.key)) hotkeys.emplace_back(m.key);
    if (in_overlay_modes(m.key)) overlay.emplace_back(m.key);
    EXPECT_TRUE(in_external_status_overlay_modes(m.key));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"mushroom", "rock", "farm", "gather", "lumber", "build", "electric", "afk",
                                            "hunter", "fishing", "clicker", "gym"}));
  EXPECT_EQ(hotkeys.size(), 10u);
  EXPECT_EQ(overlay, std::vector<std::string>{"gather"});
  EXPECT_EQ(overlay_mode_name("afk"), "Анти-AFK");
  EXPECT_EQ(overlay_mode_name("no_such"), "no_such");
  EXPECT_FALSE(bot_script("Rock").has_value());
  EXPECT_EQ(bot_script("mushroom"), CALIBRATOR_NAME);
}

// The first answer is cached. Appending "-u" to the returned vector does not reach the cache, so
// the second call still has one element, even after the file is removed.
TEST(PythonPrefix, RememberedAndHandedOutAsAFreshCopy) {
  TempDir tools("py");
#ifdef _WIN32
  const std::string name = "python.exe";
#else
  const std::string name = "python3";
#endif
  fs::copy_file(test::fixture_program("fake_bot"), tools / name);
  PythonLocator python(path_to_utf8(tools.path()));
  auto first = python._python_cmd();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(path_from_utf8(first->front()), tools / name);
  first->push_back("-u");
  fs::remove(tools / name);  // the outcome of the first search is kept
  const auto second = python._python_cmd();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->size(), 1u);

  TempDir empty("nopy");
  // An empty folder gives nullopt, and a later copy of the interpreter is not found because the
  // failed search is cached as well.
  PythonLocator none(path_to_utf8(empty.path()));
  EXPECT_FALSE(none._python_cmd().has_value());
  fs::copy_file(test::fixture_program("fake_bot"), empty / name);
  EXPECT_FALSE(none._python_cmd().has_value()) << "a missing interpreter is remembered too";
}

#ifdef _WIN32
// With both present, py.exe is chosen and given "-3", so the prefix is two elements rather than
// the bare python.exe.
TEST(PythonPrefix, PrefersThePyLauncher) {
  TempDir tools("pyl");
  fs::copy_file(test::fixture_program("fake_bot"), tools / "python.exe");
  fs::copy_file(test::fixture_program("fake_bot"), tools / "py.exe");
  PythonLocator python(path_to_utf8(tools.path()));
  const auto prefix = python._python_cmd();
  ASSERT_TRUE(prefix.has_value());
  EXPECT_EQ(*prefix, (std::vector<std::string>{path_to_utf8(tools / "py.exe"), "-3"}));
}
#endif

}  // namespace
}  // namespace velmora
