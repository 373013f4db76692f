/*
 * Builds JSON texts that sit on or beyond a reader's depth and size limits, plus a transport that
 * replays one fixed body.
 */
#include "support/outside_json.h"

#include <algorithm>

namespace velmora::test {

std::string object_of_depth(std::size_t depth) {
  // For depth 3 this gives {"k": [[]]}: the object is one level and two arrays make the rest, so
  // depth must be at least 1.
  return "{\"k\": " + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

// The fixed part {"k": ""} is 9 bytes, so bytes = 12 gives three x's and a text exactly 12 bytes
// long.
std::string object_of_size(std::size_t bytes) { return "{\"k\": \"" + std::string(bytes - 9, 'x') + "\"}"; }

std::vector<OutsideText> outside_json_cases(const JsonLimits& limits) {
  constexpr std::size_t kDeep = 100000;
  std::string objects;
  for (std::size_t i = 0; i < kDeep; ++i) objects += "{\"a\": ";
  // The innermost value is 1, followed by one closing brace for each of the 100,000 openings.
  objects += "1" + std::string(kDeep, '}');
  // The long string case is capped at max_bytes - 32, leaving room for its 21 bytes of framing, so
  // only depth counting inside strings can make it fail.
  return {
      {"100,000 nested arrays", std::string(kDeep, '[') + std::string(kDeep, ']'), false},
      {"100,000 nested arrays in a member", object_of_depth(kDeep), false},
      {"100,000 nested objects", objects, false},
      {"100,000 arrays never closed", std::string(kDeep, '['), false},
      {"100,000 mixed levels", std::string(kDeep / 2, '[') + "{\"a\": " + std::string(kDeep / 2, '[') + "]", false},
      {"brackets inside a string do not count",
       "{\"k\": 1, \"s\": \"" + std::string(std::min(kDeep, limits.max_bytes - 32), '[') + "\\\"[{\"}", true},
      {"exactly at the depth limit", object_of_depth(limits.max_depth), true},
      {"one level beyond the depth limit", object_of_depth(limits.max_depth + 1), false},
      {"exactly at the size limit", object_of_size(limits.max_bytes), true},
      {"one byte beyond the size limit", object_of_size(limits.max_bytes + 1), false},
  };
}

net::ReplyHead CannedTransport::_urlopen(const net::Request&, std::chrono::milliseconds,
                                              const net::ReplySink& sink) {
  net::ReplyHead head{.status = 200, .headers = {{"Content-Type", "application/json"}}};
  if (sink.on_head) sink.on_head(head);
  constexpr std::size_t kPiece = 1 << 20;
  // Reset on each call, so delivered() reports only the latest reply.
  delivered_ = 0;
  // A 2.5 MiB body goes out as pieces of 1, 1 and 0.5 MiB; a piece is counted only after on_data
  // returns.
  for (std::size_t at = 0; at < body_.size(); at += kPiece) {
    const std::string_view piece = std::string_view(body_).substr(at, kPiece);
    if (sink.on_data) sink.on_data(piece);
    delivered_ += piece.size();
  }
  return head;
}

}  // namespace velmora::test
