// The blob downloader against the fake service: resuming, restarting, rate limiting, damaged
// bodies, cut connections and one request for two threads.
#include "delivery/blob_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <future>
#include <thread>
#include <unordered_set>

#include "common/base64.h"
#include "common/text.h"
#include "delivery/blob_name.h"
#include "platform/files.h"
#include "platform/hash.h"
#include "support/fake_service.h"
#include "support/support.h"

namespace velmora::delivery {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::random_bytes;
using test::sha1_hex;
using test::TempDir;

const std::string kToken = "session-token-1";
#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif
const std::string kHwid = "py-0123456789abcdef0123456789abcdef0123456789ab";

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Every call of a progress callback, from any thread.
class ProgressLog {
 public:
  ProgressCallback callback() {
    return [this](std::int64_t n) {
      std::lock_guard lock(mutex_);
      calls_.push_back(n);
    };
  }
  std::vector<std::int64_t> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::int64_t sum() const {
    std::int64_t s = 0;
    for (auto n : calls()) s += n;
    return s;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::int64_t> calls_;
};

std::optional<std::string> header_of(const Json& request, const std::string& name) {
  for (const auto& pair : request.value("headers", Json::array()))
    if (ascii_lower(pair[0].get<std::string>()) == ascii_lower(name)) return pair[1].get<std::string>();
  return std::nullopt;
}

class DownloaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new test::FakeService(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  // A scenario that serves `blobs` (name → content) with the routes given before them.
  void serve(const std::map<std::string, std::string>& blobs, const Json& routes = Json::array()) {
    Json b = Json::object();
    for (const auto& [name, content] : blobs) b[name] = Json{{"base64", base64_encode(content)}};
    Json content{{"blobs", b}, {"routes", routes}};
    if (scenario_)
      scenario_->update(content);
    else
      scenario_ = std::make_unique<test::Scenario>(service_->scenario(content));
    downloader_.reset();
    downloader_ = std::make_unique<Downloader>(cache_, *transport_, scenario_->base(), options_);
  }

  static Json blob_route(const Json& replies) {
    return Json::array({Json{{"method", "GET"}, {"path", "/api/v1/releases/blob/*"}, {"replies", replies}}});
  }

  std::vector<Json> blob_requests() const {
    std::vector<Json> out;
    for (auto& r : scenario_->requests())
      if (r["path"].get<std::string>().rfind("/api/v1/releases/blob/", 0) == 0) out.push_back(r);
    return out;
  }

  void download(const std::string& name, ProgressLog& log) { downloader_->_download_blob(name, kToken, kHwid, log.callback()); }

  // The failure of a download, or a test failure when it succeeded.
  std::string failure_of(const std::string& name, ProgressLog& log) {
    try {
      download(name, log);
    } catch (const std::exception& e) {
      return e.what();
    }
    ADD_FAILURE() << "the download succeeded";
    return {};
  }

  fs::path blob_file(const std::string& name) const { return cache_ / name; }
  fs::path part_file(const std::string& name) const { return cache_ / (name + ".part"); }

  static test::FakeService* service_;
  TempDir dir_{"dl"};
  fs::path cache_ = dir_.path() / "app" / "blob_cache";
  std::unique_ptr<net::Transport> transport_ = net::make_transport(service_->trusted_config());
  std::vector<std::chrono::milliseconds> pauses_;
  DownloaderOptions options_{.pause = [this](std::chrono::milliseconds d) { pauses_.push_back(d); }, .timeout = 10s};
  std::unique_ptr<test::Scenario> scenario_;
  std::unique_ptr<Downloader> downloader_;
};

test::FakeService* DownloaderTest::service_ = nullptr;

TEST_F(DownloaderTest, ACompleteBlobReturnsAtOnceWithoutARequest) {
  const std::string content = random_bytes(5000, 1), name = sha1_hex(content);
  serve({{name, content}});
  fs::create_directories(cache_);
  test::write_text(blob_file(name), content);
  ProgressLog log;
  download(name, log);
  EXPECT_TRUE(blob_requests().empty());
  EXPECT_TRUE(log.calls().empty());
}

TEST_F(DownloaderTest, AFreshDownloadStreamsInPiecesAndTakesTheBlobsName) {
  const std::string content = random_bytes(2 * PIECE_SIZE + 12345, 2), name = sha1_hex(content);
  serve({{name, content}});
  ProgressLog log;
  download(name, log);
  EXPECT_TRUE(test::read_text(blob_file(name)) == content);
  EXPECT_FALSE(fs::exists(part_file(name)));
  EXPECT_EQ(log.sum(), static_cast<std::int64_t>(content.size()));
  for (auto n : log.calls()) {
    EXPECT_GT(n, 0);
    EXPECT_LE(n, static_cast<std::int64_t>(PIECE_SIZE));
  }
  const auto requests = blob_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(header_of(requests[0], "Authorization"), "Bearer " + kToken);
  EXPECT_EQ(header_of(requests[0], "X-Hwid"), kHwid);
  EXPECT_EQ(header_of(requests[0], "Range"), std::nullopt);
}

TEST_F(DownloaderTest, APartialFileIsResumedOrRewrittenAsTheServiceAnswers) {
  struct Case {
    const char* label;
    Json routes;
    std::vector<std::int64_t> negative;  // the restart the progress must report
    std::int64_t new_bytes;              // what the positive reports add up to
  };
  const std::string content = random_bytes(PIECE_SIZE + 70000, 3), name = sha1_hex(content);
  const std::int64_t n = 300001, size = static_cast<std::int64_t>(content.size());
  const std::vector<Case> cases{
      {"206 with the rest", Json::array(), {}, size - n},
      {"200 to the range", blob_route(Json::array({Json{{"blob", name}, {"range", "ignore"}}})), {-n}, size},
      {"429 then 206", blob_route(Json::array({Json{{"status", 429}}, Json{{"blob", name}}})), {}, size - n},
  };
  for (const auto& c : cases) {
    scenario_.reset();
    std::error_code ec;
    fs::remove_all(cache_, ec);
    serve({{name, content}}, c.routes);
    fs::create_directories(cache_);
    test::write_text(part_file(name), content.substr(0, static_cast<std::size_t>(n)));
    ProgressLog log;
    download(name, log);
    EXPECT_TRUE(test::read_text(blob_file(name)) == content) << c.label;
    EXPECT_FALSE(fs::exists(part_file(name))) << c.label;
    std::vector<std::int64_t> negative;
    std::int64_t positive = 0;
    for (auto v : log.calls()) (v < 0 ? negative.push_back(v) : void(positive += v));
    EXPECT_EQ(negative, c.negative) << c.label;
    EXPECT_EQ(positive, c.new_bytes) << c.label;
    if (!c.negative.empty()) {
      EXPECT_LT(log.calls().front(), 0) << c.label << ": the restart comes first";
    }
    // Every attempt measured the partial file again and asked from its end.
    for (const auto& r : blob_requests()) EXPECT_EQ(header_of(r, "Range"), "bytes=" + std::to_string(n) + "-") << c.label;
  }
}

TEST_F(DownloaderTest, RateLimitingIsWaitedOutThirtyTimesAndNoMore) {
  struct Case {
    int replies_429;
    bool stored;
  };
  const std::string content = random_bytes(4000, 4), name = sha1_hex(content);
  for (const Case c : {Case{30, true}, Case{31, false}}) {
    scenario_.reset();
    pauses_.clear();
    std::error_code ec;
    fs::remove_all(cache_, ec);
    serve({{name, content}},
          blob_route(Json::array({Json{{"status", 429}, {"times", c.replies_429}}, Json{{"blob", name}}})));
    ProgressLog log;
    if (c.stored) {
      download(name, log);
      EXPECT_TRUE(test::read_text(blob_file(name)) == content);
    } else {
      EXPECT_EQ(failure_of(name, log), "Ошибка сервера (429)");
      EXPECT_FALSE(fs::exists(blob_file(name)));
    }
    EXPECT_EQ(blob_requests().size(), 31u) << c.replies_429;
    EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>(30, 2000ms)) << c.replies_429;
  }
}

TEST_F(DownloaderTest, TheDefaultPauseReallyWaits) {
  const std::string content = "x", name = sha1_hex(content);
  options_ = DownloaderOptions{};
  options_.wait_429 = 300ms;
  serve({{name, content}}, blob_route(Json::array({Json{{"status", 429}, {"times", 2}}, Json{{"blob", name}}})));
  const auto start = std::chrono::steady_clock::now();
  ProgressLog log;
  download(name, log);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
}

TEST_F(DownloaderTest, ErrorStatusesFailWithTheServicesMessageAndKeepThePartialFile) {
  struct Case {
    const char* label;
    Json reply;
    std::string message;
  };
  const std::string content = random_bytes(9000, 5), name = sha1_hex(content);
  const std::vector<Case> cases{
      {"403 with detail", Json{{"status", 403}, {"json", {{"detail", "Подписка закончилась"}}}}, "Подписка закончилась"},
      {"500 with HTML", Json{{"status", 500}, {"text", "<html>oops</html>"}}, "Ошибка сервера (500)"},
      {"429 with detail, repeated", Json{{"status", 429}, {"json", {{"detail", "Слишком часто"}}}}, "Слишком часто"},
  };
  for (const auto& c : cases) {
    scenario_.reset();
    serve({{name, content}}, blob_route(Json::array({c.reply})));
    fs::create_directories(cache_);
    test::write_text(part_file(name), content.substr(0, 100));
    ProgressLog log;
    EXPECT_EQ(failure_of(name, log), c.message) << c.label;
    EXPECT_TRUE(test::read_text(part_file(name)) == content.substr(0, 100)) << c.label;
    EXPECT_FALSE(fs::exists(blob_file(name))) << c.label;
  }
}

TEST_F(DownloaderTest, ADamagedBodyLeavesNothingAndTheNextAttemptStartsFromZero) {
  const std::string content = random_bytes(50000, 6), name = sha1_hex(content);
  struct Case {
    const char* label;
    Json reply;
  };
  const std::vector<Case> cases{
      {"one byte changed", Json{{"blob", name}, {"corrupt", true}}},
      {"far longer than the blob", Json{{"base64", base64_encode(content + random_bytes(300000, 7))}}},
      {"shorter, but complete as sent", Json{{"base64", base64_encode(content.substr(0, 1000))}}},
  };
  for (const auto& c : cases) {
    scenario_.reset();
    std::error_code ec;
    fs::remove_all(cache_, ec);
    serve({{name, content}}, blob_route(Json::array({c.reply})));
    fs::create_directories(cache_);
    test::write_text(part_file(name), content.substr(0, 2000));  // resumed from a true prefix
    ProgressLog log;
    EXPECT_EQ(failure_of(name, log), DAMAGED_MESSAGE) << c.label;
    EXPECT_FALSE(fs::exists(part_file(name))) << c.label;
    EXPECT_FALSE(fs::exists(blob_file(name))) << c.label;

    serve({{name, content}});
    download(name, log);
    EXPECT_TRUE(test::read_text(blob_file(name)) == content) << c.label;
    const auto requests = blob_requests();
    ASSERT_EQ(requests.size(), 2u) << c.label;
    EXPECT_EQ(header_of(requests[1], "Range"), std::nullopt) << c.label;
  }
}

// Past its first bytes a body is hashed beside the download; the digest must still see every byte
// written, in order, up to the last one of a block left part-full, after a resumed prefix too.
TEST_F(DownloaderTest, ALargeBodyIsCheckedToItsLastByte) {
  const std::string content = random_bytes(2 * PIECE_SIZE + 4321, 13), name = sha1_hex(content);
  struct Case {
    const char* label;
    std::optional<std::size_t> changed;  // the byte the service sends wrong
    std::size_t kept;                    // a true prefix already on disk
  };
  const std::size_t last = content.size() - 1;
  const std::vector<Case> cases{
      {"whole and right", std::nullopt, 0},
      {"resumed and right", std::nullopt, PIECE_SIZE + PIECE_SIZE / 4},
      {"wrong in the first bytes", 10, 0},
      {"wrong just past the first MiB", PIECE_SIZE + 1, 0},
      {"wrong deep inside", PIECE_SIZE + 600000, 0},
      {"wrong in the very last byte", last, 0},
      {"resumed, wrong in the rest", 2 * PIECE_SIZE - 7, PIECE_SIZE + PIECE_SIZE / 4},
      {"resumed, wrong in the very last byte", last, PIECE_SIZE + PIECE_SIZE / 4},
  };
  for (const auto& c : cases) {
    scenario_.reset();
    std::error_code ec;
    fs::remove_all(cache_, ec);
    std::string sent = content;
    if (c.changed) sent[*c.changed] = static_cast<char>(sent[*c.changed] ^ 0x01);
    serve({{name, sent}});
    if (c.kept > 0) {
      fs::create_directories(cache_);
      test::write_text(part_file(name), content.substr(0, c.kept));
    }
    ProgressLog log;
    if (c.changed) {
      EXPECT_EQ(failure_of(name, log), DAMAGED_MESSAGE) << c.label;
      EXPECT_FALSE(fs::exists(blob_file(name))) << c.label;
      EXPECT_FALSE(fs::exists(part_file(name))) << c.label;
    } else {
      download(name, log);
      EXPECT_TRUE(test::read_text(blob_file(name)) == content) << c.label;
      EXPECT_FALSE(fs::exists(part_file(name))) << c.label;
    }
    EXPECT_EQ(log.sum(), static_cast<std::int64_t>(content.size() - c.kept)) << c.label;
  }
}

// A large body is written beside the download; what the progress counts must already be in the
// partial file, and the count reaches the caller on its own thread.
TEST_F(DownloaderTest, ProgressOfALargeBodyNeverRunsAheadOfTheFileAndStaysOnTheCallersThread) {
  const std::string content = random_bytes(5 * PIECE_SIZE + 777, 15), name = sha1_hex(content);
  serve({{name, content}});
  const auto caller = std::this_thread::get_id();
  std::int64_t counted = 0;
  std::size_t calls = 0, ahead = 0, elsewhere = 0;
  downloader_->_download_blob(name, kToken, kHwid, [&](std::int64_t n) {
    ++calls;
    counted += n;
    if (std::this_thread::get_id() != caller) ++elsewhere;
    std::error_code ec;
    const auto on_disk = fs::file_size(part_file(name), ec);
    if (ec || static_cast<std::int64_t>(on_disk) < counted) ++ahead;
  });
  EXPECT_TRUE(test::read_text(blob_file(name)) == content);
  EXPECT_EQ(counted, static_cast<std::int64_t>(content.size()));
  EXPECT_GT(calls, 5u);
  EXPECT_EQ(ahead, 0u) << "bytes were counted before they were in the file";
  EXPECT_EQ(elsewhere, 0u) << "the progress was called from another thread";
}

TEST_F(DownloaderTest, AnUpperCaseNameAlwaysEndsAsDamaged) {
  const std::string content = random_bytes(3000, 8), name = sha1_hex(content);
  for (const bool lower_case_cached : {false, true}) {
    scenario_.reset();
    std::error_code ec;
    fs::remove_all(cache_, ec);
    serve({{upper(name), content}});
    if (lower_case_cached) {
      // On a file system that ignores letter case this is the same file name.
      fs::create_directories(cache_);
      test::write_text(blob_file(name), content);
    }
    ProgressLog log;
    EXPECT_EQ(failure_of(upper(name), log), DAMAGED_MESSAGE) << lower_case_cached;
    EXPECT_FALSE(fs::exists(part_file(upper(name))));
  }
}

TEST_F(DownloaderTest, ANameThatIsNoBlobNameTouchesNothing) {
  serve({});
  for (const std::string& bad : {std::string(), std::string("abc"), std::string(41, 'a'), std::string(39, 'a'),
                                std::string(39, 'a') + "g", std::string("../../../../../../../../../../../etc/pas"),
                                std::string(38, '0') + "\\x", std::string(39, '0') + std::string(1, '\0')}) {
    ProgressLog log;
    EXPECT_EQ(failure_of(bad, log), BAD_NAME_MESSAGE) << bad;
  }
  EXPECT_TRUE(blob_requests().empty());
  EXPECT_FALSE(fs::exists(cache_));
}

TEST_F(DownloaderTest, ACutConnectionKeepsTheBytesAndTheNextAttemptAsksForTheRest) {
  const std::string content = random_bytes(300000, 9), name = sha1_hex(content);
  const std::size_t cut = 100000;
  struct Case {
    const char* label;
    Json reply;
    bool exact;  // a reset may drop bytes that were sent but not yet read
    std::chrono::milliseconds timeout;
  };
  for (const auto& c :
       {Case{"cut", Json{{"blob", name}, {"cut_after", cut}}, true, 10s},
        Case{"reset", Json{{"blob", name}, {"reset_after", cut}}, false, 10s},
        // Wine's WinHTTP hands over nothing of a read it could not fill before the timeout;
        // the partial file is then shorter, but still a true prefix that the next attempt resumes.
        Case{"stalled past the timeout", Json{{"blob", name}, {"stall_after", cut}, {"stall_seconds", 8}}, !kWindows, 3s}}) {
    scenario_.reset();
    std::error_code ec;
    fs::remove_all(cache_, ec);
    options_.timeout = c.timeout;
    serve({{name, content}}, blob_route(Json::array({c.reply})));
    ProgressLog log;
    try {
      download(name, log);
      ADD_FAILURE() << c.label << ": the download succeeded";
    } catch (const net::TransportError& e) {
      EXPECT_NE(e.kind(), net::FailureKind::Status) << c.label;
    }
    const std::string kept = test::read_text(part_file(name));
    if (c.exact) {
      EXPECT_EQ(kept.size(), cut) << c.label;
    } else {
      EXPECT_LE(kept.size(), cut) << c.label;
    }
    EXPECT_TRUE(kept == content.substr(0, kept.size())) << c.label << ": the partial file is a true prefix";
    EXPECT_EQ(log.sum(), static_cast<std::int64_t>(kept.size())) << c.label;

    serve({{name, content}});
    ProgressLog rest;
    download(name, rest);
    EXPECT_TRUE(test::read_text(blob_file(name)) == content) << c.label;
    EXPECT_EQ(rest.sum(), static_cast<std::int64_t>(content.size() - kept.size())) << c.label;
    const auto requests = blob_requests();
    ASSERT_EQ(requests.size(), 2u) << c.label;
    if (!kept.empty()) {
      EXPECT_EQ(header_of(requests[1], "Range"), "bytes=" + std::to_string(kept.size()) + "-") << c.label;
    }
  }
}

// Past its first bytes a large body is written in blocks; whatever ended the transfer, every byte
// that arrived is on disk, exactly once and in order, and counted.
TEST_F(DownloaderTest, AnInterruptedLargeBodyKeepsEveryByteThatArrived) {
  const std::string content = random_bytes(3 * PIECE_SIZE, 14), name = sha1_hex(content);
  struct Case {
    const char* label;
    Json reply;
    std::size_t at_least, at_most;  // a reset may drop bytes that were sent but not yet read
    bool cancel = false;
  };
  const std::size_t in_first_block = PIECE_SIZE + 100, after_blocks = 2 * PIECE_SIZE + 5;
  const std::size_t cancel_after = PIECE_SIZE + PIECE_SIZE / 2;
  const std::vector<Case> cases{
      {"cut in the first block", Json{{"blob", name}, {"cut_after", in_first_block}}, in_first_block, in_first_block},
      {"cut after whole blocks", Json{{"blob", name}, {"cut_after", after_blocks}}, after_blocks, after_blocks},
      {"reset after whole blocks", Json{{"blob", name}, {"reset_after", after_blocks}}, 0, after_blocks},
      // Everything counted before the cancel is on disk.
      {"cancelled", Json{{"blob", name}, {"trickle", Json::array({300000, 0.2})}}, cancel_after + 1, content.size() - 1,
       true},
  };
  for (const auto& c : cases) {
    scenario_.reset();
    std::error_code ec;
    fs::remove_all(cache_, ec);
    serve({{name, content}}, blob_route(Json::array({c.reply})));
    ProgressLog log;
    std::thread canceller;
    if (c.cancel)
      canceller = std::thread([&] {
        test::wait_until([&] { return log.sum() > static_cast<std::int64_t>(cancel_after); }, 20s);
        downloader_->cancel();
      });
    try {
      download(name, log);
      ADD_FAILURE() << c.label << ": the download succeeded";
    } catch (const std::exception&) {
    }
    if (canceller.joinable()) canceller.join();
    const std::string kept = test::read_text(part_file(name));
    EXPECT_GE(kept.size(), c.at_least) << c.label;
    EXPECT_LE(kept.size(), c.at_most) << c.label;
    EXPECT_TRUE(kept == content.substr(0, kept.size())) << c.label << ": the partial file is a true prefix";
    EXPECT_EQ(log.sum(), static_cast<std::int64_t>(kept.size())) << c.label;

    serve({{name, content}});  // a fresh downloader: the cancelled one stays cancelled
    ProgressLog rest;
    download(name, rest);
    EXPECT_TRUE(test::read_text(blob_file(name)) == content) << c.label;
    EXPECT_EQ(rest.sum(), static_cast<std::int64_t>(content.size() - kept.size())) << c.label;
    if (!kept.empty()) {
      EXPECT_EQ(header_of(blob_requests().back(), "Range"), "bytes=" + std::to_string(kept.size()) + "-") << c.label;
    }
  }
}

TEST_F(DownloaderTest, ARefusedRangeEitherCompletesAWholePartialFileOrDropsAWrongOne) {
  // The service refuses a range that starts at or past the blob's end (416).
  const std::string content = random_bytes(20000, 10), name = sha1_hex(content);
  serve({{name, content}});
  fs::create_directories(cache_);
  test::write_text(part_file(name), content);  // every byte arrived, the rename did not happen
  ProgressLog log;
  download(name, log);
  EXPECT_TRUE(test::read_text(blob_file(name)) == content);
  EXPECT_FALSE(fs::exists(part_file(name)));

  fs::remove(blob_file(name));
  test::write_text(part_file(name), content + "trailing bytes that are not the blob's");
  EXPECT_EQ(failure_of(name, log), "Ошибка сервера (416)");
  EXPECT_FALSE(fs::exists(part_file(name))) << "a wrong partial file would be refused forever";
  download(name, log);
  EXPECT_TRUE(test::read_text(blob_file(name)) == content);
  EXPECT_EQ(header_of(blob_requests().back(), "Range"), std::nullopt);
}

// Also when both callers' listings found the blob absent: the one that waited for the lock finds
// it there under the lock, which is the only look such a caller makes.
TEST_F(DownloaderTest, TwoThreadsNeedingOneBlobCauseOneRequest) {
  const std::string content = random_bytes(100000, 11), name = sha1_hex(content);
  for (const PartialFile partial : {PartialFile::Unknown, PartialFile::NoneListed}) {
    const std::string label = partial == PartialFile::Unknown ? "unknown" : "listed as absent";
    scenario_.reset();
    std::error_code ec;
    fs::remove_all(cache_, ec);
    serve({{name, content}}, blob_route(Json::array({Json{{"blob", name}, {"delay", 0.5}}})));
    ProgressLog a, b;
    const auto fetch = [&](ProgressLog& log) { downloader_->_download_blob(name, kToken, kHwid, log.callback(), partial); };
    std::thread first([&] { fetch(a); });
    std::thread second([&] { fetch(b); });
    first.join();
    second.join();
    EXPECT_EQ(blob_requests().size(), 1u) << label;
    EXPECT_TRUE(test::read_text(blob_file(name)) == content) << label;
    EXPECT_EQ(a.sum() + b.sum(), static_cast<std::int64_t>(content.size())) << label << ": the second reports nothing";
    EXPECT_TRUE(a.calls().empty() || b.calls().empty()) << label;
  }
}

// A listing is out of date as soon as it is made. A blob stored since by a download that held its
// lock while this caller waited, or by another download of this downloader, is taken as it is and not
// asked for again; one that this downloader stored before the listing and that has gone since (the
// cache folder emptied behind its back) is asked for again, not trusted to its record.
TEST_F(DownloaderTest, ABlobListedAsAbsentIsAskedForUnlessItWasStoredSinceTheListing) {
  const std::string content = random_bytes(20000, 24), name = sha1_hex(content);
  // Stored first in each case, so that the count a listing is stamped with is never the count of none.
  const std::string other = random_bytes(300, 25), other_name = sha1_hex(other);
  enum class Since { StoredByTheLockHolder, StoredByAnotherDownload, GoneAfterItsDownload };
  const struct {
    Since since;
    const char* label;
    std::size_t requests;  // of the blob in all, the downloads before the listed caller's included
  } cases[] = {
      {Since::StoredByTheLockHolder, "stored by the lock holder", 0},
      {Since::StoredByAnotherDownload, "stored by another download after the listing", 1},
      {Since::GoneAfterItsDownload, "downloaded before the listing, gone by then", 2},
  };
  for (const auto& c : cases) {
    scenario_.reset();
    std::error_code ec;
    fs::remove_all(cache_, ec);
    serve({{name, content}, {other_name, other}});
    fs::create_directories(cache_);
    ProgressLog earlier, log;
    download(other_name, earlier);
    if (c.since == Since::StoredByTheLockHolder) {
      const std::uint64_t listed_after = downloader_->_stores();
      std::unique_lock held(downloader_->_blob_lock(name));
      auto done = std::async(std::launch::async, [&] {
        downloader_->_download_blob(name, kToken, kHwid, log.callback(), PartialFile::NoneListed, listed_after);
      });
      // The caller is waiting for the lock, or on its way to it, when the holder stores the blob.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      test::write_text(blob_file(name), content);
      held.unlock();
      done.get();
    } else if (c.since == Since::StoredByAnotherDownload) {
      const std::uint64_t listed_after = downloader_->_stores();
      download(name, earlier);
      downloader_->_download_blob(name, kToken, kHwid, log.callback(), PartialFile::NoneListed, listed_after);
    } else {
      download(name, earlier);
      fs::remove_all(cache_, ec);
      fs::create_directories(cache_);
      const std::uint64_t listed_after = downloader_->_stores();
      downloader_->_download_blob(name, kToken, kHwid, log.callback(), PartialFile::NoneListed, listed_after);
    }
    std::size_t requests = 0;
    for (const auto& r : blob_requests()) requests += r["path"].get<std::string>().ends_with(name) ? 1 : 0;
    EXPECT_EQ(requests, c.requests) << c.label;
    const std::int64_t reported = c.since == Since::GoneAfterItsDownload ? static_cast<std::int64_t>(content.size()) : 0;
    EXPECT_EQ(log.sum(), reported) << c.label;
    ASSERT_GT(downloader_->_stores(), 0u);
    EXPECT_TRUE(fs::exists(blob_file(name)) && test::read_text(blob_file(name)) == content) << c.label;
    EXPECT_FALSE(fs::exists(part_file(name))) << c.label;
  }
}

TEST_F(DownloaderTest, DifferentBlobsHaveDifferentLocksAndOneBlobKeepsItsLock) {
  serve({});
  std::mutex& one = downloader_->_blob_lock("a");
  EXPECT_EQ(&one, &downloader_->_blob_lock("a"));
  EXPECT_NE(&one, &downloader_->_blob_lock("b"));
}

// A blob already in the cache is taken without waiting for its lock, which a long download of
// another caller (or a stuck one) may hold.
TEST_F(DownloaderTest, ABlobAlreadyThereIsTakenWithoutItsLock) {
  const std::string content = "kept", name = sha1_hex(content);
  serve({{name, content}});
  fs::create_directories(cache_);
  test::write_text(cache_ / name, content);
  std::unique_lock held(downloader_->_blob_lock(name));
  auto done = std::async(std::launch::async, [&] {
    ProgressLog log;
    download(name, log);
    return log.sum();
  });
  const bool returned = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  held.unlock();
  ASSERT_TRUE(returned) << "the download waited for the lock of a blob that was there";
  EXPECT_EQ(done.get(), 0);
  EXPECT_TRUE(blob_requests().empty());
}

// A caller's listing may be out of date: a partial file that appeared after it holds bytes of some
// earlier attempt, and the whole blob asked for without a range replaces them instead of following them.
TEST_F(DownloaderTest, APartialFileListedAsAbsentIsRewrittenByTheWholeBlob) {
  const std::string content = random_bytes(30000, 21), name = sha1_hex(content);
  serve({{name, content}});
  fs::create_directories(cache_);
  test::write_text(part_file(name), random_bytes(7000, 22));
  ProgressLog log;
  downloader_->_download_blob(name, kToken, kHwid, log.callback(), PartialFile::NoneListed);
  EXPECT_TRUE(test::read_text(blob_file(name)) == content);
  EXPECT_FALSE(fs::exists(part_file(name)));
  EXPECT_EQ(log.sum(), static_cast<std::int64_t>(content.size()));
  const auto requests = blob_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(header_of(requests[0], "Range"), std::nullopt);
}

// A blob this downloader stored and that was then removed is not taken for present: the look at
// the disk before the lock decides, whatever the downloader did with the blob before.
TEST_F(DownloaderTest, ABlobStoredHereAndThenRemovedIsDownloadedAgain) {
  const std::string content = random_bytes(20000, 23), name = sha1_hex(content);
  serve({{name, content}});
  for (int round = 0; round < 3; ++round) {
    ProgressLog log;
    download(name, log);
    EXPECT_TRUE(test::read_text(blob_file(name)) == content) << round;
    EXPECT_EQ(log.sum(), static_cast<std::int64_t>(content.size())) << round;
    fs::remove(blob_file(name));
  }
  EXPECT_EQ(blob_requests().size(), 3u);
}

TEST_F(DownloaderTest, AnEmptyBlobIsStoredAsAnEmptyFile) {
  const std::string name = sha1_hex("");
  serve({{name, ""}});
  ProgressLog log;
  download(name, log);
  EXPECT_TRUE(fs::is_regular_file(blob_file(name)));
  EXPECT_EQ(fs::file_size(blob_file(name)), 0u);
}

TEST_F(DownloaderTest, ACacheFolderThatIsAFileFailsWithoutARequest) {
  const std::string content = "abc", name = sha1_hex(content);
  serve({{name, content}});
  fs::create_directories(cache_.parent_path());
  test::write_text(cache_, "not a folder");
  ProgressLog log;
  EXPECT_FALSE(failure_of(name, log).empty());
  EXPECT_TRUE(blob_requests().empty());
  EXPECT_EQ(test::read_text(cache_), "not a folder");
}

// The folder is made once and then trusted; a cache removed behind the downloader's back (by the
// player, or a cleaner) is made again by the next download instead of failing it.
TEST_F(DownloaderTest, ACacheFolderRemovedBetweenDownloadsIsMadeAgain) {
  const std::string first = random_bytes(3000, 13), second = random_bytes(70000, 14);
  const std::string first_name = sha1_hex(first), second_name = sha1_hex(second);
  serve({{first_name, first}, {second_name, second}});
  ProgressLog log;
  download(first_name, log);
  ASSERT_TRUE(test::read_text(blob_file(first_name)) == first);
  fs::remove_all(cache_);
  download(second_name, log);
  EXPECT_TRUE(test::read_text(blob_file(second_name)) == second);
  EXPECT_FALSE(fs::exists(part_file(second_name)));
  EXPECT_FALSE(fs::exists(blob_file(first_name)));
}

// Eight downloads that all find the folder gone make it again together; none of them fails
// because another one made it first.
TEST_F(DownloaderTest, DownloadsThatFindTheFolderGoneTogetherAllSucceed) {
  std::map<std::string, std::string> blobs;
  for (int i = 0; i < 8 * 6; ++i) {
    const std::string content = random_bytes(2000 + i, 100 + i);
    blobs[sha1_hex(content)] = content;
  }
  // Each reply waits a moment, so the eight heads arrive close together.
  std::vector<std::string> names;
  Json routes = Json::array();
  for (const auto& [name, content] : blobs) {
    names.push_back(name);
    routes.push_back(Json{{"method", "GET"},
                          {"path", "/api/v1/releases/blob/" + name},
                          {"replies", Json::array({Json{{"blob", name}, {"delay", 0.2}}})}});
  }
  serve(blobs, routes);
  ProgressLog log;
  download(names[0], log);  // the folder is made once and then trusted
  for (std::size_t round = 0; round < 6; ++round) {
    fs::remove_all(cache_);
    std::atomic<int> ready{0};
    std::vector<std::string> failures(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < 8) std::this_thread::yield();
        try {
          download(names[round * 8 + t], log);
        } catch (const std::exception& e) {
          failures[t] = e.what();
        }
      });
    for (auto& t : threads) t.join();
    for (std::size_t t = 0; t < 8; ++t) {
      EXPECT_EQ(failures[t], "") << "round " << round << ", download " << t;
      const std::string& name = names[round * 8 + t];
      if (round * 8 + t > 0) {
        EXPECT_TRUE(test::read_text(blob_file(name)) == blobs[name]) << "round " << round;
      }
    }
  }
}

