// The preparation workflow end to end: session, manifest, downloads on the pool, installation and
// the record the page polls, against the fake service.
#include "delivery/preparation.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "app/bridge.h"
#include "common/base64.h"
#include "common/text.h"
#include "platform/files.h"
#include "platform/hash.h"
#include "runtime/modes.h"
#include "support/fake_service.h"
#include "support/support.h"

namespace velmora::delivery {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::random_bytes;
using test::sha1_hex;
using test::TempDir;

// The session token every test signs in with; the manifest request must carry it in its body, and
// the scenario's auth block checks it.
const std::string kToken = "session-token-7";
// The hardware id that the session store's callback returns; with the check on, the fake service
// expects this value beside the token.
const std::string kHwid = "py-aaaabbbbccccddddeeeeffff00001111222233334444";

// A blob named by the SHA-1 hex digest of its content; this name is the key the fake serves it
// under and the file name in the blob cache, so two blobs with equal content share one name.
struct Blob {
  std::string content;
  std::string name;
  // content is declared before name, so it is set first and sha1_hex hashes the moved-in bytes;
  // swapping the two fields would hash content before it holds them.
  explicit Blob(std::string c) : content(std::move(c)), name(sha1_hex(content)) {}
};

// The files of a mode as the service describes them: path → blob.
struct ModeFiles {
  // Paths in order, each with its blob; several paths may share one blob, as the shared-blob tests
  // use.
  std::vector<std::pair<std::string, Blob>> files;
  // Sent as the manifest's revision; one test empties it to see how a preparation behaves without
  // one.
  std::string revision = "r1";

