/*
 * Tests DiagLog, which appends one CRLF-terminated line per failure to a log file in a given
 * folder: a bracketed local-time stamp, the caller's area, a kind word and the message text. Each
 * test reads the file back through lines_of and checks lines against kLine or a fixed suffix. The
 * cases cover order and appending across DiagLog instances, silently lost entries when a file or
 * folder takes a needed name, whole lines under many writer threads, and that no session token or
 * bearer header from real transport failures reaches the text.
 */
#include "net/diag_log.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <thread>

#include "net/transport.h"
#include "platform/error.h"
#include "support/fake_service.h"
#include "support/support.h"

namespace velmora::net {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Groups 1-6 are the stamp's year, month, day, hour, minute and second, 7 the area, 8 the kind
// word and 9 the rest of the line as the message; area and kind must be lowercase ASCII letters.
const std::regex kLine(R"(\[(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\] ([a-z]+): ([a-z]+): (.*))");

// Splits on CRLF only, so a bare LF stays inside a line; a last piece without CRLF gets "<no CR
// LF>" appended, so it cannot match kLine or an expected suffix. For example "a\r\nb" gives {"a",
// "b<no CR LF>"}, and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start) + "<no CR LF>");
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

TEST(DiagLog, OneLinePerFailureWithLocalTimeWhereKindAndText) {
  test::TempDir dir("diag");
  DiagLog log(dir / "logs");  // missing: created on the first entry
  const std::time_t before = std::time(nullptr);
  // The kind word depends on what is logged: a TransportError gives its FailureKind name, OsError
  // gives "os", any other exception "error", and the four-argument form takes the kind word as
  // given.
  log._diag_log("manifest", TransportError(FailureKind::Timeout, "no data for 12000 ms"));
  log._diag_log("update", platform::OsError(5, "Отказано в доступе"));
  log._diag_log("update", std::runtime_error("archive has no launcher"));
  // The message's own CRLF must not split the entry: CR and LF each become a space, hence the two
  // spaces in "line one  line two".
  log._diag_log("update", "archive", "line one\r\nline two");
  const std::time_t after = std::time(nullptr);

  const auto lines = lines_of(test::read_text(log.path()));
  ASSERT_EQ(lines.size(), 4u);
  const std::pair<std::string, std::string> expected[] = {
      {"manifest: timeout", "no data for 12000 ms"},
      {"update: os", "Отказано в доступе"},
      {"update: error", "archive has no launcher"},
      {"update: archive", "line one  line two"},
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, kLine)) << lines[i];
    EXPECT_EQ(m[7].str() + ": " + m[8].str(), expected[i].first);
    EXPECT_EQ(m[9].str(), expected[i].second);
    std::tm tm{};
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = std::stoi(m[6]);
    // tm_isdst of -1 lets mktime choose daylight saving itself; the one-second slack on each side
    // covers the stamp's whole-second resolution.
    tm.tm_isdst = -1;
    const std::time_t stamped = std::mktime(&tm);  // the stamp is local time
    EXPECT_GE(stamped, before - 1);
    EXPECT_LE(stamped, after + 1);
  }
}

