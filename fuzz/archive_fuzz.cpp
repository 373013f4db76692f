// The update archive reader on any bytes: a damaged or oversized archive is an ArchiveError, an
// archive with a member that would leave the stage writes nothing, and nothing is ever written
// outside the stage folder.
#include "delivery/installation.h"
#include "fuzz_support.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "update/archive.h"

using namespace velmora;
namespace fs = std::filesystem;

namespace {

// Every entry below `root`, links not followed.
std::vector<fs::path> entries(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    out.push_back(it->path());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path root = fuzz::scratch() / "archive";
  const fs::path zip = root / "update.zip", stage = root / "stage";
  fs::remove_all(root);
  fs::create_directories(stage);
  platform::write_file(zip, fuzz::text_of(data, size));
  const update::ArchiveLimits limits{.max_members = 64, .max_member_bytes = 1 << 20, .max_total_bytes = 4 << 20};
  const auto confine = [](const fs::path& base, const std::string& rel) { return delivery::_safe_target(base, rel); };
  bool escaping = false;
  try {
    escaping = update::extract_archive(zip, stage, confine, limits) == update::ExtractOutcome::Escaping;
  } catch (const update::ArchiveError&) {
  } catch (const std::system_error&) {
    // A member name the file system refuses.
  }
  const auto resolved_stage = platform::resolve_path(stage);
  for (const auto& p : entries(root)) {
    if (p == zip || p == stage) continue;
    fuzz::check(resolved_stage && platform::is_same_or_inside(p, stage), "written outside the stage", p.native());
    fuzz::check(!fs::is_symlink(p), "a link was written", p.native());
  }
  if (escaping) fuzz::check(fs::is_empty(stage), "an escaping archive wrote something");
  std::uintmax_t total = 0;
  for (const auto& p : entries(stage))
    if (fs::is_regular_file(fs::symlink_status(p))) total += fs::file_size(p);
  fuzz::check(total <= limits.max_total_bytes, "more written than the limit");
  return 0;
}