  // Builds {"files": path→blob name, "sizes": blob name→bytes, "revision"}; a blob listed under
  // several paths writes one size key. With with_sizes false, "sizes" is an empty object, so no
  // size is known ahead of the download.
  Json manifest(bool with_sizes = true) const {
    Json f = Json::object(), s = Json::object();
    for (const auto& [path, blob] : files) {
      f[path] = blob.name;
      if (with_sizes) s[blob.name] = blob.content.size();
    }
    return Json{{"files", f}, {"sizes", s}, {"revision", revision}};
  }
  // Sums each distinct blob once, keyed by name, as a shared blob is downloaded once: a 40000-byte
  // blob under two paths plus a 55555-byte one gives 95555, not 135555.
  std::int64_t distinct_size() const {
    std::map<std::string, std::size_t> sizes;
    for (const auto& [path, blob] : files) sizes[blob.name] = blob.content.size();
    std::int64_t total = 0;
    for (const auto& [n, s] : sizes) total += static_cast<std::int64_t>(s);
    return total;
  }
};

// Three files under one root, mixing backslash and slash separators; seed and seed + 100 give the
// two random blobs different bytes, and the JSON file is fixed text.
ModeFiles fishing_files(unsigned seed = 1) {
  return ModeFiles{{{"Боты_работы\\fishing_bot\\fishing_bot.exe", Blob(random_bytes(150000, seed))},
                    {"Боты_работы\\fishing_bot\\fishing_targets.json", Blob("{\"spots\": []}")},
                    {"Боты_работы/common/runtime.dll", Blob(random_bytes(70000, seed + 100))}}};
}

// One bot of `count` files: its program and the others named `stem` with a number, each blob of
// a size of its own.
struct ManyFiles {
  // The blobs in file order, kept apart so tests can reach blob i directly.
  std::vector<Blob> blobs;
  ModeFiles files;
};
// Blob i has size + i bytes from seed + i, so every blob differs in content and name; file 0 is
// the program bot/bot.exe, the rest stem1 … stem(count-1). For count 12 and size 60000 the sizes
// run 60000 to 60011.
ManyFiles many_files(const std::string& bot, const std::string& stem, int count, std::size_t size, unsigned seed) {
  ManyFiles out;
  for (int i = 0; i < count; ++i) {
    out.blobs.emplace_back(random_bytes(size + static_cast<std::size_t>(i), seed + static_cast<unsigned>(i)));
    out.files.files.emplace_back("Боты_работы/" + bot + "/" + (i == 0 ? bot + ".exe" : stem + std::to_string(i)), out.blobs.back());
  }
  return out;
}

// One fake service serves the whole suite; each test gets its own temp layout, session, transport
// and diag log, and the first serve makes the scenario and the Preparations under test.
class PreparationTest : public ::testing::Test {
 protected:
  // Created once for all tests, before any fixture, because transport_ is built from its config
  // during fixture construction.
  static void SetUpTestSuite() { service_ = new test::FakeService(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  // Every test starts signed in with kToken; tests that need no session clear it themselves.
  void SetUp() override { sign_in(); }

  // A fatal failure here returns from sign_in only, yet still marks the test failed.
  void sign_in() { ASSERT_EQ(session_.write_auth("account", kToken), (Json{{"ok", true}})); }

  // The scenario: manifests by mode, every blob of them served, extra routes first.
  void serve(const std::map<std::string, Json>& manifests, const std::vector<Blob>& blobs,
             const Json& routes = Json::array(), bool check_auth = true) {
    // The scenario content: manifests keyed by mode, blobs keyed by name as base64, extra routes
    // taken before the defaults.
    Json m = Json::object(), b = Json::object();
    for (const auto& [mode, manifest] : manifests) m[mode] = manifest;
    for (const auto& blob : blobs) b[blob.name] = Json{{"base64", base64_encode(blob.content)}};
    Json content{{"manifests", m}, {"blobs", b}, {"routes", routes}};
    // Without the auth block the scenario has no token/hwid pair to hold requests to.
    if (check_auth) content["auth"] = Json{{"session_token", kToken}, {"hwid", kHwid}};
    // Later serves update the one scenario in place, so its base URL and the Preparations aimed at
    // it stay valid and its request log keeps growing across serves, which tests count from a
    // "before" mark.
    if (scenario_) {
      scenario_->update(content);
    } else {
      scenario_ = std::make_unique<test::Scenario>(service_->scenario(content));
      make_preparations(scenario_->base());
    }
  }

  // A blob under two paths is pushed twice; keyed by name in serve, it is served once.
  void serve_mode(const std::string& mode, const ModeFiles& files, const Json& routes = Json::array()) {
    std::vector<Blob> blobs;
    for (const auto& [p, b] : files.files) blobs.push_back(b);
    serve({{mode, files.manifest()}}, blobs, routes);
  }

  // The old instance is destroyed first, so its running work (stopped by destruction, as the
  // closing test shows) is over before a new one uses the same cache and layout. wait_429 of 10 ms
  // and a 10 s timeout keep the tests short.
  void make_preparations(const std::string& base) {
    preps_.reset();
    preps_ = std::make_unique<Preparations>(
        layout_, session_, *transport_, diag_,
        PreparationOptions{.api_base = base,
                           .downloads = DownloaderOptions{.wait_429 = 10ms, .pause = {}, .timeout = 10s}});
  }

  // Polls the record until the preparation ended; the last record seen.
  Json finished(const std::string& mode, std::chrono::milliseconds timeout = 60s) {
    // Polls every 10 ms; on timeout the last record seen is returned, so callers still compare the
    // whole record and see what state it stuck in.
    Json status;
    test::wait_until(
        [&] {
          status = preps_->bot_prepare_status(mode);
          return status["state"] == "ready" || status["state"] == "error";
        },
        timeout, 10ms);
    return status;
  }

  // For a catalogued mode the first answer is always checking; the final record comes from
  // polling.
  Json prepare(const std::string& mode) {
    const Json started = preps_->prepare_bot(mode);
    EXPECT_EQ(started, (Json{{"ok", true}, {"state", "checking"}}));
    return finished(mode);
  }

  // rfind(prefix, 0) == 0 tests that the path starts with prefix; every request the scenario
  // logged since it was made is scanned.
  std::vector<Json> requests_to(const std::string& prefix) const {
    std::vector<Json> out;
    for (auto& r : scenario_->requests())
      if (r["path"].get<std::string>().rfind(prefix, 0) == 0) out.push_back(r);
    return out;
  }
  std::size_t blob_requests() const { return requests_to("/api/v1/releases/blob/").size(); }
  std::size_t manifest_requests() const { return requests_to("/api/v1/releases/manifest").size(); }

  // Takes a UTF-8 relative path, converted for the platform, under the app folder.
  fs::path app(const std::string& rel) const { return layout_.APP_DIR / path_from_utf8(rel); }
  // Splits the diag log on CRLF; a trailing piece with no CRLF is not counted, so only finished
  // lines are returned.
  std::vector<std::string> netdiag_lines() const {
    std::vector<std::string> lines;
    const std::string text = test::read_text(layout_.LOG_DIR / "netdiag.log");
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find("\r\n", start);
      if (end == std::string::npos) break;
      lines.push_back(text.substr(start, end - start));
      start = end + 2;
    }
    return lines;
  }

  // A ready record whose done bytes equal its total.
  static Json ready_record(std::int64_t total, std::int64_t files_total) {
    return Json{{"ok", true},         {"state", "ready"},          {"done_bytes", total},
                {"total_bytes", total}, {"files_total", files_total}, {"error", nullptr}};
  }
  // An error record always reports zero done bytes; the downloads test reads done_bytes on its own
  // because it is not zero there.
  static Json error_record(const std::string& message, std::int64_t total = 0, std::int64_t files_total = 0) {
    return Json{{"ok", true}, {"state", "error"}, {"done_bytes", 0}, {"total_bytes", total},
                {"files_total", files_total}, {"error", message}};
  }

  // Members are built in this order and destroyed in reverse: the layout needs dir_, and preps_,
  // declared last, is gone before the session, transport and diag log it refers to.
  static test::FakeService* service_;
  TempDir dir_{"prep"};
  Layout layout_ = test::make_layout(dir_.path(), LayoutKind::Packaged);
  session::SessionStore session_{layout_, [] { return kHwid; }};
  std::unique_ptr<net::Transport> transport_ = net::make_transport(service_->trusted_config());
  net::DiagLog diag_{layout_.LOG_DIR};
  std::unique_ptr<test::Scenario> scenario_;
  std::unique_ptr<Preparations> preps_;
};

test::FakeService* PreparationTest::service_ = nullptr;

// Before any call the mode is idle; a full run is ready with total bytes equal to the distinct
// blob sizes and three files.
TEST_F(PreparationTest, AFullPreparationDownloadsLinksAndRecords) {
  const ModeFiles files = fishing_files();
  serve_mode("fishing", files);
  EXPECT_EQ(preps_->bot_prepare_status("fishing"), (Json{{"ok", true}, {"state", "idle"}}));
  EXPECT_EQ(prepare("fishing"), ready_record(files.distinct_size(), 3));

  for (const auto& [path, blob] : files.files) {
    std::string rel = path;
#ifndef _WIN32
    std::replace(rel.begin(), rel.end(), '\\', '/');
#endif
    EXPECT_TRUE(test::read_text(app(rel)) == blob.content) << path;
    // Each blob also stays in the cache under its name after installation.
    EXPECT_TRUE(fs::exists(layout_.BLOB_CACHE_DIR / blob.name)) << path;
  }
  // The installed file lists the mode's revision and its blob names in sorted order.
  std::vector<std::string> hashes;
  for (const auto& [p, b] : files.files) hashes.push_back(b.name);
  std::sort(hashes.begin(), hashes.end());
  EXPECT_EQ(test::read_text(layout_.INSTALLED_FILE), dump_json(Json{{"fishing", {{"revision", "r1"}, {"hashes", hashes}}}}));
  EXPECT_EQ(preps_->bot_ready("fishing"), (Json{{"ok", true}, {"ready", true}}));

  const auto manifests = requests_to("/api/v1/releases/manifest");
  ASSERT_EQ(manifests.size(), 1u);
  EXPECT_EQ(manifests[0]["method"], "POST");
  // The manifest is asked for once, by POST, with the token, hwid and mode as product.
  EXPECT_EQ(manifests[0]["body"],
            dump_json(Json{{"session_token", kToken}, {"hwid", kHwid}, {"product", "fishing"}}));
  // Three distinct blobs, three downloads; a success writes nothing to the diag log.
  EXPECT_EQ(blob_requests(), 3u);
  EXPECT_TRUE(netdiag_lines().empty());
}

TEST_F(PreparationTest, AModeThatIsNotInTheCatalogueIsRefusedWithoutARecord) {
  serve({}, {});
  // A string not in the catalogue, a number, null and a reserved-looking name are all refused at
  // the call, no record is kept and no request is made.
  for (const Json& mode : {Json("nope"), Json(5), Json(nullptr), Json("__calibrate__")}) {
    EXPECT_EQ(preps_->prepare_bot(mode), (Json{{"ok", false}, {"error", "неизвестный режим: " + text_form(mode)}}));
    EXPECT_EQ(preps_->bot_prepare_status(mode), (Json{{"ok", true}, {"state", "idle"}}));
    EXPECT_EQ(preps_->bot_ready(mode), (Json{{"ok", true}, {"ready", false}}));
  }
  EXPECT_TRUE(scenario_->requests().empty());
}

TEST_F(PreparationTest, TwoQuickCallsStartOnePreparation) {
  const ModeFiles files = fishing_files();
  // The manifest reply is held for one second, so the second call arrives while the first is still
  // checking; it answers the same, and only one manifest request goes out.
  serve_mode("fishing", files,
             Json::array({Json{{"method", "POST"},
                               {"path", "/api/v1/releases/manifest"},
                               {"reply", {{"json", files.manifest()}, {"delay", 1.0}}}}}));
  EXPECT_EQ(preps_->prepare_bot("fishing"), (Json{{"ok", true}, {"state", "checking"}}));
  EXPECT_EQ(preps_->prepare_bot("fishing"), (Json{{"ok", true}, {"state", "checking"}}));
  EXPECT_EQ(finished("fishing")["state"], "ready");
  EXPECT_EQ(manifest_requests(), 1u);
}

TEST_F(PreparationTest, WithoutASessionNothingIsAsked) {
  // Signed out, the preparation ends in an error before any request.
  serve_mode("fishing", fishing_files());
  session_.clear_auth();
  EXPECT_EQ(prepare("fishing"), error_record("Сначала войдите в аккаунт"));
  EXPECT_TRUE(scenario_->requests().empty());
}

TEST_F(PreparationTest, AnAnswerOfTheServiceIsFinalEvenForAnInstalledMode) {
  const ModeFiles files = fishing_files();
  // The mode is installed first, so these cases show a service refusal ends in an error even with
  // the files present.
  serve_mode("fishing", files);
  ASSERT_EQ(prepare("fishing")["state"], "ready");
  struct Case {
    const char* label;
    Json routes;
    std::string message;
  };
  const auto manifest_reply = [](const Json& reply) {
    return Json::array({Json{{"method", "POST"}, {"path", "/api/v1/releases/manifest"}, {"reply", reply}}});
  };
  // A 401 passes on the detail text; a 403 with no body gets a message built from the status code.
  const std::vector<Case> cases{
      {"401 with detail", manifest_reply({{"status", 401}, {"json", {{"detail", "Сессия истекла"}}}}), "Сессия истекла"},
      {"403 without body", manifest_reply({{"status", 403}}), "Ошибка сервера (403)"},
  };
  for (const auto& c : cases) {
    serve_mode("fishing", files, c.routes);
    EXPECT_EQ(prepare("fishing"), error_record(c.message)) << c.label;
  }
  // The service's own refusal of a session it does not know.
  session_.write_auth("account", "someone-else");
  // The token written above is not kToken, so the scenario refuses this session.
  serve_mode("fishing", files);
  EXPECT_EQ(prepare("fishing"), error_record("Сессия недействительна"));
  EXPECT_TRUE(netdiag_lines().empty()) << "only a service out of reach is logged";
}

TEST_F(PreparationTest, OutOfReachAnInstalledModeRunsOnItsFilesAndANewOneCannot) {
  const ModeFiles files = fishing_files();
  // Installed here while the service can be reached, for the unreachable case below.
  serve_mode("fishing", files);
  ASSERT_EQ(prepare("fishing")["state"], "ready");

  // Nothing listens at this origin: the connection is refused.
  make_preparations("https://127.0.0.1:9");
  // Installed and unreachable: ready with no bytes and no files linked, and the failure logged as
  // one diag line naming the manifest and the connection kind.
  EXPECT_EQ(prepare("fishing"), ready_record(0, 0));
  const auto lines = netdiag_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("] manifest: connection: "), std::string::npos) << lines[0];

