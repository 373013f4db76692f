// The demonstration catalogue of the fake service, prepared and started as a player would: all
// twelve modes at once, then one bot launched from its installed files.
#include <gtest/gtest.h>

#include "app/api.h"
#include "common/text.h"
#include "net/transport.h"
#include "platform/files.h"
#include "platform/process.h"
#include "runtime/modes.h"
#include "support/fake_service.h"
#include "support/support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#ifndef _WIN32
// The catalogue as the demonstration run writes it, with the generator's extra arguments.
std::optional<Json> generate(const fs::path& dir, const std::vector<std::string>& extra) {
  // The generator script writes the scenario file and fills the blobs folder, and each call adds
  // its own arguments to the shared ones. Its console output goes to generator.log, which is read
  // back only to explain a failure.
  const fs::path scenario_file = dir / "demo.json";
  const auto log_file = platform::File::open(dir / "generator.log", platform::File::Mode::WriteTruncate);
  platform::ProcessOptions options;
  options.program = *platform::find_program("python3");
  options.args = {path_to_utf8(test::fixture_file("demo_catalogue.py")), "--bot",
                  path_to_utf8(test::fixture_program("fake_bot")), "--out", path_to_utf8(scenario_file),
                  "--blobs", path_to_utf8(dir / "blobs")};
  options.args.insert(options.args.end(), extra.begin(), extra.end());
  options.output = platform::Output::ToFile;
  options.output_file = log_file.get();
  const auto generator = platform::Process::start(options);
  // If the generator runs past sixty seconds or exits non-zero, the test fails with the log's text
  // and nothing is returned, so the caller's ASSERT_TRUE stops the test before it reads a scenario
  // file that was never written. Because of the short-circuit, exit_code is never read from a
  // process that is still running.
  if (!generator->wait_for(60s) || generator->exit_code() != 0) {
    ADD_FAILURE() << test::read_text(dir / "generator.log");
    return std::nullopt;
  }
  return parse_json(test::read_text(scenario_file));
}

