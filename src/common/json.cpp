#include "common/json.h"

#include <optional>

namespace velmora {
namespace {

void dump_into(std::string& out, const Json& value, Escape escape) {
  const bool ascii = escape == Escape::NonAscii;
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += Json(it.key()).dump(-1, ' ', ascii, Json::error_handler_t::replace);
        out += ": ";
        dump_into(out, it.value(), escape);
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        dump_into(out, item, escape);
      }
      out += ']';
      break;
    }
    default:
      out += value.dump(-1, ' ', ascii, Json::error_handler_t::replace);
  }
}

}  // namespace

std::string dump_json(const Json& value, Escape escape) {
  std::string out;
  dump_into(out, value, escape);
  return out;
}

std::string text_form(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return dump_json(value, Escape::Keep);
}

std::size_t json_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > deepest) deepest = depth;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return deepest;
}

std::optional<Json> parse_json(std::string_view text, const JsonLimits& limits) {
  if (text.size() > limits.max_bytes || json_depth(text) > limits.max_depth) return std::nullopt;
  // The parser takes a NUL byte for the end of the text, so "{}" followed by a NUL and anything at
  // all would pass as "{}". JSON text holds no NUL byte anywhere, not even inside a string.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  Json parsed = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

}  // namespace velmora