  // A mode never installed has no files to fall back on and ends in the no-connection message.
  const Json never = prepare("rock");
  EXPECT_EQ(never, error_record(no_connection_message("connection")));
  EXPECT_EQ(never["error"],
            "Нет связи с сервером (connection). Загрузчик блокирует антивирус или прокси — см. logs\\netdiag.log");
  EXPECT_EQ(netdiag_lines().size(), 2u);

  // A reply that is not JSON is not an answer either.
  make_preparations(scenario_->base());
  serve_mode("fishing", files,
             Json::array({Json{{"method", "POST"}, {"path", "/api/v1/releases/manifest"},
                               {"reply", {{"text", "<html>portal</html>"}, {"content_type", "text/html"}}}}}));
  EXPECT_EQ(prepare("rock"), error_record(no_connection_message("json")));
  EXPECT_EQ(prepare("fishing"), ready_record(0, 0));
  EXPECT_EQ(netdiag_lines().size(), 4u);
}

TEST_F(PreparationTest, AnUpToDateModeIsReadyAtOnceAndAMissingProgramIsRelinkedFromTheCache) {
  const ModeFiles files = fishing_files();
  // Once installed, the same revision needs no work: ready with zero bytes and zero files.
  serve_mode("fishing", files);
  ASSERT_EQ(prepare("fishing")["state"], "ready");
  // Downloads so far, to show the relink below needs none.
  const std::size_t downloads = blob_requests();
  const fs::path exe = layout_._bot_path("fishing_bot");
  const auto linked_at = fs::last_write_time(app("Боты_работы/common/runtime.dll"));
  // Removing a file other than the program goes unnoticed, so nothing is relinked.
  fs::remove(app("Боты_работы/common/runtime.dll"));  // not the program: the rule does not look

  EXPECT_EQ(prepare("fishing"), ready_record(0, 0));
  EXPECT_FALSE(fs::exists(app("Боты_работы/common/runtime.dll"))) << "nothing was relinked";

  // With the program gone, all three files are linked again from the cache, with no bytes to
  // fetch.
  fs::remove(exe);
  EXPECT_EQ(prepare("fishing"), ready_record(0, 3));
  EXPECT_TRUE(fs::exists(exe));
  EXPECT_TRUE(fs::exists(app("Боты_работы/common/runtime.dll")));
  // The relinked file has the same write time as the first install, so it comes from the same
  // cached file rather than newly written bytes.
  EXPECT_EQ(fs::last_write_time(app("Боты_работы/common/runtime.dll")), linked_at);
  EXPECT_EQ(blob_requests(), downloads) << "everything came from the cache";
}

TEST_F(PreparationTest, AnEmptyRevisionLinksEverythingAgainEachTime) {
  // With an empty revision each preparation relinks all three files and restores the removed one,
  // yet the cache still spares every download.
  ModeFiles files = fishing_files();
  files.revision = "";
  serve_mode("fishing", files);
  ASSERT_EQ(prepare("fishing")["state"], "ready");
  fs::remove(app("Боты_работы/common/runtime.dll"));
  EXPECT_EQ(prepare("fishing"), ready_record(0, 3));
  EXPECT_TRUE(fs::exists(app("Боты_работы/common/runtime.dll")));
  EXPECT_EQ(blob_requests(), 3u);
}

// The shared blob is put in the cache first; only the fresh blob counts toward total bytes (55555)
// and is downloaded, while all three files are linked.
TEST_F(PreparationTest, OnlyMissingBlobsAreCountedAndDownloaded) {
  const Blob shared(random_bytes(40000, 3)), fresh(random_bytes(55555, 4));
  const ModeFiles files{{{"Боты_работы/rock_collector/rock_collector.exe", fresh},
                         {"Боты_работы/rock_collector/a.dat", shared},
                         {"Боты_работы/rock_collector/b.dat", shared}}};
  serve_mode("rock", files);
  fs::create_directories(layout_.BLOB_CACHE_DIR);
  test::write_text(layout_.BLOB_CACHE_DIR / shared.name, shared.content);
  EXPECT_EQ(prepare("rock"), ready_record(55555, 3));
  EXPECT_EQ(blob_requests(), 1u);
  EXPECT_TRUE(test::read_text(app("Боты_работы/rock_collector/b.dat")) == shared.content);
}

// A mode of many files finds its cache by one listing: a complete blob is not asked for, a partial
// file is resumed from its end, and every other blob is asked for whole.
TEST_F(PreparationTest, AModeOfManyFilesAsksOnlyForWhatItsCacheLacksAndResumesItsPartialFile) {
  // 24 blobs of 9000 to 9023 bytes: blob 0 is complete in the cache, blob 1 is a 5000-byte .part,
  // and the rest are absent.
  const ManyFiles many = many_files("lumberjack", "d", 24, 9000, 300);
  const auto& blobs = many.blobs;
  const auto& files = many.files;
  serve({{"lumber", files.manifest()}}, blobs);
  fs::create_directories(layout_.BLOB_CACHE_DIR);
  test::write_text(layout_.BLOB_CACHE_DIR / blobs[0].name, blobs[0].content);
  test::write_text(layout_.BLOB_CACHE_DIR / (blobs[1].name + ".part"), blobs[1].content.substr(0, 5000));
  // Entries of no blob are passed over.
  test::write_text(layout_.BLOB_CACHE_DIR / "notes.txt", "x");
  fs::create_directories(layout_.BLOB_CACHE_DIR / "old");

  // Blob 1 counts whole though 5000 bytes are cached: 23 × 9000 + (1 + … + 23) = 207276.
  std::int64_t total = 0;
  for (int i = 1; i < 24; ++i) total += static_cast<std::int64_t>(blobs[i].content.size());
  EXPECT_EQ(prepare("lumber"), ready_record(total, 24));
  // Maps each asked blob to its Range header, or nullopt when it was asked for whole.
  std::map<std::string, std::optional<std::string>> range_of;
  for (const auto& r : requests_to("/api/v1/releases/blob/")) {
    std::optional<std::string> range;
    for (const auto& h : r["headers"])
      if (h[0] == "Range") range = h[1].get<std::string>();
    range_of[r["path"].get<std::string>().substr(std::string("/api/v1/releases/blob/").size())] = range;
  }
  EXPECT_EQ(range_of.size(), 23u) << "each missing blob asked for once";
  EXPECT_FALSE(range_of.contains(blobs[0].name)) << "the complete blob is taken from the cache";
  for (int i = 1; i < 24; ++i) {
    ASSERT_TRUE(range_of.contains(blobs[i].name)) << i;
    EXPECT_EQ(range_of[blobs[i].name], i == 1 ? std::optional<std::string>("bytes=5000-") : std::nullopt) << i;
  }
  for (const auto& [path, blob] : files.files) EXPECT_TRUE(test::read_text(app(path)) == blob.content) << path;
}

TEST_F(PreparationTest, ABlobMissingFromTheSizesStillCountsItsBytes) {
  // Without sizes the total stays 0 while downloading, yet done_bytes must rise and never fall;
  // the trickle reply keeps the download slow enough to be seen.
  const Blob exe(random_bytes(300000, 5));
  const ModeFiles files{{{"Боты_работы/gym_bot/gym_bot.exe", exe}}};
  serve({{"gym", files.manifest(false)}}, {exe},
        Json::array({Json{{"method", "GET"}, {"path", "/api/v1/releases/blob/" + exe.name},
                          {"reply", {{"blob", exe.name}, {"trickle", Json::array({30000, 0.05})}}}}}));
  ASSERT_EQ(preps_->prepare_bot("gym")["ok"], true);
  std::int64_t most = 0;
  Json status;
  test::wait_until(
      [&] {
        status = preps_->bot_prepare_status("gym");
        if (status["state"] == "downloading") {
          EXPECT_EQ(status["total_bytes"], 0);
          EXPECT_GE(status["done_bytes"].get<std::int64_t>(), most) << "progress never moves back";
          most = status["done_bytes"].get<std::int64_t>();
        }
        return status["state"] == "ready" || status["state"] == "error";
      },
      60s, 5ms);
  EXPECT_GT(most, 0) << "done_bytes went past total_bytes while downloading";
  // The final record is ready with zero done and total bytes and one file.
  EXPECT_EQ(status, ready_record(0, 1));
}

TEST_F(PreparationTest, AFailedDownloadStopsTheQueueLetsTheRunningFinishAndIsResumedNextTime) {
  // Twelve blobs on eight workers: the first fails soon (once all eight have begun), seven are
  // slow, four wait their turn.
  const ManyFiles many = many_files("hunter_bot", "part", 12, 60000, 10);
  // Blob 0 fails with 403 after 0.7 s and its detail becomes the error; blobs 1 to 6 answer after
  // 5 s, blob 7 is cut after 20000 bytes, and blobs 8 to 11 are never asked for.
  const auto& blobs = many.blobs;
  const auto& files = many.files;
  Json routes = Json::array();
  const auto route = [](const Blob& b, const Json& reply) {
    return Json{{"method", "GET"}, {"path", "/api/v1/releases/blob/" + b.name}, {"reply", reply}};
  };
  routes.push_back(route(blobs[0], {{"status", 403}, {"json", {{"detail", "Файл недоступен"}}}, {"delay", 0.7}}));
  for (int i = 1; i < 7; ++i) routes.push_back(route(blobs[i], {{"blob", blobs[i].name}, {"delay", 5.0}}));
  routes.push_back(route(blobs[7], {{"blob", blobs[7].name}, {"delay", 5.0}, {"cut_after", 20000}}));
  serve({{"hunter", files.manifest()}}, blobs, routes);

  const Json failed = prepare("hunter");
  EXPECT_EQ(failed["state"], "error");
  EXPECT_EQ(failed["error"], "Файл недоступен");
  EXPECT_EQ(failed["files_total"], 12);
  EXPECT_EQ(blob_requests(), 8u) << "the four queued downloads never started";
  for (int i = 1; i < 7; ++i) EXPECT_TRUE(fs::exists(layout_.BLOB_CACHE_DIR / blobs[i].name)) << "running one " << i;
  std::error_code ec;
  // The cut download leaves exactly its 20000 bytes in a .part file.
  EXPECT_EQ(fs::file_size(layout_.BLOB_CACHE_DIR / (blobs[7].name + ".part"), ec), 20000u);
  // Blobs 1 to 6 hold 60001 to 60006 bytes, 6 × 60000 + 21, plus 20000 from the cut one.
  EXPECT_EQ(failed["done_bytes"].get<std::int64_t>(), 6 * 60000 + (1 + 2 + 3 + 4 + 5 + 6) + 20000)
      << "the running downloads still counted";
  // After the failure nothing is installed, not even the program.
  EXPECT_FALSE(fs::exists(layout_._bot_path("hunter_bot")));
  EXPECT_EQ(preps_->bot_ready("hunter")["ready"], false);

  // Served again without the routes, so every blob now answers at once.
  serve({{"hunter", files.manifest()}}, blobs);
  const std::size_t before = blob_requests();
  EXPECT_EQ(prepare("hunter")["state"], "ready");
  const auto requests = requests_to("/api/v1/releases/blob/");
  std::set<std::string> asked;
  for (std::size_t i = before; i < requests.size(); ++i) {
    const std::string name = requests[i]["path"].get<std::string>().substr(std::string("/api/v1/releases/blob/").size());
    asked.insert(name);
    if (name == blobs[7].name) {
      bool resumed = false;
      for (const auto& h : requests[i]["headers"]) resumed |= h[0] == "Range" && h[1] == "bytes=20000-";
      EXPECT_TRUE(resumed) << "the cut download resumes";
    }
  }
  // The second run asks for the failed blob, resumes the cut one from byte 20000, takes the four
  // never started and takes blobs 1 to 6 from the cache.
  EXPECT_EQ(asked, (std::set<std::string>{blobs[0].name, blobs[7].name, blobs[8].name, blobs[9].name, blobs[10].name,
                                          blobs[11].name}));
  for (const auto& [path, blob] : files.files) EXPECT_TRUE(test::read_text(app(path)) == blob.content) << path;
}

TEST_F(PreparationTest, ManifestsOfTheWrongShapeEndInAClearState) {
  const Blob exe(random_bytes(1000, 20));
  const std::string exe_path = "Боты_работы\\lumberjack\\lumberjack.exe";
  struct Case {
    const char* label;
    Json manifest;
    std::string state;
    std::string error;  // for "error"
  };
  // 5000 characters after the root, a path of absurd length.
  const std::string long_path = "Боты_работы/" + std::string(5000, 'x');
  const std::vector<Case> cases{
      {"not an object", Json::array({1, 2}), "error", std::string(BAD_MANIFEST_MESSAGE)},
      {"files is a list", Json{{"files", Json::array({exe_path})}}, "error", std::string(BAD_MANIFEST_MESSAGE)},
      {"files missing", Json{{"revision", "r"}}, "error", std::string(NO_FILES_MESSAGE)},
      {"files empty", Json{{"files", Json::object()}, {"revision", "r"}}, "error", std::string(NO_FILES_MESSAGE)},
      {"a blob name that is a number", Json{{"files", {{exe_path, 42}}}}, "error", std::string(BAD_MANIFEST_MESSAGE)},
      {"a blob name that is no name", Json{{"files", {{exe_path, "../../../etc/passwd"}}}}, "error",
       std::string(BAD_NAME_MESSAGE)},
      {"a negative size", Json{{"files", {{exe_path, exe.name}}}, {"sizes", {{exe.name, -5}}}}, "error",
       std::string(BAD_MANIFEST_MESSAGE)},
      {"a size in words", Json{{"files", {{exe_path, exe.name}}}, {"sizes", {{exe.name, "много"}}}}, "error",
       std::string(BAD_MANIFEST_MESSAGE)},
      {"sizes is a list", Json{{"files", {{exe_path, exe.name}}}, {"sizes", Json::array({1})}}, "error",
       std::string(BAD_MANIFEST_MESSAGE)},
      {"a size as decimal text", Json{{"files", {{exe_path, exe.name}}}, {"sizes", {{exe.name, "1000"}}}}, "ready", ""},
      {"an empty and an absurd path beside the program",
       Json{{"files", {{"", exe.name}, {long_path, exe.name}, {"..\\..\\evil.txt", exe.name}, {exe_path, exe.name}}}},
       "ready", ""},
  };
  // Each case starts with no cache, so whatever is in it afterward came from that case.
  for (const auto& c : cases) {
    std::error_code ec;
    // The error code lets a missing folder pass without an exception.
    fs::remove_all(layout_.BLOB_CACHE_DIR, ec);
    serve({{"lumber", c.manifest}}, {exe});
    const Json status = prepare("lumber");
    EXPECT_EQ(status["state"], c.state) << c.label;
    if (c.state == "error") {
      EXPECT_EQ(status["error"], c.error) << c.label;
    }
    // When the cache was never made, the iterator with an error code yields nothing; otherwise
    // only the verified blob may remain.
    for (const auto& entry : fs::directory_iterator(layout_.BLOB_CACHE_DIR, ec))
      EXPECT_EQ(path_to_utf8(entry.path().filename()), exe.name) << c.label << ": nothing but the verified blob";
  }
  // The valid program path in the last case was installed, while the empty, long and climbing
  // paths beside it were passed over and nothing was written above the temp folder.
  EXPECT_TRUE(fs::exists(layout_._bot_path("lumberjack")));
  EXPECT_FALSE(fs::exists(dir_.path() / "evil.txt"));
  EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "evil.txt"));
}

