// The Windows transport: WinHTTP, the system's own HTTP stack, so the launcher's requests meet the
// same certificate store (with the roots antivirus products add), the same proxy settings and
// the same TLS implementation as the web view's. WinHTTP offers no switch for servers without
// secure renegotiation; SChannel's own defaults decide that here. It cannot add a trust anchor
// to its verification either, so TransportConfig::ca_file is not used on Windows.
#ifdef _WIN32

#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <cstdio>
#include <exception>

#include "common/text.h"
#include "net/transport.h"

namespace velmora::net {
namespace {

// Cap on the bytes kept from a non-2xx reply's body. 1 << 20 is 1,048,576, and reading stops once
// that many are held.
constexpr std::size_t kErrorBodyLimit = 1 << 20;
// Size of each WinHttpReadData call: 256 * 1024 = 262,144 bytes. One heap buffer of this size
// serves a whole exchange.
constexpr DWORD kPiece = 256 * 1024;
// The secure-failure flags that point at the certificate rather than the handshake. If any of them
// was reported for the exchange, classify turns a generic ERROR_WINHTTP_SECURE_FAILURE into
// FailureKind::Certificate.
constexpr DWORD kCertificateFlags =
    WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED | WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT |
    WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED | WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA |
    WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID | WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID |
    WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE;

// Owns one WinHTTP handle and closes it when it goes out of scope. Copying is deleted so that a
// handle is closed only once.
struct Handle {
  HINTERNET h = nullptr;
  Handle() = default;
  explicit Handle(HINTERNET handle) : h(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h) WinHttpCloseHandle(h);
  }
};

// FormatMessageW allocates the text; its n characters are copied and the buffer is released with
// LocalFree. Trailing CR, LF, spaces and periods are trimmed so that a suffix such as " (WinHTTP
// 12002)" can follow. A code with no text gives an empty string.
std::wstring message_text(DWORD flags, HMODULE module, DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(flags | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS, module, code, 0,
                                 reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n && buffer ? std::wstring(buffer, n) : std::wstring();
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' || text.back() == L'.'))
    text.pop_back();
  return text;
}

// WinHTTP's own message texts live in winhttp.dll, not in the system's message table; where
// neither has one (Wine), the common ones are named here in the system's own words.
std::string winhttp_text(DWORD code) {
  std::wstring text = message_text(FORMAT_MESSAGE_FROM_HMODULE, GetModuleHandleW(L"winhttp.dll"), code);
  if (text.empty()) text = message_text(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code);
  std::string out = narrow(text);
  if (out.empty()) {
    switch (code) {
      case ERROR_WINHTTP_TIMEOUT: out = "The operation timed out"; break;
      case ERROR_WINHTTP_NAME_NOT_RESOLVED: out = "The server name or address could not be resolved"; break;
      case ERROR_WINHTTP_CANNOT_CONNECT: out = "A connection with the server could not be established"; break;
      case ERROR_WINHTTP_CONNECTION_ERROR: out = "The connection with the server was terminated abnormally"; break;
      case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: out = "The server response could not be parsed"; break;
      case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: out = "An error occurred in the secure channel support"; break;
      case ERROR_WINHTTP_SECURE_FAILURE: out = "A security error occurred"; break;
      case ERROR_WINHTTP_SECURE_INVALID_CA: out = "The certificate authority is invalid or incorrect"; break;
      case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: out = "The certificate's host name does not match"; break;
      case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: out = "The certificate has expired or is not yet valid"; break;
      default: out = "WinHTTP error";
    }
  }
  // The code is always appended, even to the fallback text. A timeout with no module text reads
  // "The operation timed out (WinHTTP 12002)".
  return out + " (WinHTTP " + std::to_string(code) + ")";
}

// Maps a WinHTTP or socket error code to the FailureKind callers see. secure_flags holds what
// on_status recorded and matters only for ERROR_WINHTTP_SECURE_FAILURE. Unlisted codes become
// FailureKind::Network.
FailureKind classify(DWORD code, DWORD secure_flags) {
  switch (code) {
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return FailureKind::Certificate;
    case ERROR_WINHTTP_SECURE_FAILURE:
      // Example: with only ..._CERT_DATE_INVALID recorded this gives Certificate. With no flags
      // recorded (0) it stays Tls, and that is the case fail_secure probes further.
      return secure_flags & kCertificateFlags ? FailureKind::Certificate : FailureKind::Tls;
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return FailureKind::Tls;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case WSAECONNREFUSED:
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH:
    case WSAHOST_NOT_FOUND:
    case ERROR_WINHTTP_AUTODETECTION_FAILED:
    case ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT:
    case ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT:
      return FailureKind::Connection;
    // Some WinHTTP implementations (Wine's) pass the socket's own error through.
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:
      return FailureKind::Timeout;
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_RESEND_REQUEST:
      return FailureKind::Closed;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
    case ERROR_WINHTTP_REDIRECT_FAILED:
    case ERROR_WINHTTP_HEADER_NOT_FOUND:
      return FailureKind::Protocol;
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return FailureKind::Request;
    default:
      return FailureKind::Network;
  }
}

// Per-request state handed to WinHTTP as the send call's context value, so that on_status can
// reach it. It starts at 0 and keeps the flags of the last secure-failure notification.
struct Exchange {
  DWORD secure_flags = 0;
};

// Copies the flag word out of info for secure-failure notifications. It ignores calls without a
// context or with less than a DWORD of data.
void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && context && info && length >= sizeof(DWORD))
    reinterpret_cast<Exchange*>(context)->secure_flags = *static_cast<const DWORD*>(info);
}

