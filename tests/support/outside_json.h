// Texts of bad shape for every reader of JSON from outside: nesting far beyond any stack, and each
// reader's own limits, exactly at them and one beyond.
#pragma once

#include <string>
#include <vector>

#include "common/json.h"
#include "net/transport.h"

namespace velmora::test {

struct OutsideText {
  std::string name;
  std::string text;
  bool accepted;  // the reader takes it as JSON; otherwise it is treated as a text that is not JSON
};

// {"k": [[...]]} with `depth` levels in all (at least 1).
std::string object_of_depth(std::size_t depth);
// {"k": "xx..."} of exactly `bytes` bytes (at least 9).
std::string object_of_size(std::size_t bytes);

// The deep-nesting cases and the edges of `limits`. Every accepted text is an object whose member
// "k" holds something other than a string of "[" or "{", so a reader's result tells which it took.
std::vector<OutsideText> outside_json_cases(const JsonLimits& limits);

// A service that answers every request with status 200 and the same body, in pieces of at most
// 1 MiB as the real transports hand them on.
class CannedTransport : public net::Transport {
 public:
  explicit CannedTransport(std::string body) : body_(std::move(body)) {}
  net::ReplyHead _urlopen(const net::Request& request, std::chrono::milliseconds timeout,
                               const net::ReplySink& sink) override;
  using net::Transport::_urlopen;
  std::size_t delivered() const { return delivered_; }  // body bytes the sink took

 private:
  std::string body_;
  std::size_t delivered_ = 0;
};

}  // namespace velmora::test
