// The version order: two texts (split at the first NUL byte) are never each newer than the other,
// a version is never newer than itself, and its text form reads as the same version.
#include "fuzz_support.h"
#include "update/version.h"

using namespace velmora;
using update::_parse_version;
using update::is_newer;

namespace {

std::string text_of(const update::Version& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "." : "") + std::to_string(v[i]);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [a_text, b_text] = fuzz::split_at_nul(fuzz::text_of(data, size));
  Json a(std::string{a_text}), b(std::string{b_text});
  // Either side may also be any JSON value the release document could hold.
  if (auto parsed = parse_json(a_text, json_limits::kUpdateManifest)) a = *parsed;
  const update::Version va = _parse_version(a), vb = _parse_version(b);
  fuzz::check(!va.empty() && !vb.empty(), "an empty version");
  fuzz::check(!(is_newer(va, vb) && is_newer(vb, va)), "each newer than the other");
  fuzz::check(!is_newer(va, va), "newer than itself");
  fuzz::check(_parse_version(Json(text_of(va))) == va, "the text form reads as another version", text_of(va));
  return 0;
}
