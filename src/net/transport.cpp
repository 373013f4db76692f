/*
 * Holds the parts of every transport that do not depend on the platform: naming failure kinds,
 * sorting any exception into a kind, header lookup, and the GET and JSON-post operations built on
 * the virtual _urlopen. The JSON post gathers the reply through a sink that caps its size, then
 * checks UTF-8 and parses it under the service-reply limits. _server_error_message reads the
 * status and body a TransportError carries, and falls back to a generic message.
 */
#include "net/transport.h"

#include <filesystem>
#include <system_error>

#include "common/text.h"
#include "platform/error.h"

namespace velmora::net {

std::string_view kind_name(FailureKind kind) {
  switch (kind) {
    case FailureKind::Certificate: return "certificate";
    case FailureKind::Tls: return "tls";
    case FailureKind::Connection: return "connection";
    case FailureKind::Timeout: return "timeout";
    case FailureKind::Closed: return "closed";
    case FailureKind::Protocol: return "protocol";
    case FailureKind::Status: return "status";
    case FailureKind::Json: return "json";
    case FailureKind::Request: return "request";
    case FailureKind::Network: return "network";
    case FailureKind::Os: return "os";
    case FailureKind::Error: return "error";
  }
  // Reached only when `kind` holds a value outside the enumerators; such a value is named "error".
  return "error";
}

FailureKind failure_kind(const std::exception& e) {
  // TransportError comes first because it carries its own kind; only OS and system errors become
  // Os.
  if (const auto* t = dynamic_cast<const TransportError*>(&e)) return t->kind();
  if (dynamic_cast<const platform::OsError*>(&e) || dynamic_cast<const std::system_error*>(&e))
    return FailureKind::Os;
  return FailureKind::Error;
}

std::optional<std::string> header_value(const Headers& headers, std::string_view name) {
  const std::string wanted = ascii_lower(name);
  // Both sides are lowercased, so "content-type" finds "Content-Type"; the first match wins.
  for (const auto& [n, v] : headers)
    if (ascii_lower(n) == wanted) return v;
  return std::nullopt;
}

ReplyHead Transport::_urlopen(const std::string& url, std::chrono::milliseconds timeout, const ReplySink& sink) {
  Request request;
  request.url = url;
  return _urlopen(request, timeout, sink);
}

Json Transport::_http_get_json(const std::string& url, const Json& payload, std::chrono::milliseconds timeout) {
  Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = dump_json(payload, Escape::NonAscii);
  std::string body;
  ReplySink sink;
  // A reply beyond the size any reader accepts is not JSON; it is not waited for to its end.
  sink.on_data = [&body](std::string_view piece) {
    // Written as a subtraction so it cannot overflow: every append was checked, so body.size()
    // never exceeds max_bytes. With max 1000, body 900 and a piece of 200, 200 > 100 and the
    // transfer stops.
    if (piece.size() > json_limits::kServiceReply.max_bytes - body.size())
      throw TransportError(FailureKind::Json, "the reply is larger than " +
                                                  std::to_string(json_limits::kServiceReply.max_bytes) + " bytes");
    body.append(piece);
  };
  _urlopen(request, timeout, sink);
  // The description names the size only: a reply may echo what was sent, and that is not for a log.
  if (!is_valid_utf8(body))
    throw TransportError(FailureKind::Json, "the reply is not UTF-8 text (" + std::to_string(body.size()) + " bytes)");
  auto parsed = parse_json(body, json_limits::kServiceReply);
  if (!parsed)
    throw TransportError(FailureKind::Json, "the reply is not JSON (" + std::to_string(body.size()) + " bytes)");
  return std::move(*parsed);
}

namespace {

// As the service's own error pages mean it: absent, null, false, zero and empty all say nothing.
bool says_something(const Json& detail) {
  switch (detail.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return detail.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    // Compared as a double, so integer 0 and 0.0 both say nothing.
    case Json::value_t::number_float: return detail.get<double>() != 0.0;
    case Json::value_t::string: return !detail.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !detail.empty();
    default: return false;
  }
}

}  // namespace

std::string _server_error_message(const std::exception& e) {
  try {
    const auto* failure = dynamic_cast<const TransportError*>(&e);
    const std::optional<int> code = failure ? failure->status() : std::nullopt;
    if (failure && is_valid_utf8(failure->body())) {
      // Only an object whose `detail` is present and says something gives the message; any other
      // parse result falls through to the status.
      if (auto parsed = parse_json(failure->body(), json_limits::kServiceReply); parsed && parsed->is_object() && parsed->contains("detail")) {
        const Json& detail = (*parsed)["detail"];
        if (says_something(detail)) return text_form(detail);
      }
    }
    // Status 503 with detail "" gives "Ошибка сервера (503)"; an exception that is not a
    // TransportError gives "?".
    return "Ошибка сервера (" + (code ? std::to_string(*code) : std::string("?")) + ")";
  } catch (...) {
    // Anything thrown while reading the body still yields a message, so the function never fails.
    return "Ошибка сервера (?)";
  }
}

}  // namespace velmora::net
