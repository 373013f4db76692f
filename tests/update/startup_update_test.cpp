// The updater as the start-up worker runs it: whatever goes wrong with an update, the player
// reaches the main page.
#include "app/self_update.h"

#include <gtest/gtest.h>

#include "app/startup.h"
#include "common/base64.h"
#include "common/text.h"
#include "platform/hash.h"
#include "support/fake_service.h"
#include "support/support.h"
#include "zip_maker.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// The start-up worker runs on the test's own thread here, so the window needs no lock.
struct Shown {
  // Scripts in the order they were evaluated, and every page loaded.
  std::vector<std::string> scripts;
  std::vector<fs::path> pages;
};

// Records what the start-up worker shows and does nothing else.
class RecordingWindow : public Window {
 public:
  void evaluate_script(const std::string& script) override { shown.scripts.push_back(script); }
  void load_page(const fs::path& file) override { shown.pages.push_back(file); }
  void minimize() override {}
  void destroy() override {}
  Shown shown;
};

class StartupUpdate : public ::testing::Test {
 protected:
  // One service serves the whole suite: created before the first test and deleted after the last,
  // while each test gets its own scenario.
  static void SetUpTestSuite() { service_ = new test::FakeService(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  // Each call makes a new scenario and a new temporary layout; a non-empty api_base replaces the
  // scenario's own address.
  Shown start(const Json& scenario, LayoutKind kind, std::string api_base = {}) {
    const test::Scenario s = service_->scenario(scenario);
    test::TempDir dir("startup");
    Launcher launcher;
    launcher.layout = test::make_layout(dir.path(), kind);
    launcher.config.api_base = api_base.empty() ? s.base() : api_base;
    // Empty on Windows, where Origin::Trusted is plain HTTP.
    launcher.config.ca_file = service_->trusted_config().ca_file;
    add_self_update(launcher);
    Api api(launcher.layout, launcher.config);
    RecordingWindow window;
    // Runs to completion on this thread before the shown record is read.
    _startup_worker(launcher, api, window);
    // What the start-up worker shows is all that is asked here; the folder goes with the test.
    index_ = launcher.layout.HERE / "index.html";
    return window.shown;
  }

  static Json offering(const std::string& zip, const std::string& sha256) {
    // Offers version 9.0 with the given digest and a route that serves the zip at /update.zip,
    // encoded in base64.
    return Json{{"latest", {{"version", "9.0"}, {"url", "{base}/update.zip"}, {"sha256", sha256}}},
                {"routes", Json::array({Json{{"method", "GET"}, {"path", "/update.zip"},
                                             {"reply", {{"base64", base64_encode(zip)}}}}})}};
  }

  fs::path index_;
  static inline test::FakeService* service_ = nullptr;
};

TEST_F(StartupUpdate, AFailedUpdateEndsOnTheMainPage) {
  test::TempDir zdir("zip");
  test::write_zip(zdir.path() / "u.zip", {{"VelmoraHelper.exe", "new"}});
  const std::string zip = test::read_text(zdir.path() / "u.zip");
  // Dropping the last 30 bytes damages the end of the archive while the digest below still matches
  // it, so only extraction fails.
  const std::string damaged = zip.substr(0, zip.size() - 30);
  struct Case {
    const char* what;
    Json scenario;
    std::string api_base;
    std::size_t statuses;
  };
  // The script count differs by where the update fails; port 9 on the loopback address stands for
  // a service that cannot be reached.
  const Case cases[] = {
      {"no network", Json::object(), "https://127.0.0.1:9", 1},
      {"a damaged archive", offering(damaged, platform::sha256_hex(damaged)), "", 3},
      {"a digest mismatch", offering(zip, platform::sha256_hex("something else")), "", 2},
  };
  for (const auto& c : cases) {
    const Shown w = start(c.scenario, LayoutKind::Packaged, c.api_base);
    EXPECT_EQ(w.scripts.size(), c.statuses) << c.what;
    if (!w.scripts.empty()) {
      EXPECT_EQ(w.scripts[0], splash_stage_script("Проверяем обновления…", false)) << c.what;
    }
    // Each case ends with exactly one page loaded: the main index.
    EXPECT_EQ(w.pages, std::vector<fs::path>{index_}) << c.what;
  }
}

TEST_F(StartupUpdate, TheDevelopmentLayoutGoesStraightToTheMainPage) {
  test::TempDir zdir("zip");
  test::write_zip(zdir.path() / "u.zip", {{"VelmoraHelper.exe", "new"}});
  const std::string zip = test::read_text(zdir.path() / "u.zip");
  // The offering sits on its own scenario, so its request log shows whether the development layout
  // contacted the service at all.
  const test::Scenario s = service_->scenario(offering(zip, platform::sha256_hex(zip)));
  const Shown w = start(Json::object(), LayoutKind::Development, s.base());
  EXPECT_TRUE(w.scripts.empty());
  EXPECT_EQ(w.pages, std::vector<fs::path>{index_});
  // Not even the update check reached the offering.
  EXPECT_TRUE(s.requests().empty());
}

}  // namespace
}  // namespace velmora
