// The demonstration catalogue of the fake service, prepared and started as a player would: all
// twelve modes at once, then one bot launched from its installed files.
#include <gtest/gtest.h>

#include "app/api.h"
#include "common/text.h"
#include "platform/files.h"
#include "platform/process.h"
#include "runtime/modes.h"
#include "support/fake_service.h"
#include "support/support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(DemoCatalogue, EveryModePreparesAndABotRunsFromItsInstalledFiles) {
#ifdef _WIN32
  GTEST_SKIP() << "the catalogue is written by a Python script on the Linux side; this test runs on Linux";
#else
  const auto python = platform::find_program("python3");
  if (!python) GTEST_SKIP() << "python3 is not on PATH";
  test::TempDir dir("demo");
  test::FakeService service;

  // The catalogue, written by the generator that the demonstration run uses.
  const fs::path scenario_file = dir.path() / "demo.json";
  const auto log_file = platform::File::open(dir.path() / "generator.log", platform::File::Mode::WriteTruncate);
  platform::ProcessOptions options;
  options.program = *python;
  options.args = {path_to_utf8(test::fixture_file("demo_catalogue.py")), "--bot",
                  path_to_utf8(test::fixture_program("fake_bot")), "--out", path_to_utf8(scenario_file),
                  "--blobs", path_to_utf8(dir.path() / "blobs"), "--auth-token", "demo-session", "--auth-hwid",
                  "py-demo"};
  options.output = platform::Output::ToFile;
  options.output_file = log_file.get();
  const auto generator = platform::Process::start(options);
  ASSERT_TRUE(generator->wait_for(60s));
  ASSERT_EQ(generator->exit_code(), 0) << test::read_text(dir.path() / "generator.log");
  const auto scenario = service.scenario(*parse_json(test::read_text(scenario_file)));

  ApiConfig config;
  config.api_base = scenario.base();
  config.ca_file = service.trusted_config().ca_file;
  const Layout layout = test::make_layout(dir.path(), LayoutKind::Packaged);
  Api api(layout, config);
  // The fake service wants this device identifier: the session store of this Api computes the
  // machine's own, so the check is made with the one it sends.
  ASSERT_EQ(api.write_auth("account", "demo-session"), (Json{{"ok", true}}));
  scenario.update([&] {
    Json s = *parse_json(test::read_text(scenario_file));
    s["auth"]["hwid"] = api.get_hwid();
    return s;
  }());

  for (const auto& mode : BOT_SCRIPTS) ASSERT_EQ(api.prepare_bot(std::string(mode.key))["ok"], true) << mode.key;
  for (const auto& mode : BOT_SCRIPTS) {
    Json status;
    ASSERT_TRUE(test::wait_until(
        [&] {
          status = api.bot_prepare_status(std::string(mode.key));
          return status["state"] == "ready" || status["state"] == "error";
        },
        120s, 20ms));
    EXPECT_EQ(status["state"], "ready") << mode.key << ": " << status.dump();
    EXPECT_EQ(status["files_total"], 6) << mode.key;
    EXPECT_EQ(api.bot_ready(std::string(mode.key)), (Json{{"ok", true}, {"ready", true}})) << mode.key;
  }
  // The shared files came down once, whatever number of modes needed them.
  std::map<std::string, int> asked;
  for (const auto& r : scenario.requests())
    if (r["path"].get<std::string>().rfind("/api/v1/releases/blob/", 0) == 0) ++asked[r["path"].get<std::string>()];
  for (const auto& [path, count] : asked) EXPECT_EQ(count, 1) << path;
  EXPECT_EQ(api.preparations().installation()._installed_map().size(), BOT_SCRIPTS.size());

  const Json launched = api.launch_bot("fishing");
  ASSERT_EQ(launched["ok"], true) << launched.dump();
  EXPECT_TRUE(test::wait_until(
      [&] { return test::read_text(layout.log_file("fishing")).find("первый заброс") != std::string::npos; }, 20s))
      << test::read_text(layout.log_file("fishing"));
  api.close();
#endif
}

}  // namespace
}  // namespace velmora