TEST(DemoCatalogue, TheDemonstrationSignInIssuesTheOnlySessionsTheServiceTakes) {
  if (!platform::find_program("python3")) GTEST_SKIP() << "python3 is not on PATH";
  test::TempDir dir("demo-sign-in");
  test::FakeService service;
  // The password sits in the environment only while the catalogue is generated, and it is unset
  // before any request is made.
  setenv("VELMORA_DEMO_PASSWORD", "Пароль-демо-42", 1);
  const auto catalogue = generate(dir.path(), {"--account", "demo"});
  unsetenv("VELMORA_DEMO_PASSWORD");
  ASSERT_TRUE(catalogue);
  const auto scenario = service.scenario(*catalogue);
  ApiConfig config;
  config.api_base = scenario.base();
  config.ca_file = service.trusted_config().ca_file;
  Api api(test::make_layout(dir.path(), LayoutKind::Packaged), config);
  const std::string hwid = api.get_hwid();

  // A case with no status expects a session. A case with a status expects that HTTP status and
  // detail text in the TransportError.
  struct Case {
    Json body;
    std::optional<int> status;  // nothing: a session is issued
    std::string detail;
  };
  // The cases are the right credentials, a wrong password, an unknown login, a password that is a
  // number (400 rather than 401), and a body that is an array instead of an object.
  const Case cases[] = {
      {{{"login", "demo"}, {"password", "Пароль-демо-42"}, {"hwid", hwid}}, std::nullopt, ""},
      {{{"login", "demo"}, {"password", "пароль"}, {"hwid", hwid}}, 401, "Неверный логин или пароль"},
      {{{"login", "другой"}, {"password", "Пароль-демо-42"}, {"hwid", hwid}}, 401, "Неверный логин или пароль"},
      {{{"login", "demo"}, {"password", 42}, {"hwid", hwid}}, 400, "Некорректный запрос"},
      {Json::array({"demo"}), 400, "Некорректный запрос"},
  };
  Json issued;
  for (const auto& c : cases) {
    try {
      // The sign-in goes through the transport's JSON call with the case's body. A refused sign-in
      // arrives as a net::TransportError, whose status and server message the catch block
      // compares.
      const Json reply = api.transport()._http_get_json(scenario.base() + "/api/v1/auth/sign-in", c.body);
      EXPECT_FALSE(c.status) << c.body.dump() << " → " << reply.dump();
      EXPECT_TRUE(reply["token"].is_string() && reply["session_token"].is_string()) << reply.dump();
      issued = reply;
    } catch (const net::TransportError& e) {
      ASSERT_TRUE(c.status) << c.body.dump() << ": " << e.what();
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(net::_server_error_message(e), c.detail);
    }
  }
  // The right-credentials case must have set issued, because the rest of the test signs in with
  // its tokens.
  ASSERT_TRUE(issued.is_object());

  // A session the service never issued is refused; the issued one opens the catalogue.
  ASSERT_EQ(api.write_auth("tok-made-up", "ses-made-up")["ok"], true);
  ASSERT_EQ(api.prepare_bot("fishing")["ok"], true);
  ASSERT_TRUE(test::wait_until([&] { return api.bot_prepare_status("fishing")["state"] == "error"; }, 30s));
  EXPECT_EQ(api.bot_prepare_status("fishing")["error"], "Сессия недействительна");
  // The issued tokens replace the made-up ones, and fishing is prepared again, this time expecting
  // the ready state.
  ASSERT_EQ(api.write_auth(issued["token"], issued["session_token"])["ok"], true);
  ASSERT_EQ(api.prepare_bot("fishing")["ok"], true);
  Json status;
  ASSERT_TRUE(test::wait_until([&] {
    status = api.bot_prepare_status("fishing");
    return status["state"] == "ready" || status["state"] == "error";
  }, 60s));
  EXPECT_EQ(status["state"], "ready") << status.dump();
  for (const auto& r : scenario.requests()) {
    if (r["path"].get<std::string>().rfind("/api/v1/releases/blob/", 0) != 0) continue;
    bool bearer = false;
    // Headers are name/value pairs. The flag holds the result of comparing the Authorization
    // header with the issued session token, so a request without that header counts as missing the
    // session.
    for (const auto& h : r["headers"])
      if (h[0] == "Authorization") bearer = h[1] == "Bearer " + issued["session_token"].get<std::string>();
    EXPECT_TRUE(bearer) << "every blob request carries the issued session";
  }
}

TEST(DemoCatalogue, TheServiceGoneInTheMiddleOfADownloadLeavesTheLaunchersOwnMessage) {
  if (!platform::find_program("python3")) GTEST_SKIP() << "python3 is not on PATH";
  test::TempDir dir("demo-gone");
  // The service is held by a pointer so that it can be destroyed while the download is running.
  auto service = std::make_unique<test::FakeService>();
  // Slow enough that the download is surely under way when the service goes.
  const auto catalogue = generate(dir.path(), {"--pace", "4096", "0.05"});
  ASSERT_TRUE(catalogue);
  const auto scenario = service->scenario(*catalogue);
  ApiConfig config;
  config.api_base = scenario.base();
  config.ca_file = service->trusted_config().ca_file;
  Api api(test::make_layout(dir.path(), LayoutKind::Packaged), config);
  ASSERT_EQ(api.write_auth("account", "session")["ok"], true);
  ASSERT_EQ(api.prepare_bot("fishing")["ok"], true);
  ASSERT_TRUE(test::wait_until([&] {
    const Json st = api.bot_prepare_status("fishing");
    // Waiting for more than 20000 bytes in the downloading state makes sure the service goes away
    // mid-body, not before the first response.
    return st["state"] == "downloading" && st["done_bytes"].get<std::int64_t>() > 20000;
  }, 30s));
  // Destroying the FakeService removes the other end of the connection the download is reading
  // from.
  service.reset();
  Json status;
  ASSERT_TRUE(test::wait_until([&] {
    status = api.bot_prepare_status("fishing");
    return status["state"] != "downloading";
  }, 90s));
  EXPECT_EQ(status["state"], "error") << status.dump();
  const std::string error = status.value("error", "");
  EXPECT_FALSE(error.empty());
  // The error must be the transport's own text, not the generic preparation message.
  EXPECT_NE(error, delivery::PREPARE_FAILED_MESSAGE) << "the transport's own words, not a generic text";
  EXPECT_EQ(api.bot_ready("fishing")["ready"], false);
  // What came down stays for the next run to resume.
  bool partial = false;
  // The loop looks for any .part file in the blob cache, which shows the bytes already received
  // were kept.
  for (const auto& e : fs::directory_iterator(api.layout().BLOB_CACHE_DIR)) partial |= e.path().extension() == ".part";
  EXPECT_TRUE(partial);
}
#endif