// Turns WINHTTP_QUERY_RAW_HEADERS_CRLF text into name/value pairs, in order and with duplicates
// kept. Example: "HTTP/1.1 200 OK\r\nA: b\r\n\r\n" skips the status line and yields ("A", "b").
// The empty closing lines are dropped because they have no colon.
Headers parse_raw_headers(const std::wstring& raw) {
  Headers headers;
  std::size_t start = raw.find(L"\r\n");  // past the status line
  while (start != std::wstring::npos && start < raw.size()) {
    start += 2;
    const std::size_t end = raw.find(L"\r\n", start);
    const std::wstring line = raw.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    if (const auto colon = line.find(L':'); colon != std::wstring::npos) {
      // Only the first colon splits, so "Host: a:80" keeps the value "a:80". Names are kept as
      // sent, with no trimming or case folding.
      std::wstring name = line.substr(0, colon), value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == L' ' || value.front() == L'\t')) value.erase(0, 1);
      while (!value.empty() && (value.back() == L' ' || value.back() == L'\t')) value.pop_back();
      headers.emplace_back(narrow(name), narrow(value));
    }
    // With no further CRLF, end is npos, which ends the loop after the last line has been parsed.
    start = end;
  }
  return headers;
}

class WinHttpTransport final : public Transport {
 public:
  // The configuration is not read; _build_ssl_context opens the session. If that fails,
  // SSL_CONTEXT stays null and requests fail where their connection is opened.
  explicit WinHttpTransport(const TransportConfig&) { _build_ssl_context(); }
  ~WinHttpTransport() override {
    if (SSL_CONTEXT) WinHttpCloseHandle(SSL_CONTEXT);
  }