TEST_F(PreparationTest, ACacheFolderThatIsAFileFailsThePreparation) {
  serve_mode("fishing", fishing_files());
  fs::create_directories(layout_.APP_DIR);
  // A regular file sits where the cache folder belongs: the preparation ends in a non-empty error
  // before any download.
  test::write_text(layout_.BLOB_CACHE_DIR, "in the way");
  const Json status = prepare("fishing");
  EXPECT_EQ(status["state"], "error");
  EXPECT_FALSE(status["error"].get<std::string>().empty());
  EXPECT_EQ(blob_requests(), 0u);
}

TEST_F(PreparationTest, TwoModesSharingABlobAtOnceAskForItOnce) {
  const Blob shared(random_bytes(200000, 30));
  const ModeFiles rock{{{"Боты_работы/rock_collector/rock_collector.exe", Blob(random_bytes(1000, 31))},
                        {"Боты_работы/shared/engine.dll", shared}}};
  const ModeFiles farm{{{"Боты_работы/farm_bot/farm_bot.exe", Blob(random_bytes(1000, 32))},
                        {"Боты_работы/shared/engine.dll", shared}}};
  std::vector<Blob> blobs{shared, rock.files[0].second, farm.files[0].second};
  // The shared blob answers after 0.5 s, so both modes need it at the same time; it is still asked
  // for once, and both modes end up in the installed map.
  serve({{"rock", rock.manifest()}, {"farm", farm.manifest()}}, blobs,
        Json::array({Json{{"method", "GET"}, {"path", "/api/v1/releases/blob/" + shared.name},
                          {"reply", {{"blob", shared.name}, {"delay", 0.5}}}}}));
  ASSERT_EQ(preps_->prepare_bot("rock")["ok"], true);
  ASSERT_EQ(preps_->prepare_bot("farm")["ok"], true);
  EXPECT_EQ(finished("rock")["state"], "ready");
  EXPECT_EQ(finished("farm")["state"], "ready");
  std::size_t shared_requests = 0;
  // Counts each request for the shared blob; is_object is true for each logged request.
  for (const auto& r : requests_to("/api/v1/releases/blob/" + shared.name)) shared_requests += r.is_object();
  EXPECT_EQ(shared_requests, 1u);
  const Json map = preps_->installation()._installed_map();
  EXPECT_TRUE(map.contains("rock") && map.contains("farm"));
}

