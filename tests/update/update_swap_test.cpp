// The whole swap on Windows: a packaged launcher installed as VelmoraHelper.exe finds a newer
// release at the fake service, downloads and verifies it, writes the script and ends; the script
// waits for every VelmoraHelper.exe, copies, starts the new launcher and cleans up.
#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/text.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/hash.h"
#include "platform/process.h"
#include "support/fake_service.h"
#include "support/support.h"
#include "zip_maker.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace velmora::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#ifdef _WIN32

bool under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

// The events of update.log: the "[date time] " of each line taken off, the copy's own error
// text (lines without a time) left out.
std::vector<std::string> update_events(const fs::path& log) {
  std::vector<std::string> out;
  std::string text;
  try {
    text = test::read_text(log);
  } catch (const std::exception&) {
    // The script appends to the log while the test polls it; a read that meets the append at a
    // bad moment (Wine has refused it with "Internal error.") is simply tried again by the poll.
    return out;
  }
  for (const auto& line : lines_of(text)) {
    if (line.empty() || line.front() != '[') continue;
    const auto close = line.find("] ");
    if (close != std::string::npos) out.push_back(line.substr(close + 2));
  }
  return out;
}

class UpdateSwap : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new test::FakeService(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  // One player's machine under `root`: the install folder, LOCALAPPDATA and the temporary folder,
  // with folder names as given.
  struct Machine {
    fs::path install, local, temp, tools;
    fs::path exe() const { return install / "VelmoraHelper.exe"; }
    fs::path app_dir() const { return local / "VelmoraHelper"; }
    fs::path update_log() const { return app_dir() / "logs" / "update.log"; }
    std::vector<std::string> runs() const { return lines_of(test::read_text(app_dir() / "launcher_runs.txt")); }
  };

  Machine machine(const std::string& install, const std::string& local, const std::string& temp) {
    Machine m{dir_ / install, dir_ / local, dir_ / temp, dir_.path() / "tools"};
    for (const auto& f : {m.install, m.local, m.temp, m.tools}) fs::create_directories(f);
    fs::copy_file(test::fixture_program("packaged_launcher"), m.exe());
    fs::copy_file(test::fixture_program("tasklist_stand_in"), m.tools / "tasklist.exe");
    fs::copy_file(test::fixture_program("find_stand_in"), m.tools / "find.exe");
    return m;
  }

  // The same program, one version further: the release the service offers.
  static std::string release_exe() { return test::read_text(test::fixture_program("packaged_launcher")) + "\nVLMVER=1.5.15\n"; }

  test::Scenario offer(const std::string& new_exe) {
    test::TempDir zdir("swapzip");
    test::write_zip(zdir.path() / "update.zip", {{"VelmoraHelper.exe", new_exe}});
    const std::string zip = test::read_text(zdir.path() / "update.zip");
    return service_->scenario(Json{
        {"latest", {{"version", "1.5.15"}, {"url", "{base}/update.zip"}, {"sha256", platform::sha256_hex(zip)}}},
        {"routes", Json::array({Json{{"method", "GET"}, {"path", "/update.zip"}, {"reply", {{"base64", base64_encode(zip)}}}}})}});
  }

  platform::Environment environment(const Machine& m, const test::Scenario& s) {
    platform::Environment env = platform::Environment::current();
    env.set("LOCALAPPDATA", path_to_utf8(m.local));
    env.set("TEMP", path_to_utf8(m.temp));
    env.set("TMP", path_to_utf8(m.temp));
    env.set("VELMORA_TEST_API_BASE", s.base());
    env.erase("VELMORA_TEST_HOLD_UNTIL");
    // Wine's own tasklist lists nothing and its find knows no /i; on Windows the system's own
    // come first anyway, since the script's folder holds neither.
    if (under_wine()) env.set("PATH", path_to_utf8(m.tools) + ";" + env.get("PATH").value_or(""));
    return env;
  }

  std::shared_ptr<platform::Process> start(const fs::path& exe, const platform::Environment& env) {
    platform::ProcessOptions o;
    o.program = exe;
    o.environment = env;
    o.working_dir = exe.parent_path();
    o.creation_flags = CREATE_NO_WINDOW;
    return platform::Process::start(o);
  }

  // What every finished update leaves: the executable in place and the stage and the archive
  // gone from the one temporary folder, which itself stays.
  void expect_cleaned_up(const Machine& m) {
    std::vector<fs::path> temps;
    for (const auto& e : fs::directory_iterator(m.temp))
      if (path_to_utf8(e.path().filename()).starts_with("vlm_update_")) temps.push_back(e.path());
    ASSERT_EQ(temps.size(), 1u);
    EXPECT_TRUE(test::wait_until([&] { return !fs::exists(temps[0] / "stage"); }, 30s));
    EXPECT_FALSE(fs::exists(temps[0] / "update.zip"));
    // Wine's cmd refuses the "(goto)" of the last line, so there the script stays behind.
    if (!under_wine()) {
      EXPECT_TRUE(test::wait_until([&] { return !fs::exists(temps[0] / "vlm_apply_update.bat"); }, 10s));
    }
  }

  void swap(const std::string& install, const std::string& local, const std::string& temp) {
    const Machine m = machine(install, local, temp);
    const std::string new_exe = release_exe();
    const test::Scenario s = offer(new_exe);
    const auto env = environment(m, s);

    const auto launcher = start(m.exe(), env);
    ASSERT_TRUE(launcher->wait_for(60s));
    EXPECT_EQ(launcher->exit_code(), 0);
    ASSERT_TRUE(test::wait_until([&] { return m.runs().size() >= 7; }, 90s, 200ms)) << test::read_text(m.update_log());
    EXPECT_EQ(m.runs(), (std::vector<std::string>{
                            "start 1.5.14", "status Проверяем обновления…", "status Загружаем обновление 1.5.15…",
                            "status Устанавливаем обновление…",
                            // the new launcher, started by the script: its check ends at the version
                            "start 1.5.15", "status Проверяем обновления…", "main page"}));
    EXPECT_EQ(test::read_text(m.exe()), new_exe);
    EXPECT_EQ(update_events(m.update_log()),
              (std::vector<std::string>{"update: wait all instances", "all gone, settling", "copied, starting"}));
    expect_cleaned_up(m);
    EXPECT_FALSE(fs::exists(m.app_dir() / "logs" / "netdiag.log")) << test::read_text(m.app_dir() / "logs" / "netdiag.log");
  }

  test::TempDir dir_{"swap"};
  static inline test::FakeService* service_ = nullptr;
};

