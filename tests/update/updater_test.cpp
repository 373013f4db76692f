/*
 * Drives Updater::_check_and_apply_update against a scenario on a shared FakeService. Every effect
 * is recorded through the hooks of UpdaterSetup: splash statuses, the process it would start,
 * calls to end the process, the requests the service saw, netdiag.log lines and the contents of
 * the install and temporary folders. Each call to run builds a fresh layout, an install folder
 * holding "the old launcher" and an empty temporary root, so cases in one test cannot see each
 * other. The outcomes fall into three groups. A silent stop shows only the checking status. A
 * failure leaves exactly one "update: <kind>:" diagnostics line. A successful apply stages the
 * files and writes a 25-line script, then hands cmd.exe to start_script while the installed
 * launcher stays untouched.
 */
#include "update/updater.h"

#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/text.h"
#include "delivery/installation.h"
#include "platform/hash.h"
#include "support/fake_service.h"
#include "support/outside_json.h"
#include "support/support.h"
#include "zip_maker.h"

namespace velmora::update {
namespace {

namespace fs = std::filesystem;
using test::Origin;
using test::ZipEntry;

// One splash call: its text and whether a progress bar was asked for. The defaulted equality lets
// whole status sequences be compared, and PrintTo lets gtest print them readably.
struct Status {
  std::string text;
  bool bar;
  bool operator==(const Status&) const = default;
  friend void PrintTo(const Status& s, std::ostream* os) { *os << '"' << s.text << "\" bar=" << s.bar; }
};

// What one run of the updater did, as far as anyone outside it can see.
struct Outcome {
  std::vector<Status> statuses;
  // Every ProcessOptions handed to start_script; the tests record it instead of launching
  // anything.
  std::vector<platform::ProcessOptions> started;
  // Counts calls to end_process; a successful apply expects exactly one and every other outcome
  // none.
  int ended = 0;
  // The requests the service recorded for this scenario, read after the run has returned.
  std::vector<Json> requests;
  // The netdiag.log lines after the run, split on CR LF; each logged failure is one entry.
  std::vector<std::string> diag_lines;
  std::vector<fs::path> temp_entries;  // what the user's temporary folder holds afterwards
  std::string installed;               // the install folder's VelmoraHelper.exe afterwards
  std::vector<fs::path> install_entries;
  Layout layout;
  std::shared_ptr<test::TempDir> dir;  // everything above lives in it as long as the outcome
  // True as soon as any recorded request has path "/update.zip"; a request without a "path" counts
  // as the empty path.
  bool downloaded() const {
    for (const auto& r : requests)
      if (r.value("path", "") == "/update.zip") return true;
    return false;
  }
};

// Lists the direct entries of a folder. It uses the error_code form of the iterator and stops on
// the first error, so a missing folder gives an empty list instead of an exception.
std::vector<fs::path> entries_of(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); ++it) out.push_back(it->path());
  return out;
}

// Splits on CR LF only, the line end used by both netdiag.log and the script. A final CR LF adds
// no empty line, since start then equals the size: "a\r\nb\r\n" gives {"a", "b"}. A bare LF stays
// inside its line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return out;
}

// Upper-cases only the bytes a to z, enough for a hex digest; every other byte is left as it is.
std::string ascii_upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// Writes the archive to a temporary file and returns its bytes; the folder is removed when dir
// goes out of scope, after the read.
std::string zip_bytes(const std::vector<ZipEntry>& entries) {
  test::TempDir dir("zip");
  test::write_zip(dir.path() / "a.zip", entries);
  return test::read_text(dir.path() / "a.zip");
}

// The smallest archive the updater accepts: just the executable at the archive root.
const std::vector<ZipEntry> kGoodArchive = {{"VelmoraHelper.exe", "the new launcher"}};

