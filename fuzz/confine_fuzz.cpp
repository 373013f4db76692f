// Path confinement: for any relative path from outside, the place it gets is inside its base
// folder, or it is refused. The base holds links that lead out, to itself and in a loop.
#include "delivery/installation.h"
#include "fuzz_support.h"
#include "platform/paths.h"

using namespace velmora;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path base = [] {
    const fs::path b = fuzz::scratch() / "base";
    fs::create_directories(b / "inner" / "deep");
    fs::create_directories(fuzz::scratch() / "outside");
    fs::create_symlink(fuzz::scratch() / "outside", b / "out");
    fs::create_symlink("../..", b / "inner" / "up2");
    fs::create_symlink(".", b / "self");
    fs::create_symlink("loop_b", b / "loop_a");
    fs::create_symlink("loop_a", b / "loop_b");
    fs::create_symlink("/", b / "root");
    return b;
  }();
  static const auto resolved_base = platform::resolve_path(base);
  fuzz::check(resolved_base.has_value(), "the base does not resolve");
  const std::string rel(fuzz::text_of(data, size));
  if (const auto target = delivery::_safe_target(base, rel)) {
    fuzz::check(target->is_absolute(), "a relative result", rel);
    fuzz::check(platform::is_same_or_inside(*target, *resolved_base), "a result outside the base", rel);
    for (const auto& part : *target) fuzz::check(part != "..", "a result that still climbs", rel);
    // What exists of it must really lie inside: resolving it again gives itself.
    const auto again = platform::resolve_path(*target);
    fuzz::check(again && platform::is_same_or_inside(*again, *resolved_base), "a result that leads out when resolved", rel);
  }
  return 0;
}
