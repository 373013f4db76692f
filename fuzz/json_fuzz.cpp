// Every JSON text from outside goes through parse_json: beyond its limits nothing is built, and
// whatever it accepts has the depth the pre-scan saw and writes back in the house style to a
// text that reads back as the same document.
#include "common/json.h"
#include "fuzz_support.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  const JsonLimits limits[] = {json_limits::kPageMessage, JsonLimits{.max_bytes = 512, .max_depth = 3},
                               JsonLimits{.max_bytes = 1 << 16, .max_depth = 1}};
  for (const auto& l : limits) {
    const auto value = parse_json(text, l);
    if (!value) continue;
    fuzz::check(text.size() <= l.max_bytes, "accepted beyond the size limit");
    fuzz::check(json_depth(text) <= l.max_depth, "accepted beyond the depth limit");
    for (const Escape escape : {Escape::NonAscii, Escape::Keep}) {
      const std::string ours = dump_json(*value, escape);
      fuzz::check(json_depth(ours) == json_depth(text), "the pre-scan miscounts", ours);
      const auto again = parse_json(ours, JsonLimits{.max_bytes = ours.size(), .max_depth = l.max_depth});
      fuzz::check(again.has_value(), "the house style does not read back", ours);
      // Numbers beyond a double's range read as infinity and are written as null, so the test is
      // that one round trip settles the text, not that it equals the input.
      fuzz::check(dump_json(*again, escape) == ours, "the house style does not settle", ours);
    }
    fuzz::check(*value == Json(*value), "a copy differs");
  }
  return 0;
}