class UpdaterTest : public ::testing::Test {
 protected:
  // One service serves the whole suite; each run asks it for a new scenario, so no route or
  // request log carries over between cases.
  static void SetUpTestSuite() { service_ = new test::FakeService(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  static test::FakeService& service() { return *service_; }

  // A scenario that serves `latest` and, when given, the archive at {base}/update.zip.
  static Json release(const Json& latest, const std::optional<std::string>& archive = std::nullopt) {
    Json s = {{"latest", latest}};
    // The archive route is added only when bytes are given. Without it the document's URL leads
    // nowhere, which the "no archive behind the url" case expects to be logged as a status
    // failure.
    if (archive)
      s["routes"] = Json::array({Json{{"method", "GET"}, {"path", "/update.zip"}, {"reply", {{"base64", base64_encode(*archive)}}}}});
    return s;
  }
  static Json newer(const std::string& archive, const std::string& version = "1.5.14.0") {
    return release({{"version", version}, {"url", "{base}/update.zip"}, {"sha256", platform::sha256_hex(archive)}}, archive);
  }

  Outcome run(const Json& scenario_content, LayoutKind kind = LayoutKind::Packaged, const std::string& api_base = {}) {
    return run(service().scenario(scenario_content), kind, api_base);
  }
  Outcome run(const test::Scenario& s, LayoutKind kind = LayoutKind::Packaged, std::string api_base = {}) {
    // An empty api_base means the scenario's own base; the "no service at all" case passes its own
    // address.
    if (api_base.empty()) api_base = s.base();
    Outcome r;
    r.dir = std::make_shared<test::TempDir>("updater");
    r.layout = test::make_layout(r.dir->path(), kind);
    const fs::path install = *r.dir / "install";
    const fs::path temp = *r.dir / "temp";
    fs::create_directories(install);
    fs::create_directories(temp);
    // The install folder starts with exactly this one file, so expect_left_nothing can check both
    // its content and that nothing was added beside it.
    test::write_text(install / "VelmoraHelper.exe", "the old launcher");

    auto transport = net::make_transport(service().trusted_config());
    net::DiagLog diag(r.layout.LOG_DIR);
    UpdaterSetup setup;
    setup.layout = r.layout;
    setup.api_base = api_base;
    setup.transport = transport.get();
    setup.diag = &diag;
    // Records each splash stage and ignores the window, which is nullptr below; the text must be a
    // JSON string or get<std::string> throws.
    setup.splash_stage = [&r](Window*, const Json& text, bool bar) { r.statuses.push_back({text.get<std::string>(), bar}); };
    // Confines archive member names to a base folder with the installation's own
    // delivery::_safe_target; the refused-archive cases depend on this rule.
    setup.confine = [](const fs::path& base, const std::string& rel) { return delivery::_safe_target(base, rel); };
    setup.install_dir = install;
    setup.temp_root = temp;
    // Only recording, so a successful run leaves the staged files and the script in the temporary
    // folder for the checks below.
    setup.start_script = [&r](const platform::ProcessOptions& o) { r.started.push_back(o); };
    setup.end_process = [&r] { ++r.ended; };
    // The lambdas capture r by reference. The Updater is a temporary destroyed at the end of this
    // statement, before r is filled further and returned.
    Updater(std::move(setup))._check_and_apply_update(nullptr);

    // Everything from here on is read after the updater has returned, so each field shows the
    // final state.
    r.requests = s.requests();
    r.diag_lines = lines_of(test::read_text(r.layout.LOG_DIR / "netdiag.log"));
    r.temp_entries = entries_of(temp);
    r.installed = test::read_text(install / "VelmoraHelper.exe");
    r.install_entries = entries_of(install);
    return r;
  }

  // The updater gave up without a trace: start-up goes on, nothing outside the temporary folder
  // was written and the temporary folder is gone again.
  static void expect_left_nothing(const Outcome& r, const std::string& what) {
    EXPECT_TRUE(r.started.empty()) << what;
    EXPECT_EQ(r.ended, 0) << what;
    EXPECT_TRUE(r.temp_entries.empty()) << what;
    EXPECT_EQ(r.installed, "the old launcher") << what;
    // Still exactly one entry, VelmoraHelper.exe: nothing was extracted or written beside it.
    EXPECT_EQ(r.install_entries.size(), 1u) << what;
  }

  // Another scheme on the service's own host: https where the tests trust http, and back.
  static std::string other_scheme(const test::Scenario& s) {
    // If the trusted base equals the http origin, the tests trust http and the other scheme is the
    // untrusted one; otherwise it is http.
    return s.base(Origin::Http) == s.base() ? s.base(Origin::Untrusted) : s.base(Origin::Http);
  }

 private:
  static inline test::FakeService* service_ = nullptr;
};

// A release document of bad shape is a document that is not JSON: one line in the log, nothing else.
TEST(UpdaterDocumentShape, ADeepOrOversizedDocumentIsNotJson) {
  // The cases sit at and beyond the manifest limits in json_limits. Accepted documents parse but
  // name no release and must leave no log line; rejected ones must leave exactly one "update:
  // json:" line.
  for (const auto& c : test::outside_json_cases(json_limits::kUpdateManifest)) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("upd-shape");
    const Layout layout = test::make_layout(dir.path(), LayoutKind::Packaged);
    fs::create_directories(dir / "install");
    fs::create_directories(dir / "temp");
    // No service: the transport answers every request with the case's text.
    test::CannedTransport transport(c.text);
    net::DiagLog diag(layout.LOG_DIR);
    int started = 0;
    UpdaterSetup setup;
    setup.layout = layout;
    setup.api_base = "https://127.0.0.1";
    setup.transport = &transport;
    setup.diag = &diag;
    setup.confine = [](const fs::path& base, const std::string& rel) { return delivery::_safe_target(base, rel); };
    setup.install_dir = dir / "install";
    setup.temp_root = dir / "temp";
    setup.start_script = [&](const platform::ProcessOptions&) { ++started; };
    // end_process does nothing and splash_stage is left unset; the run must still finish and start
    // nothing.
    setup.end_process = [] {};
    Updater(std::move(setup))._check_and_apply_update(nullptr);
    const auto lines = lines_of(test::read_text(layout.LOG_DIR / "netdiag.log"));
    EXPECT_EQ(started, 0);
    EXPECT_TRUE(entries_of(dir / "temp").empty());
    if (c.accepted) {
      EXPECT_TRUE(lines.empty()) << "a document that names no release is no failure";
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("] update: json: "), std::string::npos) << lines[0];
    }
  }
}

