/*
 * Tests the Transport from make_transport against a FakeService: HTTP statuses and the server
 * error message, the JSON POST body and headers, JSON reply checks and size limits, streaming into
 * a ReplySink, ranges, redirects, certificate trust, network failure kinds, timeouts and
 * concurrent use. TransportTest shares one FakeService across its suite and gives each test a
 * fresh transport that trusts that service's CA. serve sets up a one-route scenario and keeps it
 * so scenario() can read the requests the service recorded, while failure_of and get_body wrap
 * calls so cases compare a TransportError's kind, status and body. A last test checks that the CA
 * file in ApiConfig reaches the Api's transport.
 */
#include "net/transport.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/api.h"
#include "common/base64.h"
#include "common/text.h"
#include "net/diag_log.h"
#include "support/fake_service.h"
#include "support/outside_json.h"
#include "support/support.h"

namespace velmora::net {
namespace {

using namespace std::chrono_literals;
using test::Origin;
using Clock = std::chrono::steady_clock;

class TransportTest : public ::testing::Test {
 protected:
  // The transport member at 197 dereferences service_ when each fixture is built, so it relies on
  // this having run first.
  static void SetUpTestSuite() { service_ = new test::FakeService(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  test::FakeService& service() { return *service_; }
  std::unique_ptr<Transport> transport = make_transport(service_->trusted_config());

  // One route on a fresh scenario; the base of that scenario.
  std::string serve(const std::string& method, const std::string& path, const Json& replies) {
    // Each call replaces the previous scenario, so scenario() refers to the latest serve; calling
    // scenario() before any serve dereferences a null pointer.
    last_ = std::make_unique<test::Scenario>(
        service().scenario(Json{{"routes", Json::array({Json{{"method", method}, {"path", path}, {"replies", replies}}})}}));
    return last_->base();
  }
  const test::Scenario& scenario() const { return *last_; }

  // The failure of a call, or a test failure when it succeeded.
  template <typename F>
  TransportError failure_of(F&& call) {
    try {
      call();
    } catch (const TransportError& e) {
      return e;
    }
    ADD_FAILURE() << "the call succeeded";
    return TransportError(FailureKind::Error, "no failure");
  }

  // Collects every piece passed to on_data and copies the head out only when a pointer is given.
  std::string get_body(const std::string& url, ReplyHead* head = nullptr, std::chrono::milliseconds timeout = 10s) {
    std::string body;
    ReplySink sink;
    sink.on_data = [&](std::string_view piece) { body.append(piece); };
    const ReplyHead h = transport->_urlopen(url, timeout, sink);
    if (head) *head = h;
    return body;
  }

 private:
  static test::FakeService* service_;
  std::unique_ptr<test::Scenario> last_;
};

test::FakeService* TransportTest::service_ = nullptr;

// One error-reply case: the canned reply, the status the failure must carry, and the text
// _server_error_message must return.
struct ErrorReply {
  const char* name;
  Json reply;
  int status;
  std::string message;
};

TEST_F(TransportTest, ErrorRepliesBecomeTheServicesDetailOrTheGenericMessage) {
  // Only a non-empty string detail or a non-zero number is used, as with 42 giving "42"; empty,
  // null, 0, false, a missing detail, an array, HTML or invalid UTF-8 all fall back to the generic
  // text with the status.
  const ErrorReply cases[] = {
      {"detail", {{"status", 403}, {"json", {{"detail", "Подписка закончилась"}}}}, 403, "Подписка закончилась"},
      {"empty body", {{"status", 403}}, 403, "Ошибка сервера (403)"},
      {"empty detail", {{"status", 403}, {"json", {{"detail", ""}}}}, 403, "Ошибка сервера (403)"},
      {"null detail", {{"status", 401}, {"json", {{"detail", nullptr}}}}, 401, "Ошибка сервера (401)"},
      {"zero detail", {{"status", 409}, {"json", {{"detail", 0}}}}, 409, "Ошибка сервера (409)"},
      {"false detail", {{"status", 409}, {"json", {{"detail", false}}}}, 409, "Ошибка сервера (409)"},
      {"number detail", {{"status", 404}, {"json", {{"detail", 42}}}}, 404, "42"},
      {"no detail", {{"status", 400}, {"json", {{"message", "x"}}}}, 400, "Ошибка сервера (400)"},
      {"array body", {{"status", 400}, {"json", Json::array({"detail"})}}, 400, "Ошибка сервера (400)"},
      {"html page",
       {{"status", 502}, {"content_type", "text/html"}, {"text", "<html><body><h1>502 Bad Gateway</h1></body></html>"}},
       502, "Ошибка сервера (502)"},
      {"not UTF-8", {{"status", 500}, {"base64", base64_encode("{\"detail\": \"\xff\"}")}}, 500, "Ошибка сервера (500)"},
      {"429", {{"status", 429}, {"json", {{"detail", "Слишком много запросов"}}}}, 429, "Слишком много запросов"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own scenario, so replies from one case cannot reach the next.
    const std::string base = serve("POST", "/api/v1/releases/manifest", Json::array({c.reply}));
    const TransportError e =
        failure_of([&] { transport->_http_get_json(base + "/api/v1/releases/manifest", Json::object(), 10s); });
    EXPECT_EQ(e.kind(), FailureKind::Status);
    EXPECT_EQ(e.status(), std::optional<int>(c.status));
    EXPECT_EQ(_server_error_message(e), c.message);
  }
  // An exception that carries no status gives "?" in place of the number.
  EXPECT_EQ(_server_error_message(std::runtime_error("no reply")), "Ошибка сервера (?)");
}

TEST_F(TransportTest, EverySuccessStatusIsSuccessAndEveryOtherIsAStatusFailure) {
  // Every 2xx status, including uncommon ones such as 206 and 299, returns normally, with on_head
  // called exactly once.
  for (const int status : {200, 201, 202, 203, 204, 206, 299}) {
    SCOPED_TRACE(status);
    const std::string base = serve("GET", "/r", Json::array({Json{{"status", status}, {"text", "body"}}}));
    int heads = 0;
    ReplySink sink;
    sink.on_head = [&](const ReplyHead& head) {
      ++heads;
      EXPECT_EQ(head.status, status);
    };
    EXPECT_EQ(transport->_urlopen(base + "/r", 10s, sink).status, status);
    EXPECT_EQ(heads, 1);
  }
  // Anything else, 3xx included, throws a Status failure carrying the status and body, and the
  // sink is never reached.
  for (const int status : {300, 304, 400, 404, 416, 429, 500, 503}) {
    SCOPED_TRACE(status);
    const std::string base = serve("GET", "/r", Json::array({Json{{"status", status}, {"text", "why"}}}));
    bool reached_sink = false;
    ReplySink sink;
    sink.on_head = [&](const ReplyHead&) { reached_sink = true; };
    sink.on_data = [&](std::string_view) { reached_sink = true; };
    const TransportError e = failure_of([&] { transport->_urlopen(base + "/r", 10s, sink); });
    EXPECT_EQ(e.kind(), FailureKind::Status);
    EXPECT_EQ(e.status(), std::optional<int>(status));
    // A 304 reply carries no body under HTTP, so its body is not compared.
    if (status != 304) {
      EXPECT_EQ(e.body(), "why");
    }
    EXPECT_FALSE(reached_sink);
  }
}

TEST_F(TransportTest, AJsonPostSendsTheHouseStyleBodyWithOneContentType) {
  const std::string base = serve("POST", "/api/v1/releases/manifest",
                                 Json::array({Json{{"json", {{"files", Json::object()}, {"revision", "r1"}}}}}));
  const Json payload{{"session_token", "ё-token"}, {"hwid", "py-1"}, {"product", "mushroom"}};
  const Json reply = transport->_http_get_json(base + "/api/v1/releases/manifest", payload);
  EXPECT_EQ(reply, (Json{{"files", Json::object()}, {"revision", "r1"}}));
  const auto requests = scenario().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["body"], R"({"session_token": "\u0451-token", "hwid": "py-1", "product": "mushroom"})");
  int content_types = 0;
  // Header names compare in lower case: Content-Type must be sent exactly once, and a JSON post
  // sends no Authorization header.
  for (const auto& header : requests[0]["headers"]) {
    const std::string name = ascii_lower(header[0].get<std::string>());
    if (name == "content-type") {
      ++content_types;
      EXPECT_EQ(header[1], "application/json");
    }
    EXPECT_NE(name, "authorization");
  }
  EXPECT_EQ(content_types, 1);
}

struct JsonReply {
  const char* name;
  Json reply;
  // A null Json marks the large-array case, which is checked by its size instead.
  std::optional<Json> value;  // nothing: a Json failure
};

TEST_F(TransportTest, ASuccessThatIsNotUtf8JsonIsAJsonFailureNotAStatus) {
  const JsonReply cases[] = {
      {"html", {{"content_type", "text/html"}, {"text", "<html>maintenance</html>"}}, std::nullopt},
      {"empty", {{"text", ""}}, std::nullopt},
      {"not UTF-8", {{"base64", base64_encode("[\"\xc3\x28\"]")}}, std::nullopt},
      {"truncated", {{"text", "{\"files\": {"}}, std::nullopt},
      {"array", {{"json", Json::array({1, 2})}}, Json::array({1, 2})},
      {"text value", {{"json", "just text"}}, Json("just text")},
      {"many megabytes of JSON", {{"repeat", "1234567,"}, {"count", 400000}, {"prefix", "["}, {"suffix", "0]"}}, Json()},
      {"many megabytes of garbage", {{"repeat", "garbage!"}, {"count", 400000}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = serve("POST", "/m", Json::array({c.reply}));
    if (c.value) {
      const Json got = transport->_http_get_json(base + "/m", Json::object(), 30s);
      if (c.value->is_null()) {
        ASSERT_TRUE(got.is_array());
        EXPECT_EQ(got.size(), 400001u);
      } else {
        EXPECT_EQ(got, *c.value);
      }
    } else {
      const TransportError e = failure_of([&] { transport->_http_get_json(base + "/m", Json::object(), 30s); });
      EXPECT_EQ(e.kind(), FailureKind::Json) << e.what();
      // A Json failure carries no status even though the reply itself was 2xx.
      EXPECT_FALSE(e.status().has_value());
    }
  }
}

// Replies of bad shape: too deep or too long for the reader is a Json failure like any text that
// is not JSON, and a reply that grows past the limit is not read to its end.
TEST(TransportReplyShape, ADeepOrOversizedReplyIsAJsonFailure) {
  // Each case's text is served by CannedTransport, which counts the bytes it delivered; accepted
  // texts must contain key "k", and rejected ones must be Json failures read no further than
  // max_bytes.
  for (const auto& c : test::outside_json_cases(json_limits::kServiceReply)) {
    SCOPED_TRACE(c.name);
    test::CannedTransport transport(c.text);
    try {
      const Json got = transport._http_get_json("https://127.0.0.1/m", Json::object());
      EXPECT_TRUE(c.accepted);
      EXPECT_TRUE(got.contains("k"));
    } catch (const TransportError& e) {
      EXPECT_FALSE(c.accepted) << e.what();
      EXPECT_EQ(e.kind(), FailureKind::Json) << e.what();
      EXPECT_LE(transport.delivered(), json_limits::kServiceReply.max_bytes);
    }
  }
  // Three times the limit of spaces: reading must stop at the limit, not at the end of the text.
  test::CannedTransport endless(std::string(3 * json_limits::kServiceReply.max_bytes, ' '));
  EXPECT_THROW(endless._http_get_json("https://127.0.0.1/m", Json::object()), TransportError);
  EXPECT_LE(endless.delivered(), json_limits::kServiceReply.max_bytes);
}

TEST(TransportReplyShape, AnErrorBodyOfBadShapeGivesTheGenericMessage) {
  // The transports keep at most 1 MiB of an error body.
  for (const auto& c : test::outside_json_cases(JsonLimits{.max_bytes = 1 << 20})) {
    std::string body = c.text;
    // Inserts a detail member right after the first character of each accepted text.
    if (c.accepted) body.replace(1, 0, "\"detail\": \"есть\", ");
    const TransportError e(FailureKind::Status, "HTTP 500", 500, body);
    EXPECT_EQ(_server_error_message(e), c.accepted ? "есть" : "Ошибка сервера (500)") << c.name;
  }
}

TEST_F(TransportTest, TheBodyStreamsToTheSinkInOrderAfterTheHead) {
  std::string blob(3 << 20, '\0');
  // The i*7 % 251 pattern means a piece that is lost, repeated or out of order changes the bytes;
  // with pieces of at most 1 MiB, 3 MiB needs more than one.
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 7 % 251);
  const auto s = service().scenario(Json{{"blobs", {{"b1", {{"base64", base64_encode(blob)}}}}}});
  std::string got;
  int pieces = 0;
  bool head_first = false;
  ReplySink sink;
  sink.on_head = [&](const ReplyHead& head) {
    // head_first is true only if no data reached the sink before on_head ran.
    head_first = got.empty();
    EXPECT_EQ(header_value(head.headers, "content-length"), std::to_string(blob.size()));
  };
  sink.on_data = [&](std::string_view piece) {
    EXPECT_LE(piece.size(), 1u << 20);
    ++pieces;
    got.append(piece);
  };
  EXPECT_EQ(transport->_urlopen(s.base() + "/api/v1/releases/blob/b1", 10s, sink).status, 200);
  EXPECT_TRUE(head_first);
  EXPECT_GT(pieces, 1);
  EXPECT_TRUE(got == blob);
}

TEST_F(TransportTest, ASinkThatThrowsStopsTheExchangeWithItsOwnFailure) {
  struct DiskFull : std::runtime_error {
    DiskFull() : std::runtime_error("disk full") {}
  };
  const auto s = service().scenario(Json{{"blobs", {{"b1", {{"repeat", "x"}, {"count", 4 << 20}}}}}});
  std::size_t got = 0;
  ReplySink sink;
  sink.on_data = [&](std::string_view piece) {
    got += piece.size();
    if (got > 100000) throw DiskFull();
  };
  // An exception thrown by on_data or on_head leaves _urlopen as its own type, not as a
  // TransportError.
  EXPECT_THROW(transport->_urlopen(s.base() + "/api/v1/releases/blob/b1", 10s, sink), DiskFull);
  // Fewer than 4 MiB counted shows reading stopped soon after the throw.
  EXPECT_LT(got, std::size_t{4 << 20});
  ReplySink refusing;
  refusing.on_head = [](const ReplyHead&) { throw DiskFull(); };
  EXPECT_THROW(transport->_urlopen(s.base() + "/api/v1/releases/blob/b1", 10s, refusing), DiskFull);
}

TEST_F(TransportTest, RangeRequestsGet206OrTheWholeBodyWhenTheServiceIgnoresThem) {
  const auto s = service().scenario(Json{
      {"blobs", {{"b1", {{"text", "0123456789"}}}}},
      {"routes", Json::array({Json{{"path", "/api/v1/releases/blob/b2"},
                                   {"reply", {{"blob", "b1"}, {"range", "ignore"}}}}})}});
  for (const auto& [name, status, body] :
       {std::tuple{"b1", 206, "456789"}, std::tuple{"b2", 200, "0123456789"}}) {
    SCOPED_TRACE(name);
    Request request;
    request.url = s.base() + "/api/v1/releases/blob/" + name;
    request.headers = {{"Range", "bytes=4-"}, {"Authorization", "Bearer t"}, {"X-Hwid", "py-x"}};
    std::string got;
    ReplySink sink;
    sink.on_data = [&](std::string_view piece) { got.append(piece); };
    const ReplyHead head = transport->_urlopen(request, 10s, sink);
    EXPECT_EQ(head.status, status);
    EXPECT_EQ(got, body);
    if (status == 206) {
      EXPECT_EQ(header_value(head.headers, "Content-Range"), "bytes 4-9/10");
    }
  }
}

TEST_F(TransportTest, RedirectsAreFollowedToTheFinalReply) {
  // The scenario starts empty because the Location header needs s.base(), which exists only once
  // the scenario does.
  const auto s = service().scenario(Json{});
  s.update(Json{{"routes", Json::array({Json{{"path", "/old"},
                                             {"reply", {{"status", 302}, {"headers", {{"Location", s.base() + "/new"}}}}}},
                                        Json{{"path", "/new"}, {"reply", {{"text", "moved here"}}}}})}});
  ReplyHead head;
  EXPECT_EQ(get_body(s.base() + "/old", &head), "moved here");
  EXPECT_EQ(head.status, 200);
}

TEST_F(TransportTest, AnUntrustedCertificateIsRefusedWithTheCertificateKind) {
  const std::string base = serve("GET", "/r", Json::array({Json{{"text", "secret page"}}}));
  // A transport built from an empty config does not trust the test CA.
  auto untrusting = make_transport({});
  test::TempDir logs("netdiag");
  DiagLog log(logs.path());
  std::string got;
  ReplySink sink;
  sink.on_data = [&](std::string_view piece) { got.append(piece); };
  const std::string url = scenario().base(Origin::Untrusted) + "/r";
  try {
    untrusting->_urlopen(url, 10s, sink);
    ADD_FAILURE() << "an unknown issuer was accepted";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), FailureKind::Certificate) << e.what();
    log._diag_log("manifest", e);
  }
  // Nothing reached the sink before the certificate was refused, and the diag log records the kind
  // as "certificate".
  EXPECT_TRUE(got.empty());
  EXPECT_NE(test::read_text(log.path()).find("] manifest: certificate: "), std::string::npos)
      << test::read_text(log.path());
#ifndef _WIN32
  // The same server passes once its CA is handed over.
  EXPECT_EQ(get_body(url), "secret page");
#endif
}

TEST_F(TransportTest, NetworkFailuresHaveTheirOwnKinds) {
  const auto s = service().scenario(Json{{"routes", Json::array({
      Json{{"path", "/cut"}, {"reply", {{"repeat", "a"}, {"count", 100000}, {"cut_after", 5000}}}},
      Json{{"path", "/reset"}, {"reply", {{"repeat", "a"}, {"count", 100000}, {"reset_after", 5000}}}},
  })}});
  struct Case {
    const char* name;
    std::string url;
    FailureKind kind;
    std::size_t bytes_before;  // what reached the sink before the failure
  };
  // Port 1 is refused; "cut" ends the stream after exactly 5000 bytes; "reset" is Closed with its
  // byte count unchecked, because zero skips the check; the ftp scheme is a Request failure.
  const Case cases[] = {
      {"refused", "http://127.0.0.1:1/x", FailureKind::Connection, 0},
      {"cut", s.base() + "/cut", FailureKind::Closed, 5000},
      {"reset", s.base() + "/reset", FailureKind::Closed, 0},
      {"bad scheme", "ftp://127.0.0.1/x", FailureKind::Request, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t got = 0;
    ReplySink sink;
    sink.on_data = [&](std::string_view piece) { got += piece.size(); };
    const TransportError e = failure_of([&] { transport->_urlopen(c.url, 10s, sink); });
    EXPECT_EQ(e.kind(), c.kind) << e.what();
    EXPECT_FALSE(std::string(e.what()).empty());
    if (c.bytes_before) {
      EXPECT_EQ(got, c.bytes_before);
    }
  }
}

TEST_F(TransportTest, AStallIsATimeoutAfterTheTimeoutAndNotBefore) {
  const auto s = service().scenario(Json{{"routes", Json::array({
      Json{{"path", "/body"}, {"reply", {{"text", "0123456789abcdef"}, {"stall_after", 4}, {"stall_seconds", 30}}}},
      Json{{"path", "/head"}, {"reply", {{"text", "late"}, {"delay", 30}}}},
  })}});
  // The body stalls after 4 bytes, or the head waits 30 s; with a 1500 ms timeout both are Timeout
  // failures, never sooner than 1500 ms and well before the 30 s wait ends.
  for (const char* path : {"/body", "/head"}) {
    SCOPED_TRACE(path);
    const auto start = Clock::now();
    const TransportError e = failure_of([&] { get_body(s.base() + path, nullptr, 1500ms); });
    const auto took = Clock::now() - start;
    EXPECT_EQ(e.kind(), FailureKind::Timeout) << e.what();
    EXPECT_GE(took, 1500ms);
    EXPECT_LT(took, 15s);
  }
}

TEST_F(TransportTest, TheTimeoutBoundsEachWaitNotTheWholeExchange) {
  // Ten pieces half a second apart: well over the timeout in all, never near it between pieces.
  const std::string base =
      serve("GET", "/slow", Json::array({Json{{"repeat", "x"}, {"count", 100}, {"trickle", {10, 0.5}}}}));
  const auto start = Clock::now();
  EXPECT_EQ(get_body(base + "/slow", nullptr, 3000ms), std::string(100, 'x'));
  // Nine half-second gaps take at least 4 s in all, past the 3000 ms timeout, yet the fetch still
  // succeeds.
  EXPECT_GE(Clock::now() - start, 4000ms);
}

TEST_F(TransportTest, RequestsFromManyThreadsAtOnce) {
  // 20000 copies of "0123456789" make the 200000-byte body each fetch must return in full.
  const auto s = service().scenario(Json{{"blobs", {{"b", {{"repeat", "0123456789"}, {"count", 20000}}}}}});
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 3; ++j) {
        try {
          // Exceptions are swallowed, so a failed fetch shows only as a lower count; all 24
          // fetches, 8 threads of 3 on the one shared transport, must succeed.
          if (get_body(s.base() + "/api/v1/releases/blob/b").size() == 200000) ++good;
        } catch (const std::exception&) {
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 24);
}

}  // namespace
}  // namespace velmora::net

namespace velmora {
namespace {

// The CA that velmora-bridge --ca-file puts into ApiConfig is the one the Api's transport trusts.
TEST(ApiTransport, TheConfiguredCaFileReachesTheTransport) {
  test::FakeService service;
  const auto s = service.scenario(Json{{"routes", Json::array({Json{{"path", "/r"}, {"reply", {{"text", "hello"}}}}})}});
  test::TempDir dir("api");
  ApiConfig config;
  config.ca_file = service.trusted_config().ca_file;
  Api api(test::make_layout(dir.path(), LayoutKind::Development), config);
  std::string got;
  net::ReplySink sink;
  sink.on_data = [&](std::string_view piece) { got.append(piece); };
  // With ca_file set, the Api's transport accepts the service's trusted origin.
  api.transport()._urlopen(s.base(test::Origin::Trusted) + "/r", std::chrono::seconds(10), sink);
  EXPECT_EQ(got, "hello");
  // An Api built without an ApiConfig must refuse the untrusted origin with a Certificate failure.
  Api plain(test::make_layout(dir / "other", LayoutKind::Development));
  try {
    plain.transport()._urlopen(s.base(test::Origin::Untrusted) + "/r", std::chrono::seconds(10), sink);
    ADD_FAILURE() << "the test CA was trusted without being configured";
  } catch (const net::TransportError& e) {
    EXPECT_EQ(e.kind(), net::FailureKind::Certificate) << e.what();
  }
}

}  // namespace
}  // namespace velmora
