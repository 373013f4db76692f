// A bot manifest as the service sends it: its shape is checked before anything is fetched, every
// blob it names is one of its files' text values, and every file's place is inside the
// application folder or refused.
#include <set>

#include "delivery/installation.h"
#include "delivery/preparation.h"
#include "fuzz_support.h"
#include "platform/paths.h"

using namespace velmora;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path base = [] {
    const fs::path b = fuzz::scratch() / "app";
    fs::create_directories(b / "sub");
    fs::create_symlink(fuzz::scratch(), b / "up");  // a link that leads out
    return b;
  }();
  static const auto resolved_base = platform::resolve_path(base);
  const auto manifest = parse_json(fuzz::text_of(data, size), json_limits::kServiceReply);
  if (!manifest) return 0;
  delivery::BotManifest m;
  try {
    m = delivery::read_bot_manifest(*manifest);
  } catch (const std::runtime_error&) {
    return 0;
  }
  fuzz::check(m.files.is_object() && m.sizes.is_object(), "files or sizes of the wrong shape passed");
  std::set<std::string> named;
  for (const auto& [path, blob] : m.files.items()) {
    fuzz::check(blob.is_string(), "a blob name that is no text passed");
    named.insert(blob.get<std::string>());
    if (const auto target = delivery::_safe_target(base, path))
      fuzz::check(resolved_base && platform::is_same_or_inside(*target, *resolved_base), "a file placed outside", path);
  }
  fuzz::check(std::set<std::string>(m.wanted.begin(), m.wanted.end()) == named && m.wanted.size() == named.size(),
              "the wanted blobs are not the distinct names");
  for (const auto& [name, value] : m.sizes.items()) {
    try {
      fuzz::check(delivery::manifest_size(value) >= 0, "a negative size passed");
    } catch (const std::runtime_error&) {
    }
  }
  return 0;
}