// Expected splash texts: the checking stage shows no bar, while downloading and installing do.
const Status kChecking{"Проверяем обновления…", false};
const Status kInstalling{"Устанавливаем обновление…", true};
Status downloading(const std::string& version) { return {"Загружаем обновление " + version + "…", true}; }

TEST_F(UpdaterTest, StopsSilentlyBeforeTheDownloadWhenTheDocumentNamesNoNewerRelease) {
  const std::string archive = zip_bytes(kGoodArchive);
  const std::string sha = platform::sha256_hex(archive);
  // Builds a latest object and leaves out each field given as a discarded Json, so "absent" can be
  // told apart from null or an empty string.
  const auto doc = [&](Json version, Json url, Json sha256) {
    Json latest = Json::object();
    if (!version.is_discarded()) latest["version"] = version;
    if (!url.is_discarded()) latest["url"] = url;
    if (!sha256.is_discarded()) latest["sha256"] = sha256;
    return latest;
  };
  const Json absent = Json(Json::value_t::discarded);
  const Json url = "{base}/update.zip";
  struct Case {
    const char* what;
    Json latest;
  };
  // Each case must end after the checking status with no download, no log line and nothing left
  // behind. A release that is not newer or cannot be used is not treated as an error. The
  // "{base}.example.com" URL starts with the origin's text but names another host.
  const Case cases[] = {
      {"the same version", doc("1.5.14", url, sha)},
      {"an older version", doc("1.5.13", url, sha)},
      {"a shorter version", doc("1.5", url, sha)},
      {"a version with letters", doc("1.5.x", url, sha)},
      {"a version with a prefix", doc("v1.6", url, sha)},
      {"a version with a suffix", doc("1.6-beta", url, sha)},
      {"a version that is a number", doc(1.5, url, sha)},
      {"a version that is a list", doc(Json::array({1, 6}), url, sha)},
      {"no version", doc(absent, url, sha)},
      {"a null version", doc(nullptr, url, sha)},
      {"an empty version", doc("", url, sha)},
      {"no url", doc("1.6", absent, sha)},
      {"an empty url", doc("1.6", "", sha)},
      {"a url on another host", doc("1.6", "https://downloads.example.com/update.zip", sha)},
      {"a url that only looks like the origin", doc("1.6", "{base}.example.com/update.zip", sha)},
      {"no sha256", doc("1.6", url, absent)},
      {"a blank sha256", doc("1.6", url, " \t ")},
  };
  for (const auto& c : cases) {
    const Outcome r = run(release(c.latest, archive));
    EXPECT_EQ(r.statuses, std::vector<Status>{kChecking}) << c.what;
    EXPECT_FALSE(r.downloaded()) << c.what;
    EXPECT_TRUE(r.diag_lines.empty()) << c.what;
    expect_left_nothing(r, c.what);
  }
}