TEST_F(PreparationTest, ClosingDuringADownloadStopsItAndKeepsTheBytes) {
  const Blob exe(random_bytes(600000, 40));
  const ModeFiles files{{{"Боты_работы/clicker_bot/clicker_bot.exe", exe}}};
  // The trickle reply keeps the 600000-byte download running long enough to close in the middle.
  serve({{"clicker", files.manifest()}}, {exe},
        Json::array({Json{{"method", "GET"}, {"path", "/api/v1/releases/blob/" + exe.name},
                          {"reply", {{"blob", exe.name}, {"trickle", Json::array({20000, 0.2})}}}}}));
  ASSERT_EQ(preps_->prepare_bot("clicker")["ok"], true);
  ASSERT_TRUE(test::wait_until([&] { return preps_->bot_prepare_status("clicker")["done_bytes"] > 0; }, 30s));
  const auto start = std::chrono::steady_clock::now();
  // Destroying the Preparations must stop the download within 5 s and leave the bytes received as
  // a .part holding a prefix of the blob.
  preps_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  const fs::path part = layout_.BLOB_CACHE_DIR / (exe.name + ".part");
  ASSERT_TRUE(fs::exists(part));
  EXPECT_TRUE(test::read_text(part) == exe.content.substr(0, fs::file_size(part)));
}