TEST_F(UpdateSwap, ReplacesTheLauncherAndStartsTheNewOne) { swap("install", "local", "temp"); }

TEST_F(UpdateSwap, WorksWithCyrillicFolders) {
  swap("Программы\\Velmora Helper", "Пётр\\AppData\\Local", "Пётр\\AppData\\Local\\Temp");
}

TEST_F(UpdateSwap, WaitsWhileAnotherInstanceRuns) {
  const Machine m = machine("install", "local", "temp");
  const std::string new_exe = release_exe();
  const test::Scenario s = offer(new_exe);
  const auto env = environment(m, s);

  fs::create_directories(dir_ / "other");
  fs::copy_file(test::fixture_program("packaged_launcher"), dir_ / "other" / "VelmoraHelper.exe");
  platform::Environment hold_env = env;
  const fs::path release = dir_ / "release.flag";
  hold_env.set("VELMORA_TEST_HOLD_UNTIL", path_to_utf8(release));
  const auto other = start(dir_ / "other" / "VelmoraHelper.exe", hold_env);

  const auto launcher = start(m.exe(), env);
  ASSERT_TRUE(launcher->wait_for(60s));
  ASSERT_TRUE(test::wait_until([&] { return !update_events(m.update_log()).empty(); }, 30s));
  // The script looks about once a second; several looks later nothing has moved.
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(update_events(m.update_log()), std::vector<std::string>{"update: wait all instances"});
  EXPECT_NE(test::read_text(m.exe()), new_exe);

  test::write_text(release, "");
  ASSERT_TRUE(other->wait_for(30s));
  ASSERT_TRUE(test::wait_until([&] { return m.runs().size() >= 7; }, 90s, 200ms)) << test::read_text(m.update_log());
  EXPECT_EQ(test::read_text(m.exe()), new_exe);
  EXPECT_EQ(update_events(m.update_log()),
            (std::vector<std::string>{"update: wait all instances", "all gone, settling", "copied, starting"}));
  expect_cleaned_up(m);
}

TEST_F(UpdateSwap, GivesUpOnALockedTargetAndStartsNothing) {
  const Machine m = machine("install", "local", "temp");
  const std::string old_exe = test::read_text(m.exe());
  const test::Scenario s = offer(release_exe());
  const auto env = environment(m, s);

  // Open for reading and shared for reading only: the launcher can still run from it, no one
  // can write it.
  HANDLE lock = CreateFileW(m.exe().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(lock, INVALID_HANDLE_VALUE);
  const auto launcher = start(m.exe(), env);
  ASSERT_TRUE(launcher->wait_for(60s));
  const bool gave_up = test::wait_until(
      [&] {
        const auto events = update_events(m.update_log());
        return !events.empty() && events.back() == "GAVE UP";
      },
      400s, 500ms);
  CloseHandle(lock);
  ASSERT_TRUE(gave_up) << test::read_text(m.update_log());

  std::vector<std::string> expected = {"update: wait all instances", "all gone, settling"};
  for (int n = 1; n <= 60; ++n) expected.push_back("copy busy, retry " + std::to_string(n));
  expected.push_back("GAVE UP");
  EXPECT_EQ(update_events(m.update_log()), expected);
  expect_cleaned_up(m);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(test::read_text(m.exe()), old_exe);
  EXPECT_EQ(m.runs().size(), 4u) << "the script started a launcher after giving up";
}

#endif  // The update script is a batch file for cmd.exe: there is nothing to swap elsewhere.

}  // namespace
}  // namespace velmora::update