TEST_F(UpdaterTest, RefusesAUrlOnTheServiceHostUnderAnotherScheme) {
  const std::string archive = zip_bytes(kGoodArchive);
  // The document points at the same scenario on the same host, under the other scheme.
  const test::Scenario s = service().scenario(Json::object());
  // The document is set after the scenario exists, because its URL needs that scenario's own base
  // under the other scheme.
  s.update(release({{"version", "1.6"}, {"url", other_scheme(s) + "/update.zip"}, {"sha256", platform::sha256_hex(archive)}},
                   archive));
  const Outcome r = run(s);
  EXPECT_EQ(r.statuses, std::vector<Status>{kChecking});
  EXPECT_FALSE(r.downloaded());
  EXPECT_TRUE(r.diag_lines.empty());
  expect_left_nothing(r, "other scheme");
}

// These archives are downloaded, so downloaded() holds, but each is refused silently: no log line,
// no temporary folder, no start.
TEST_F(UpdaterTest, RefusedArchivesInstallNothingAndLeaveNoTemporaryFolder) {
  struct Case {
    const char* what;
    Json scenario;
  };
  const auto with = [](std::vector<ZipEntry> entries) { return newer(zip_bytes(entries)); };
  const std::string good = zip_bytes(kGoodArchive);
  const Case cases[] = {
      {"a member ../x", with({{"VelmoraHelper.exe", "new"}, {"../x", "evil"}})},
      {"a member ..\\x", with({{"..\\x", "evil"}, {"VelmoraHelper.exe", "new"}})},
      {"an absolute member", with({{"VelmoraHelper.exe", "new"}, {"/tmp/x", "evil"}})},
      {"a member with a drive", with({{"VelmoraHelper.exe", "new"}, {"C:\\x", "evil"}})},
      {"the executable only in a sub-folder", with({{"bin/", ""}, {"bin/VelmoraHelper.exe", "new"}})},
      {"no executable at all", with({{"readme.txt", "hi"}})},
      {"a digest that does not match",
       release({{"version", "1.6"}, {"url", "{base}/update.zip"}, {"sha256", std::string(64, '0')}}, good)},
  };
  for (const auto& c : cases) {
    const Outcome r = run(c.scenario);
    EXPECT_TRUE(r.downloaded()) << c.what;
    EXPECT_TRUE(r.diag_lines.empty()) << c.what << ": " << (r.diag_lines.empty() ? "" : r.diag_lines[0]);
    expect_left_nothing(r, c.what);
  }
}

