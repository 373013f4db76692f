// The one dispatch table of the page bridge: operations by name with positional JSON arguments.
// Both web engines and the command-line harness call through here, and so do the tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/api.h"
#include "common/json.h"

namespace velmora {

struct BridgeReply {
  bool ok = false;       // false: the call itself could not be made
  Json result;           // with ok
  std::string error;     // without ok
};

// Never throws. Names that begin with "_" and names outside the table are refused; missing
// arguments take their defaults; a call with more arguments than the operation takes gets the
// operation's own failure result (an empty value for readers, ok false for actors).
BridgeReply dispatch(Api& api, std::string_view op, const Json& args);

// The public operations in the order in which the bridge object declares them.
std::vector<std::string> bridge_operations();

}  // namespace velmora