TEST_F(DownloaderTest, ACancelledDownloadStopsAndKeepsWhatItWrote) {
  const std::string content = random_bytes(400000, 12), name = sha1_hex(content);
  serve({{name, content}}, blob_route(Json::array({Json{{"blob", name}, {"trickle", Json::array({50000, 0.3})}}})));
  ProgressLog log;
  std::thread t([&] {
    try {
      download(name, log);
    } catch (const DownloadCancelled&) {
    }
  });
  ASSERT_TRUE(test::wait_until([&] { return log.sum() > 0; }, 10s));
  downloader_->cancel();
  t.join();
  EXPECT_FALSE(fs::exists(blob_file(name)));
  const auto kept = test::read_text(part_file(name));
  EXPECT_GT(kept.size(), 0u);
  EXPECT_LT(kept.size(), content.size());
  EXPECT_EQ(kept, content.substr(0, kept.size()));
}

// One listing of the cache: complete blobs as blob_present finds them, the partial files by the
// blob they belong to, everything else passed over; a folder larger than asked for is not listed.
TEST(CacheListingTest, FindsBlobsAndPartialFilesAndNothingElse) {
  TempDir dir{"listing"};
  const fs::path cache = dir.path() / "blob_cache";
  const std::string a = sha1_hex("a"), b = sha1_hex("b"), c = sha1_hex("c"), d = sha1_hex("d"), e = sha1_hex("e");
  EXPECT_TRUE(list_cache(cache, 10).value().blobs.empty()) << "a folder not made yet is empty";
  fs::create_directories(cache);
  test::write_text(cache / a, "a");
  test::write_text(cache / (b + ".part"), "b");
  test::write_text(cache / (a + ".part"), "a");
  fs::create_directories(cache / c);  // a folder is no blob
  test::write_text(cache / (d + ".tmp"), "d");
  test::write_text(cache / "readme", "r");
  test::write_text(cache / (upper(e) + ".part"), "e");
  const auto listing = list_cache(cache, 10);
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(listing->blobs, (std::unordered_set<std::string>{a}));
  EXPECT_EQ(listing->partials, (std::unordered_set<std::string>{a, b, e}));
  for (const auto& name : {a, b, c, d, e}) EXPECT_EQ(listing->blobs.contains(name), blob_present(cache, name)) << name;
  EXPECT_TRUE(list_cache(cache, 7).has_value()) << "seven entries";
  EXPECT_FALSE(list_cache(cache, 6).has_value()) << "more entries than asked for";
  test::write_text(dir.path() / "file", "f");
  EXPECT_FALSE(list_cache(dir.path() / "file", 10).has_value()) << "a file is no folder to list";
}

}  // namespace
}  // namespace velmora::delivery