TEST_F(UpdaterTest, ErrorsLeaveOneDiagnosticsLineAndStartUpGoesOn) {
  const std::string good = zip_bytes(kGoodArchive);
  // The first half of a valid archive, cut in the middle of its bytes.
  const std::string truncated = good.substr(0, good.size() / 2);
  std::vector<ZipEntry> many;
  // 3000 empty members before the executable; the test expects this count to be refused as an
  // archive error.
  for (int i = 0; i < 3000; ++i) many.push_back({"m" + std::to_string(i), ""});
  many.push_back({"VelmoraHelper.exe", "x"});
  const auto latest_reply = [](const Json& reply) {
    return Json{{"routes", Json::array({Json{{"method", "GET"}, {"path", "/releases/latest.json"}, {"reply", reply}}})}};
  };
  struct Case {
    const char* what;
    Json scenario;
    const char* kind;
    std::string api_base;
  };
  const Case cases[] = {
      {"the service answers 500", latest_reply({{"status", 500}, {"json", {{"detail", "down"}}}}), "status", ""},
      {"a document that is not JSON", latest_reply({{"text", "<html>maintenance</html>"}}), "json", ""},
      {"a document that is a list", latest_reply({{"json", Json::array({"1.6"})}}), "json", ""},
      {"a document that is text", latest_reply({{"json", "1.6"}}), "json", ""},
      {"a sha256 that is a number",
       release({{"version", "1.6"}, {"url", "{base}/update.zip"}, {"sha256", 12345}}, good), "manifest", ""},
      {"no archive behind the url",
       release({{"version", "1.6"}, {"url", "{base}/update.zip"}, {"sha256", platform::sha256_hex(good)}}), "status", ""},
      {"a truncated archive", newer(truncated), "archive", ""},
      {"an empty archive file", newer(""), "archive", ""},
      {"thousands of members", newer(zip_bytes(many)), "archive", ""},
      {"a member of gigabytes", newer(zip_bytes({{"VelmoraHelper.exe", "tiny", std::uint64_t{3} << 30}})), "archive", ""},
      {"no service at all", Json::object(), "connection", "https://127.0.0.1:9"},
  };
  for (const auto& c : cases) {
    const Outcome r = run(c.scenario, LayoutKind::Packaged, c.api_base);
    // ASSERT rather than EXPECT, so that diag_lines[0] below is never read from an empty vector.
    ASSERT_EQ(r.diag_lines.size(), 1u) << c.what;
    EXPECT_NE(r.diag_lines[0].find("] update: " + std::string(c.kind) + ": "), std::string::npos)
        << c.what << ": " << r.diag_lines[0];
    // Even on failure at least the checking status was shown before the error.
    EXPECT_FALSE(r.statuses.empty()) << c.what;
    expect_left_nothing(r, c.what);
  }
}

TEST_F(UpdaterTest, AManifestThatTakesLongerThanFourSecondsTimesOut) {
  // The reply is delayed seven seconds, past the four-second limit the test name gives, and must
  // be logged as a timeout.
  const Outcome r = run(Json{{"routes", Json::array({Json{{"method", "GET"}, {"path", "/releases/latest.json"},
                                                      {"reply", {{"json", {{"version", "1.6"}}}, {"delay", 7}}}}})}});
  ASSERT_EQ(r.diag_lines.size(), 1u);
  EXPECT_NE(r.diag_lines[0].find("] update: timeout: "), std::string::npos) << r.diag_lines[0];
  expect_left_nothing(r, "timeout");
}

TEST_F(UpdaterTest, DoesNothingAtAllInTheDevelopmentLayout) {
  // Even with a newer release on offer, the development layout makes no request and shows no
  // status.
  const Outcome r = run(newer(zip_bytes(kGoodArchive)), LayoutKind::Development);
  EXPECT_TRUE(r.statuses.empty());
  EXPECT_TRUE(r.requests.empty());
  EXPECT_TRUE(r.diag_lines.empty());
  expect_left_nothing(r, "development layout");
}