TEST(DemoCatalogue, EveryModePreparesAndABotRunsFromItsInstalledFiles) {
#ifdef _WIN32
  // On Windows the test is skipped at run time, so it still appears in the results instead of
  // vanishing at compile time.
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
  // These are the same generator arguments that generate() uses, plus the session token and device
  // identifier the fake service is to expect.
  options.args = {path_to_utf8(test::fixture_file("demo_catalogue.py")), "--bot",
                  path_to_utf8(test::fixture_program("fake_bot")), "--out", path_to_utf8(scenario_file),
                  "--blobs", path_to_utf8(dir.path() / "blobs"), "--auth-token", "demo-session", "--auth-hwid",
                  "py-demo"};
  options.output = platform::Output::ToFile;
  options.output_file = log_file.get();
  const auto generator = platform::Process::start(options);
  ASSERT_TRUE(generator->wait_for(60s));
  ASSERT_EQ(generator->exit_code(), 0) << test::read_text(dir.path() / "generator.log");
  // The exit code was already asserted, so the parsed scenario is dereferenced without a check.
  const auto scenario = service.scenario(*parse_json(test::read_text(scenario_file)));

  ApiConfig config;
  config.api_base = scenario.base();
  config.ca_file = service.trusted_config().ca_file;
  const Layout layout = test::make_layout(dir.path(), LayoutKind::Packaged);
  Api api(layout, config);
  // The fake service wants this device identifier: the session store of this Api computes the
  // machine's own, so the check is made with the one it sends.
  ASSERT_EQ(api.write_auth("account", "demo-session"), (Json{{"ok", true}}));
  // The scenario is reloaded from the file and only its auth.hwid is replaced with the identifier
  // this Api sends. Otherwise every request would be refused for carrying a device identifier
  // other than "py-demo".
  scenario.update([&] {
    Json s = *parse_json(test::read_text(scenario_file));
    s["auth"]["hwid"] = api.get_hwid();
    return s;
  }());

  // Every mode's preparation is started before any is awaited, so they run together and compete
  // for the blobs they share.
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
    // Each mode counts six files to install.
    EXPECT_EQ(status["files_total"], 6) << mode.key;
    EXPECT_EQ(api.bot_ready(std::string(mode.key)), (Json{{"ok", true}, {"ready", true}})) << mode.key;
  }
  // The shared files came down once, whatever number of modes needed them.
  std::map<std::string, int> asked;
  // The loop counts requests per blob path. A shared blob that two modes fetched separately would
  // show a count of 2.
  for (const auto& r : scenario.requests())
    if (r["path"].get<std::string>().rfind("/api/v1/releases/blob/", 0) == 0) ++asked[r["path"].get<std::string>()];
  for (const auto& [path, count] : asked) EXPECT_EQ(count, 1) << path;
  // The installed map holds one entry per mode, not one per file.
  EXPECT_EQ(api.preparations().installation()._installed_map().size(), BOT_SCRIPTS.size());

  // The test waits for the text in the fishing bot's log file to show that the bot started from
  // its installed files.
  const Json launched = api.launch_bot("fishing");
  ASSERT_EQ(launched["ok"], true) << launched.dump();
  EXPECT_TRUE(test::wait_until(
      [&] { return test::read_text(layout.log_file("fishing")).find("первый заброс") != std::string::npos; }, 20s))
      << test::read_text(layout.log_file("fishing"));
  // The Api is closed before the temporary directory and service are torn down.
  api.close();
#endif
}

}  // namespace
}  // namespace velmora
