#include "update/version.h"

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::update {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::int64_t> piece_value(std::string_view piece) {
  piece = trim(piece);
  bool negative = false;
  if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) {
    negative = piece.front() == '-';
    piece.remove_prefix(1);
  }
  if (piece.empty()) return std::nullopt;
  for (char c : piece)
    if (c < '0' || c > '9') return std::nullopt;
  std::int64_t value = 0;
  // A piece beyond 64 bits counts as no integer: such a manifest is refused, never obeyed.
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return negative ? -value : value;
}

}  // namespace

Version _parse_version(const Json& v) {
  const std::string text = text_form(v);
  const std::string_view s = trim(text);
  Version out;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const auto value = piece_value(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!value) return Version{0};
    out.push_back(*value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

}  // namespace velmora::update