TEST_F(PreparationTest, InTheDevelopmentLayoutOnlyTheScriptCounts) {
  // In the development layout only the script at the bot path is checked; the base points nowhere,
  // so no request could succeed.
  const Layout dev = test::make_layout(dir_.path() / "dev", LayoutKind::Development);
  PreparationOptions options;
  options.api_base = "https://127.0.0.1:9";
  Preparations preps(dev, session_, *transport_, diag_, options);
  // With no script the call is refused and no record is kept.
  EXPECT_EQ(preps.prepare_bot("farm"), (Json{{"ok", false}, {"error", "скрипт не найден: farm_bot"}}));
  EXPECT_EQ(preps.bot_prepare_status("farm"), (Json{{"ok", true}, {"state", "idle"}}));
  fs::create_directories(dev.BOTS_DIR);
  test::write_text(dev._bot_path("farm_bot"), "print('farm')");
  // With the script present the answer is ready at once, with no checking state.
  EXPECT_EQ(preps.prepare_bot("farm"), (Json{{"ok", true}, {"state", "ready"}}));
  EXPECT_EQ(preps.bot_prepare_status("farm"), (Json{{"ok", true}, {"state", "ready"}}));
  EXPECT_EQ(preps.bot_ready("farm"), (Json{{"ok", true}, {"ready", true}}));
  // The state follows the script's presence at each call: removing it gives idle again.
  fs::remove(dev._bot_path("farm_bot"));
  EXPECT_EQ(preps.bot_prepare_status("farm"), (Json{{"ok", true}, {"state", "idle"}})) << "no record was kept";
  EXPECT_EQ(preps.prepare_bot("nope"), (Json{{"ok", false}, {"error", "неизвестный режим: nope"}}));
}