TEST(DiagLog, TwoFailuresInOneSecondAreTwoLinesInOrder) {
  test::TempDir dir("diag");
  DiagLog log(dir.path());
  log._diag_log("manifest", TransportError(FailureKind::Connection, "first"));
  log._diag_log("manifest", TransportError(FailureKind::Certificate, "second"));
  const auto lines = lines_of(test::read_text(log.path()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("] manifest: connection: first")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("] manifest: certificate: second")) << lines[1];
  // Appends: an existing log keeps its earlier entries.
  DiagLog again(dir.path());
  // A second DiagLog on the same folder writes to the same path, and the third line shows it
  // appends rather than truncating.
  again._diag_log("update", TransportError(FailureKind::Status, "HTTP 500", 500));
  EXPECT_EQ(lines_of(test::read_text(log.path())).size(), 3u);
}

TEST(DiagLog, AFolderThatCannotBeWrittenLosesTheEntrySilently) {
  test::TempDir dir("diag");
  // The folder's name is taken by a file; then the log's name is taken by a folder.
  test::write_text(dir / "logs", "not a folder");
  DiagLog blocked(dir / "logs");
  EXPECT_NO_THROW(blocked._diag_log("manifest", TransportError(FailureKind::Timeout, "x")));
  // The blocking file keeps its content, so the failed write did not replace or append to it.
  EXPECT_EQ(test::read_text(dir / "logs"), "not a folder");
  // A directory named netdiag.log inside the folder takes the log file's own name.
  fs::create_directories(dir / "other" / "netdiag.log");
  DiagLog occupied(dir / "other");
  EXPECT_NO_THROW(occupied._diag_log("manifest", TransportError(FailureKind::Timeout, "x")));
  EXPECT_TRUE(fs::is_directory(dir / "other" / "netdiag.log"));
}

TEST(DiagLog, ManyThreadsNeverInterleaveTheirLines) {
  test::TempDir dir("diag");
  DiagLog log(dir.path());
  constexpr int kThreads = 8, kEach = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each thread repeats its own letter, 'a' to 'h', so a line that mixes letters or is cut
      // short fails the backreference in the regex below.
      const std::string text = std::string(200, static_cast<char>('a' + t));
      for (int i = 0; i < kEach; ++i) log._diag_log("manifest", TransportError(FailureKind::Closed, text));
    });
  for (auto& t : threads) t.join();
  const auto lines = lines_of(test::read_text(log.path()));
  // The exact count shows no entry was lost or split into two lines.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  // [0-9: -]{19} matches the stamp's 19 characters without checking its fields.
  const std::regex whole(R"(\[[0-9: -]{19}\] manifest: closed: ([a-h])\1{199})");
  for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, whole)) << line;
}

TEST(DiagLog, NoSecretReachesTheLog) {
  test::FakeService service;
  const std::string token = "sess-SECRET-7f3a", hwid = "py-0123";
  // The token appears in a 403 JSON detail, in a 2xx body that is not JSON, and in a 401 body.
  const auto s = service.scenario(Json{{"routes", Json::array({
      // A service that echoes what it got, in an error page and in a reply that is not JSON.
      Json{{"method", "POST"}, {"path", "/status"},
           {"reply", {{"status", 403}, {"text", "{\"detail\": \"bad token " + token + "\"}"}}}},
      Json{{"method", "POST"}, {"path", "/notjson"}, {"reply", {{"text", "<p>token=" + token + "</p>"}}}},
      Json{{"method", "GET"}, {"path", "/blob"}, {"reply", {{"status", 401}, {"text", "Bearer " + token}}}},
  })}});
  auto transport = make_transport(service.trusted_config());
  test::TempDir dir("diag");
  DiagLog log(dir.path());
  const Json payload{{"session_token", token}, {"hwid", hwid}, {"product", "rock"}};
  auto untrusting = make_transport({});
  // These give a status failure, a Json failure, a refused connection on port 1 and a certificate
  // failure; each request payload also carries the token.
  const std::pair<Transport*, std::string> posts[] = {
      {transport.get(), s.base() + "/status"},
      {transport.get(), s.base() + "/notjson"},
      {transport.get(), "http://127.0.0.1:1/refused"},
      {untrusting.get(), s.base(test::Origin::Untrusted) + "/status"},
  };
  for (const auto& [t, url] : posts) {
    try {
      t->_http_get_json(url, payload, 10s);
      // Any call that succeeds is a test failure; every exception type is logged the same way.
      ADD_FAILURE() << url;
    } catch (const std::exception& e) {
      log._diag_log("manifest", e);
    }
  }
  Request blob;
  blob.url = s.base() + "/blob";
  // The blob request sends the token in its Authorization header, so that header's value must not
  // leak through the failure text.
  blob.headers = {{"Authorization", "Bearer " + token}, {"X-Hwid", hwid}};
  try {
    transport->_urlopen(blob, 10s, {});
    ADD_FAILURE() << "blob";
  } catch (const std::exception& e) {
    log._diag_log("manifest", e);
  }
  const std::string text = test::read_text(log.path());
  // Five entries, one per failed call, with no token and no "Bearer" anywhere in the file.
  EXPECT_EQ(lines_of(text).size(), 5u) << text;
  EXPECT_EQ(text.find(token), std::string::npos) << text;
  EXPECT_EQ(text.find("Bearer"), std::string::npos) << text;
}

}  // namespace
}  // namespace velmora::net