  // One blocking exchange: crack the URL, connect, send, read the status and headers, then stream
  // the body to the sink. Every failure is thrown as TransportError, and only a 2xx reply returns
  // its head.
  ReplyHead _urlopen(const Request& request, std::chrono::milliseconds timeout, const ReplySink& sink) override {
    // Declared before the handles, so it outlives them and any callback that writes into it.
    Exchange x;
    const std::wstring url = widen(request.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    // Lengths of -1 make WinHttpCrackUrl point into url instead of copying. host and target are
    // therefore built from pointer and length while url is still alive.
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
        static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) fail(GetLastError(), x);
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
      fail(ERROR_WINHTTP_UNRECOGNIZED_SCHEME, x);
    const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
    target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (target.empty()) target = L"/";

    // A fresh connection handle per request in the shared session. It and req are closed on every
    // exit, thrown or returned.
    Handle connection(WinHttpConnect(SSL_CONTEXT, host.c_str(), parts.nPort, 0));
    if (!connection.h) fail(GetLastError(), x);
    const std::wstring method = widen(request.method);
    Handle req(WinHttpOpenRequest(connection.h, method.c_str(), target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                  WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0));
    if (!req.h) fail(GetLastError(), x);

    // Each blocking step gets the timeout, not the exchange as a whole.
    const int t = static_cast<int>(timeout.count());
    // Resolve, connect, send and receive each get t milliseconds. The wait for the reply headers
    // is set separately below.
    WinHttpSetTimeouts(req.h, t, t, t, t);
    DWORD header_timeout = static_cast<DWORD>(t);
    WinHttpSetOption(req.h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &header_timeout, sizeof header_timeout);
    // The exchange's address is passed as the context in WinHttpSendRequest, and that is where
    // on_status finds it.
    WinHttpSetStatusCallback(req.h, on_status, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);
    // Only on the fallback session, which does not resolve the user's proxy by itself.
    if (ie_proxy_) apply_ie_proxy(req.h, url);

    std::wstring headers;
    // Each header becomes "Name: value\r\n". The -1 length below tells WinHTTP that the string is
    // null-terminated.
    for (const auto& [name, value] : request.headers) headers += widen(name) + L": " + widen(value) + L"\r\n";
    void* body = request.body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(request.body.data());
    const DWORD body_size = static_cast<DWORD>(request.body.size());
    // The whole body goes with the send, so the total length equals body_size.
    if (!WinHttpSendRequest(req.h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            static_cast<DWORD>(-1L), body, body_size, body_size, reinterpret_cast<DWORD_PTR>(&x))) {
      const DWORD code = GetLastError();
      // Only send failures of HTTPS requests get the certificate probe. fail_secure never returns,
      // so the fail below is reached only for plain HTTP.
      if (secure) fail_secure(code, x, host, parts.nPort, timeout);
      fail(code, x);
    }
    // Failures while waiting for the reply are classified without a probe.
    if (!WinHttpReceiveResponse(req.h, nullptr)) fail(GetLastError(), x);

    DWORD status = 0, size = sizeof status;
    if (!WinHttpQueryHeaders(req.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &status, &size, WINHTTP_NO_HEADER_INDEX))
      fail(GetLastError(), x);
    ReplyHead head;
    head.status = static_cast<int>(status);
    head.headers = raw_headers(req.h);

    // Only a 2xx reply reaches the sink. Any other status has its body kept in error_body and ends
    // in a Status error.
    const bool success = status >= 200 && status <= 299;
    std::string error_body;
    if (success && sink.on_head) sink.on_head(head);

    // Known only without Transfer-Encoding and with a Content-Length that parses.
    const auto expected = expected_length(head.headers);
    std::uint64_t received = 0;
    // Left unfilled: WinHTTP writes what it read, and clearing a quarter of a megabyte first would
    // cost each small blob more than its own bytes do.
    const std::unique_ptr<char[]> buffer(new char[kPiece]);
    for (;;) {
      DWORD n = 0;
      if (!WinHttpReadData(req.h, buffer.get(), kPiece, &n)) {
        // The status decides even when the error reply's body could not be read to its end.
        if (!success) break;
        fail(GetLastError(), x);
      }
      if (n == 0) break;
      received += n;
      if (!success) {
        // error_body is below the limit at the top of each pass, so the subtraction cannot wrap.
        // Example: with 1,000,000 bytes held and a full 262,144-byte read, 48,576 bytes are
        // appended and the loop stops.
        error_body.append(buffer.get(), std::min<std::size_t>(n, kErrorBodyLimit - error_body.size()));
        if (error_body.size() >= kErrorBodyLimit) break;
        continue;
      }
      if (sink.on_data) sink.on_data(std::string_view(buffer.get(), n));
    }
    if (!success)
      throw TransportError(FailureKind::Status, "HTTP " + std::to_string(status), static_cast<int>(status),
                           std::move(error_body));
    // WinHTTP may report the end of a body that the server cut short as an ordinary end.
    if (expected && received < *expected)
      throw TransportError(FailureKind::Closed, "the connection closed after " + std::to_string(received) + " of " +
                                                    std::to_string(*expected) + " bytes");
    return head;
  }