TEST(PreparationBridge, TheOperationsStandAfterTheSessionOnesAndTakeTheirMode) {
  // The four preparation operations must follow clear_auth in this exact order.
  const auto names = bridge_operations();
  const auto at = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_EQ(at("bot_ready"), at("clear_auth") + 1);
  EXPECT_EQ(at("prepare_bot"), at("bot_ready") + 1);
  EXPECT_EQ(at("bot_prepare_status"), at("prepare_bot") + 1);
  EXPECT_EQ(at("launch_bot"), at("bot_prepare_status") + 1);

  TempDir dir("prep-bridge");
  ApiConfig config;
  config.api_base = "https://127.0.0.1:9";
  Api api(test::make_layout(dir.path(), LayoutKind::Packaged), config);
  struct Call {
    const char* op;
    Json args;
    Json expected;
  };
  // Missing arguments reach the operation as null; an extra argument is refused in the result
  // while the bridge call itself succeeds.
  const Call calls[] = {
      {"prepare_bot", Json::array(), Json{{"ok", false}, {"error", "неизвестный режим: null"}}},
      {"bot_ready", Json::array({"rock"}), Json{{"ok", true}, {"ready", false}}},
      {"bot_prepare_status", Json::array({"rock"}), Json{{"ok", true}, {"state", "idle"}}},
      {"bot_prepare_status", Json::array({"rock", 1}), Json{{"ok", false}, {"error", "лишние аргументы: bot_prepare_status принимает не больше 1"}}},
  };
  for (const auto& c : calls) {
    const BridgeReply reply = dispatch(api, c.op, c.args);
    ASSERT_TRUE(reply.ok) << c.op;
    EXPECT_EQ(reply.result, c.expected) << c.op;
  }
  // Unlike the calls above, this one fails at the bridge itself.
  EXPECT_FALSE(dispatch(api, "_gc_cache", Json::array()).ok);
  // Signed out, a preparation ends in its message; the thread ends with the Api.
  EXPECT_EQ(dispatch(api, "prepare_bot", Json::array({"rock"})).result, (Json{{"ok", true}, {"state", "checking"}}));
  // Signed out, the preparation started above ends in an error within 20 s.
  EXPECT_TRUE(test::wait_until([&] { return dispatch(api, "bot_prepare_status", Json::array({"rock"})).result["state"] == "error"; }, 20s));
  EXPECT_EQ(dispatch(api, "bot_prepare_status", Json::array({"rock"})).result["error"], "Сначала войдите в аккаунт");
}

}  // namespace
}  // namespace velmora::delivery
