// The Linux transport: libcurl with OpenSSL. Verification uses the system's trust store (plus a
// test CA when one is configured); servers without secure renegotiation are accepted through
// SSL_OP_LEGACY_SERVER_CONNECT, set on every TLS context libcurl makes. Proxies come from the
// user's environment (http_proxy, https_proxy, no_proxy), as libcurl reads them.
#ifndef _WIN32

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <exception>
#include <mutex>

#include "net/transport.h"
#include "platform/files.h"

namespace velmora::net {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kErrorBodyLimit = 1 << 20;

// What every TLS context gets. Built once before any other thread, only read afterwards.
struct SslConfig {
  std::vector<X509*> extra_anchors;
  bool hooks_available = true;
  ~SslConfig() {
    for (X509* cert : extra_anchors) X509_free(cert);
  }
};

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  const auto* config = static_cast<const SslConfig*>(user);
  SSL_CTX_set_options(ctx, SSL_OP_LEGACY_SERVER_CONNECT);
  // The anchors join the store libcurl fills from the system's bundle; they do not replace it.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (X509* cert : config->extra_anchors) {
    // Each context gets a copy of its own: contexts of transfers on other threads never touch
    // one certificate object at once.
    X509* copy = X509_dup(cert);
    if (!copy) continue;
    X509_check_purpose(copy, -1, 0);
    X509_STORE_add_cert(store, copy);
    X509_free(copy);
  }
  return CURLE_OK;
}

struct Exchange {
  const ReplySink* sink = nullptr;
  CURL* curl = nullptr;
  std::chrono::milliseconds timeout{};
  ReplyHead head;        // the headers of the reply being read (a new status line starts over)
  int& status = head.status;
  bool decided = false;  // the final reply is known: its first body byte arrived or it ended
  bool error_status = false;
  std::string error_body;
  std::exception_ptr sink_failure;
  Clock::time_point last_activity = Clock::now();
  curl_off_t seen_down = 0, seen_up = 0;
  bool stalled = false;
  // Header lines and pieces of the body only note that something arrived; the progress callback,
  // which libcurl calls after every read, turns that into a time with one look at the clock rather
  // than one per line.
  bool arrived = false;

  void active() { arrived = true; }

  // Called when the reply that carries the body is known to be the final one.
  void decide() {
    if (decided) return;
    decided = true;
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    status = static_cast<int>(code);
    if (status < 200 || status > 299) {
      error_status = true;
      return;
    }
    if (sink->on_head) sink->on_head(head);
  }
};

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return std::string(s);
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  x->active();
  if (line.rfind("HTTP/", 0) == 0) {
    x->head.headers.clear();
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    x->head.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::string_view piece(data, size * count);
  x->active();
  try {
    x->decide();
    if (x->error_status) {
      // Enough of an error reply to read its message; the rest is not waited for.
      const std::size_t room = kErrorBodyLimit - x->error_body.size();
      x->error_body.append(piece.substr(0, room));
      return x->error_body.size() >= kErrorBodyLimit ? CURL_WRITEFUNC_ERROR : piece.size();
    }
    if (x->sink->on_data) x->sink->on_data(piece);
  } catch (...) {
    x->sink_failure = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
  return piece.size();
}

// libcurl's own speed limit averages over seconds of history; the timeout here is per wait, so
// the time since the last byte in either direction is measured directly.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* x = static_cast<Exchange*>(user);
  const auto now = Clock::now();
  if (down != x->seen_down || up != x->seen_up || x->arrived) {
    x->seen_down = down;
    x->seen_up = up;
    x->arrived = false;
    x->last_activity = now;
    return 0;
  }
  if (now - x->last_activity > x->timeout) {
    x->stalled = true;
    return 1;
  }
  return 0;
}

FailureKind classify(CURLcode code) {
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return FailureKind::Certificate;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
      return FailureKind::Tls;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
      return FailureKind::Connection;
    case CURLE_OPERATION_TIMEDOUT:
      return FailureKind::Timeout;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
      return FailureKind::Closed;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_BAD_CONTENT_ENCODING:
      return FailureKind::Protocol;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return FailureKind::Request;
    default:
      return FailureKind::Network;
  }
}