 private:
  // Opens the session that every request's connection lives in. When only the fallback open
  // succeeds, ie_proxy_ makes _urlopen apply the user's proxy settings per request.
  void _build_ssl_context() {
    // The user's proxy settings, automatic configuration included (Windows 8.1 and later).
    SSL_CONTEXT = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0);
    if (!SSL_CONTEXT) {
      // Older systems: the machine's WinHTTP proxy, and the user's Internet settings per request.
      SSL_CONTEXT = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                WINHTTP_NO_PROXY_BYPASS, 0);
      ie_proxy_ = true;
    }
    if (!SSL_CONTEXT) return;
    // The highest version both sides support is negotiated; TLS 1.3 only where the system has it.
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    // A refused set is retried with TLS 1.3 dropped and TLS 1.1 added. The retry's result is not
    // checked.
    if (!WinHttpSetOption(SSL_CONTEXT, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
      protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_1;
      WinHttpSetOption(SSL_CONTEXT, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
    }
  }

  // Never returns. The kind comes from classify, and the message carries the code as text and as a
  // number.
  [[noreturn]] static void fail(DWORD code, const Exchange& x) {
    throw TransportError(classify(code, x.secure_flags), winhttp_text(code));
  }

  // A TLS failure that WinHTTP did not attribute to the certificate may still be one: some
  // implementations (Wine's) report a refused chain as a plain secure-channel error. The server's
  // certificate is then fetched by a bare HEAD of "/" that ignores certificate errors - nothing of
  // the caller's request, no header and no body goes with it - and checked against the system's
  // store with the SSL policy. Only the diagnosis depends on this; the request has failed already.
  [[noreturn]] void fail_secure(DWORD code, const Exchange& x, const std::wstring& host, INTERNET_PORT port,
                                std::chrono::milliseconds timeout) {
    // Only a plain TLS failure is probed. Any other kind goes straight to fail.
    if (classify(code, x.secure_flags) == FailureKind::Tls) {
      if (auto problem = certificate_problem(host, port, timeout))
        throw TransportError(FailureKind::Certificate, winhttp_text(code) + ": " + *problem);
    }
    fail(code, x);
  }

  // Returns the refusal text when the server's chain fails the SSL policy for host. It returns
  // nothing when the chain passes, or when the probe cannot connect, send or obtain a certificate.
  std::optional<std::string> certificate_problem(const std::wstring& host, INTERNET_PORT port,
                                                 std::chrono::milliseconds timeout) {
    Handle connection(WinHttpConnect(SSL_CONTEXT, host.c_str(), port, 0));
    if (!connection.h) return std::nullopt;
    Handle probe(WinHttpOpenRequest(connection.h, L"HEAD", L"/", nullptr, WINHTTP_NO_REFERER,
                                    WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    if (!probe.h) return std::nullopt;
    const int t = static_cast<int>(timeout.count());
    WinHttpSetTimeouts(probe.h, t, t, t, t);
    DWORD ignore = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                   SECURITY_FLAG_IGNORE_CERT_DATE_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
    // The ignore flags let the handshake finish despite the errors being diagnosed, so the
    // certificate can be read after the send. Redirects are off so the probe stays on this host.
    WinHttpSetOption(probe.h, WINHTTP_OPTION_SECURITY_FLAGS, &ignore, sizeof ignore);
    DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(probe.h, WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects, sizeof no_redirects);
    if (!WinHttpSendRequest(probe.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
      return std::nullopt;
    PCCERT_CONTEXT cert = nullptr;
    DWORD size = sizeof cert;
    // Read after the send. size is a pointer's size because the option yields a context pointer,
    // which is freed below.
    if (!WinHttpQueryOption(probe.h, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) || !cert) return std::nullopt;

    std::optional<std::string> problem;
    // The usage field is a non-const pointer, hence the cast of the library constant.
    LPSTR server_auth = const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH);
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    // AND-matching a single identifier requires the chain to allow server authentication.
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = &server_auth;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    // The certificate's own store is searched as an additional store, so intermediates that
    // arrived with it can complete the chain.
    if (CertGetCertificateChain(nullptr, cert, nullptr, cert->hCertStore, &para, 0, nullptr, &chain)) {
      std::wstring name = host;
      SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
      ssl.cbSize = sizeof ssl;
      ssl.dwAuthType = AUTHTYPE_SERVER;
      // Makes the SSL policy check host against the certificate's names as well.
      ssl.pwszServerName = name.data();
      CERT_CHAIN_POLICY_PARA policy{};
      policy.cbSize = sizeof policy;
      policy.pvExtraPolicyPara = &ssl;
      CERT_CHAIN_POLICY_STATUS status{};
      status.cbSize = sizeof status;
      // The call can succeed for a refused chain: the verdict is status.dwError, and 0 means the
      // chain passed.
      if (CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status) && status.dwError != 0) {
        std::string text = narrow(message_text(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, status.dwError));
        char hex[16];
        // "0x" plus eight upper-case hex digits, which fits the 16-byte buffer.
        std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(status.dwError));
        problem = (text.empty() ? std::string("the certificate chain was refused") : text) + " (" + hex + ")";
      }
      // Released on every path that acquired them: the chain first, then the certificate.
      CertFreeCertificateChain(chain);
    }
    CertFreeCertificateContext(cert);
    return problem;
  }

  // Two calls. The first, with no buffer, only learns the size in bytes; the second fills the
  // buffer. A zero size or a failed second call gives no headers.
  static Headers raw_headers(HINTERNET req) {
    DWORD size = 0;
    WinHttpQueryHeaders(req, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &size, WINHTTP_NO_HEADER_INDEX);
    if (size == 0) return {};
    // One character beyond the reported size leaves room for a terminator. The resize below keeps
    // size / sizeof(wchar_t) characters.
    std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(req, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                             WINHTTP_NO_HEADER_INDEX))
      return {};
    raw.resize(size / sizeof(wchar_t));
    return parse_raw_headers(raw);
  }

  // stoull skips leading whitespace and ignores trailing text, so "12abc" expects 12. Text without
  // leading digits, or a value out of range, gives no expectation.
  static std::optional<std::uint64_t> expected_length(const Headers& headers) {
    if (header_value(headers, "Transfer-Encoding")) return std::nullopt;
    const auto length = header_value(headers, "Content-Length");
    if (!length) return std::nullopt;
    try {
      return std::stoull(*length);
    } catch (...) {
      return std::nullopt;
    }
  }

  // Resolves the user's Internet settings for this URL. An auto-config script is preferred to
  // auto-detection, and the fixed proxy is used only when neither finds one. Every returned string
  // is released with GlobalFree after the options are set.
  void apply_ie_proxy(HINTERNET req, const std::wstring& url) {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&ie)) return;
    WINHTTP_PROXY_INFO info{};
    bool found = false;
    if (ie.fAutoDetect || ie.lpszAutoConfigUrl) {
      WINHTTP_AUTOPROXY_OPTIONS options{};
      options.dwFlags = ie.lpszAutoConfigUrl ? WINHTTP_AUTOPROXY_CONFIG_URL : WINHTTP_AUTOPROXY_AUTO_DETECT;
      // Both DHCP and DNS discovery are allowed. fAutoLogonIfChallenged lets the script request
      // answer an authentication challenge with the user's credentials.
      options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
      options.lpszAutoConfigUrl = ie.lpszAutoConfigUrl;
      options.fAutoLogonIfChallenged = TRUE;
      found = WinHttpGetProxyForUrl(SSL_CONTEXT, url.c_str(), &options, &info);
      if (found) WinHttpSetOption(req, WINHTTP_OPTION_PROXY, &info, sizeof info);
    }
    if (!found && ie.lpszProxy) {
      // Field order is access type, proxy list, bypass list.
      WINHTTP_PROXY_INFO named{WINHTTP_ACCESS_TYPE_NAMED_PROXY, ie.lpszProxy, ie.lpszProxyBypass};
      WinHttpSetOption(req, WINHTTP_OPTION_PROXY, &named, sizeof named);
    }
    if (info.lpszProxy) GlobalFree(info.lpszProxy);
    if (info.lpszProxyBypass) GlobalFree(info.lpszProxyBypass);
    if (ie.lpszAutoConfigUrl) GlobalFree(ie.lpszAutoConfigUrl);
    if (ie.lpszProxy) GlobalFree(ie.lpszProxy);
    if (ie.lpszProxyBypass) GlobalFree(ie.lpszProxyBypass);
  }

  HINTERNET SSL_CONTEXT = nullptr;  // the session every request opens its connection in
  // True only when the automatic-proxy session could not be opened.
  bool ie_proxy_ = false;
};

}  // namespace

// Factory for the Windows build. The configuration is passed on but not read.
std::unique_ptr<Transport> make_transport(const TransportConfig& config) {
  return std::make_unique<WinHttpTransport>(config);
}

}  // namespace velmora::net

#endif
