// The transport of every request the launcher itself sends to the service: one TLS client
// configuration built at start, one operation that runs an exchange and streams the reply body
// to the caller, one that posts JSON and parses the JSON reply, and the user's message for an
// error reply. The page's own requests go through the web view, not through here.
//
// Failure kinds. Every failure of an exchange is a TransportError with one of these kinds; its
// text is the description the system (libcurl/OpenSSL on Linux, WinHTTP on Windows) gave, with
// the system's error number in brackets. The kind's name is what netdiag.log and the user's
// "no connection" message show.
//
//   certificate  the server's certificate failed verification: unknown issuer, wrong host name,
//                expired, revoked
//   tls          any other TLS failure: handshake refused, no common protocol, renegotiation
//   connection   the host could not be resolved or reached, or refused the connection; also
//                when a proxy could not be resolved, reached or refused
//   timeout      connecting, or one read of the reply, took longer than the timeout
//   closed       the other side closed or reset the connection before the reply was complete
//   protocol     the other side answered, but not with HTTP that can be read (also a redirect loop)
//   status       the final reply had a status outside 200 to 299; carries the code and the body
//   json         a reply that should be JSON was not UTF-8 JSON
//   request      the request itself could not be made: a malformed URL or an unsupported scheme
//   network      a failure of the HTTP client outside the kinds above
//   os           a failure of this computer outside the network: a disk, a permission
//   error        anything else
//
// The last two are for callers that log their own failures beside network ones (the updater);
// the transport itself never raises them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

namespace velmora::net {

using namespace std::chrono_literals;

// Timeout of each blob request, and the default of a JSON post: it bounds each blocking step
// (connecting, each read), not the exchange as a whole.
inline constexpr std::chrono::milliseconds DL_TIMEOUT = 60s;
inline constexpr std::chrono::milliseconds MANIFEST_TIMEOUT = 12s;
inline constexpr int DL_WORKERS = 8;
inline constexpr int DL_429_RETRIES = 30;
inline constexpr std::chrono::milliseconds DL_429_WAIT = 2000ms;

enum class FailureKind { Certificate, Tls, Connection, Timeout, Closed, Protocol, Status, Json, Request, Network, Os, Error };

// The one-word name of a kind ("certificate", "tls", ...), as listed above.
std::string_view kind_name(FailureKind kind);

class TransportError : public std::runtime_error {
 public:
  TransportError(FailureKind kind, const std::string& text, std::optional<int> status = std::nullopt,
                 std::string body = {})
      : std::runtime_error(text), kind_(kind), status_(status), body_(std::move(body)) {}
  FailureKind kind() const { return kind_; }
  // With kind Status: the final status code and the start of the reply body (at most 1 MiB).
  std::optional<int> status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  FailureKind kind_;
  std::optional<int> status_;
  std::string body_;
};

// The kind of any failure: a TransportError's own, Os for failures of the operating system or
// the file system, Error for the rest.
FailureKind failure_kind(const std::exception& e);

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first header of that name, compared without regard to case.
std::optional<std::string> header_value(const Headers& headers, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;   // sent as given, besides those the HTTP client adds by itself
  std::string body;  // sent when not empty
};

struct ReplyHead {
  int status = 0;    // the final status, 200 to 299
  Headers headers;   // of the final reply, after redirects
};

// Where a successful reply goes while it arrives. on_head is called once, before any piece of
// the body; on_data with each piece in order (a piece is at most 1 MiB). Either may throw to stop
// the exchange: the transfer is abandoned and that exception reaches the caller of _urlopen
// unchanged. Both run on the thread that called _urlopen.
struct ReplySink {
  std::function<void(const ReplyHead&)> on_head;
  std::function<void(std::string_view)> on_data;
};

struct TransportConfig {
  // A CA certificate (PEM) trusted in addition to the system's store; for test servers. The
  // Windows transport cannot add an anchor to WinHTTP's verification and does not use it.
  std::optional<std::filesystem::path> ca_file;
};

// Safe to use from several threads at once; built before any other thread exists.
class Transport {
 public:
  virtual ~Transport() = default;

  // One exchange with the shared TLS configuration. Returns the head of a successful reply once
  // its whole body went to the sink. A final status outside 200 to 299 is a Status failure (the
  // sink sees nothing of that reply); every other failure has its own kind. `timeout` bounds
  // connecting and each wait for more of the reply.
  virtual ReplyHead _urlopen(const Request& request, std::chrono::milliseconds timeout, const ReplySink& sink) = 0;
  // A plain GET of a bare URL.
  ReplyHead _urlopen(const std::string& url, std::chrono::milliseconds timeout, const ReplySink& sink);

  // Despite its name a POST: `payload` in the house JSON style with \u escapes, the one header
  // Content-Type: application/json, and the whole reply parsed as JSON, whatever its type. Every
  // failure goes to the caller as it is; a reply that is not UTF-8 JSON is a Json failure.
  Json _http_get_json(const std::string& url, const Json& payload, std::chrono::milliseconds timeout = DL_TIMEOUT);
};

// libcurl with OpenSSL on Linux, WinHTTP on Windows. Builds the shared TLS configuration
// (SSL_CONTEXT) once, here.
std::unique_ptr<Transport> make_transport(const TransportConfig& config = {});

// The user's message for an error reply: the reply's `detail` when it is a JSON object with a
// `detail` that is present and not empty, else "Ошибка сервера ({code})" ("?" without a code).
// Never fails.
std::string _server_error_message(const std::exception& e);

}  // namespace velmora::net