// Handles are kept for the next request: each keeps its connections, TLS sessions, DNS answers
// and the trust store it loaded, so a run of blob requests to one host pays for one handshake.
class HandlePool {
 public:
  ~HandlePool() {
    for (CURL* c : idle_) curl_easy_cleanup(c);
  }
  CURL* take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        CURL* c = idle_.back();
        idle_.pop_back();
        return c;
      }
    }
    return curl_easy_init();
  }
  void give_back(CURL* c) {
    curl_easy_reset(c);
    std::lock_guard lock(mutex_);
    if (idle_.size() < kKeep) {
      idle_.push_back(c);
      return;
    }
    curl_easy_cleanup(c);
  }

 private:
  static constexpr std::size_t kKeep = 16;
  std::mutex mutex_;
  std::vector<CURL*> idle_;
};

struct EasyHandle {
  HandlePool& pool;
  CURL* curl = pool.take();
  curl_slist* headers = nullptr;
  ~EasyHandle() {
    curl_slist_free_all(headers);
    if (curl) pool.give_back(curl);
  }
};

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(const TransportConfig& config) : config_(config) { SSL_CONTEXT = _build_ssl_context(); }

  ReplyHead _urlopen(const Request& request, std::chrono::milliseconds timeout, const ReplySink& sink) override {
    EasyHandle easy{pool_};
    if (!easy.curl) throw TransportError(FailureKind::Network, "libcurl could not start a transfer");
    CURL* c = easy.curl;
    Exchange x;
    x.sink = &sink;
    x.curl = c;
    x.timeout = timeout;
    char error_text[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed as a browser would, but never from https down to http.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, request.url.rfind("https:", 0) == 0 ? "https" : "http,https");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);
    if (SSL_CONTEXT->hooks_available) {
      curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
      curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, SSL_CONTEXT.get());
    }
#if LIBCURL_VERSION_NUM >= 0x075700
    // A cached store would be one filled before the extra anchors were added to it.
    if (!SSL_CONTEXT->extra_anchors.empty()) curl_easy_setopt(c, CURLOPT_CA_CACHE_TIMEOUT, 0L);
#endif

    if (request.method == "POST") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
    } else if (request.method != "GET") {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (!request.body.empty() || request.method == "POST") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    for (const auto& [name, value] : request.headers)
      easy.headers = curl_slist_append(easy.headers, (name + ": " + value).c_str());
    // A body is sent at once; waiting for "100 Continue" would only add a second of delay.
    if (!request.body.empty()) easy.headers = curl_slist_append(easy.headers, "Expect:");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, easy.headers);

    const CURLcode code = curl_easy_perform(c);
    if (x.sink_failure) std::rethrow_exception(x.sink_failure);
    // A reply without a body is decided only now; a sink that throws here throws to the caller.
    if (code == CURLE_OK) x.decide();
    // The status decides even when the error reply's body could not be read to its end.
    if (x.error_status)
      throw TransportError(FailureKind::Status, "HTTP " + std::to_string(x.status), x.status, std::move(x.error_body));
    if (x.stalled)
      throw TransportError(FailureKind::Timeout,
                           "no data for " + std::to_string(timeout.count()) + " ms (curl " +
                               std::to_string(static_cast<int>(CURLE_OPERATION_TIMEDOUT)) + ")");
    if (code != CURLE_OK) {
      const std::string text = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
      throw TransportError(classify(code), text + " (curl " + std::to_string(static_cast<int>(code)) + ")");
    }
    return std::move(x.head);
  }

 private:
  std::unique_ptr<SslConfig> _build_ssl_context() {
    static std::once_flag curl_ready;
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    auto config = std::make_unique<SslConfig>();
    // Without the hook (a libcurl on another TLS library) the default verifying setup is used.
    if (CURL* probe = curl_easy_init()) {
      config->hooks_available = curl_easy_setopt(probe, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx) == CURLE_OK;
      curl_easy_cleanup(probe);
    }
    if (config_.ca_file) {
      if (auto pem = platform::read_file(*config_.ca_file)) {
        BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
        while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
          // OpenSSL fills a certificate's cached extensions on first use, under the certificate's
          // own lock, while reading them elsewhere without it; filled here, before any transfer,
          // the loaded anchors are only read afterwards.
          X509_check_purpose(cert, -1, 0);
          config->extra_anchors.push_back(cert);
        }
        BIO_free(bio);
        // The end of the file leaves a "no start line" behind; it must not be read as a later
        // connection's error.
        ERR_clear_error();
      }
    }
    return config;
  }

  TransportConfig config_;
  std::unique_ptr<SslConfig> SSL_CONTEXT;
  HandlePool pool_;  // after SSL_CONTEXT: its handles point at it and go first
};

}  // namespace

std::unique_ptr<Transport> make_transport(const TransportConfig& config) {
  return std::make_unique<CurlTransport>(config);
}

}  // namespace velmora::net

#endif