TEST_F(UpdaterTest, AppliesANewerReleaseAndEndsTheLauncher) {
  const std::string plain = zip_bytes(kGoodArchive);
  const std::string with_folders =
      zip_bytes({{"docs/", ""}, {"docs/changes.txt", "what changed"}, {"VelmoraHelper.exe", "the new launcher"}, {"x/", ""}});
  struct Case {
    const char* what;
    Json scenario;
    std::string version;
  };
  // The versions show that the status text uses the version exactly as the document gives it,
  // blanks included, and that the digest is accepted in capitals with surrounding blanks.
  const Case cases[] = {
      {"one more part", newer(plain, "1.5.14.0"), "1.5.14.0"},
      {"a sha256 in capitals with blanks",
       release({{"version", "1.6"}, {"url", "{base}/update.zip"}, {"sha256", "  " + ascii_upper(platform::sha256_hex(plain)) + "\n"}},
               plain),
       "1.6"},
      {"folder entries", newer(with_folders, " 2.0 "), " 2.0 "},
  };
  for (const auto& c : cases) {
    const Outcome r = run(c.scenario);
    EXPECT_TRUE(r.diag_lines.empty()) << c.what << ": " << (r.diag_lines.empty() ? "" : r.diag_lines[0]);
    EXPECT_EQ(r.statuses, (std::vector<Status>{kChecking, downloading(c.version), kInstalling})) << c.what;
    ASSERT_EQ(r.started.size(), 1u) << c.what;
    EXPECT_EQ(r.ended, 1) << c.what;

    // The manifest asked past every cache; the archive came with no extra header.
    ASSERT_EQ(r.requests.size(), 2u) << c.what;
    EXPECT_EQ(r.requests[0].value("path", ""), "/releases/latest.json");
    // Looks up a header by case-insensitive name in the recorded [name, value] pairs; "(none)"
    // marks absence.
    const auto header = [](const Json& request, const std::string& name) -> std::string {
      for (const auto& h : request["headers"])
        if (ascii_lower(h[0].get<std::string>()) == ascii_lower(name)) return h[1].get<std::string>();
      return "(none)";
    };
    EXPECT_EQ(header(r.requests[0], "Cache-Control"), "no-cache");
    EXPECT_EQ(r.requests[1].value("path", ""), "/update.zip");
    EXPECT_EQ(header(r.requests[1], "Cache-Control"), "(none)");

    // One temporary folder with the archive, the stage and the script, which cmd.exe runs hidden.
    ASSERT_EQ(r.temp_entries.size(), 1u) << c.what;
    const fs::path temp = r.temp_entries[0];
    EXPECT_TRUE(path_to_utf8(temp.filename()).starts_with("vlm_update_")) << c.what;
    EXPECT_EQ(test::read_text(temp / "stage" / "VelmoraHelper.exe"), "the new launcher") << c.what;
    EXPECT_TRUE(fs::is_regular_file(temp / "update.zip")) << c.what;
    const std::string script = test::read_text(temp / "vlm_apply_update.bat");
    // 25 lines, the same count the script generator's golden test fixes.
    EXPECT_EQ(lines_of(script).size(), 25u) << c.what;
    EXPECT_TRUE(fs::is_directory(r.layout.LOG_DIR)) << c.what;
    // The swap itself is the script's: the installed launcher is untouched so far.
    EXPECT_EQ(r.installed, "the old launcher") << c.what;

    const platform::ProcessOptions& o = r.started[0];
    EXPECT_EQ(ascii_lower(path_to_utf8(o.program.filename())), "cmd.exe") << c.what;
    // A relative script path, resolved against working_dir, which is the temporary folder.
    EXPECT_EQ(o.args, (std::vector<std::string>{"/c", ".\\vlm_apply_update.bat"})) << c.what;
    EXPECT_EQ(o.working_dir, temp) << c.what;
    EXPECT_EQ(o.creation_flags, CREATE_NO_WINDOW) << c.what;
    EXPECT_EQ(o.output, platform::Output::Null) << c.what;
    EXPECT_EQ(o.input_file, nullptr) << c.what;
    ASSERT_TRUE(o.environment.has_value()) << c.what;
    // The environment is passed explicitly and equals the launcher's own current environment.
    EXPECT_EQ(o.environment->entries(), platform::Environment::current().entries()) << c.what;
  }
}

}  // namespace
}  // namespace velmora::update
