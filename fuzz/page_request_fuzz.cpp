// A message from the page: told apart as a call, a window request or a bad message, and a reply
// that echoes the call's id and arguments reads back with both intact.
#include "fuzz_support.h"
#include "shell/bridge_host.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto message = shell::parse_page_message(fuzz::text_of(data, size));
  if (const auto* call = std::get_if<shell::PageCall>(&message)) {
    const std::string reply = shell::reply_text(call->id, BridgeOutcome{true, call->args, ""});
    const auto back = parse_json(reply, JsonLimits{.max_bytes = reply.size(), .max_depth = kJsonMaxDepth + 1});
    fuzz::check(back && back->is_object(), "a reply that does not read back", reply);
    fuzz::check(dump_json((*back)["id"]) == dump_json(call->id), "the reply lost the id", reply);
    fuzz::check(dump_json((*back)["result"]) == dump_json(call->args), "the reply lost the arguments", reply);
  } else if (const auto* bad = std::get_if<shell::BadMessage>(&message)) {
    fuzz::check(!bad->error.empty(), "a bad message without its reason");
    const std::string reply = shell::reply_text(bad->id, BridgeOutcome{false, nullptr, bad->error});
    fuzz::check(parse_json(reply, JsonLimits{.max_bytes = reply.size()}).has_value(), "a refusal that does not read back");
  }
  return 0;
}
