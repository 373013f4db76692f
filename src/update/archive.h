// Unpacking the update archive into the stage folder. Every member's place comes from the one
// confinement rule of installation; a single member that would leave the stage folder refuses
// the whole archive before anything of it is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace velmora::update {

// The confined absolute path of `rel_path` inside `base`, or nothing when it would leave it.
using ConfineFn =
    std::function<std::optional<std::filesystem::path>(const std::filesystem::path& base, const std::string& rel_path)>;

// An update archive holds one executable; these bounds only keep a hostile or broken one from
// filling the disk or the player's time.
struct ArchiveLimits {
  std::size_t max_members = 1000;
  std::uint64_t max_member_bytes = std::uint64_t{256} << 20;
  std::uint64_t max_total_bytes = std::uint64_t{256} << 20;
};

// A damaged archive (truncated, not a zip, bad CRC) or one beyond the limits.
class ArchiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class ExtractOutcome {
  Extracted,
  Escaping,  // some member would leave the stage folder: nothing was written
};

// Folder entries (names ending in "/") are skipped; every other member is written under its own
// relative name, sub-folders created, an existing file replaced. Throws ArchiveError, and OsError
// or std::filesystem::filesystem_error when a file cannot be written.
ExtractOutcome extract_archive(const std::filesystem::path& zip, const std::filesystem::path& stage,
                               const ConfineFn& confine, const ArchiveLimits& limits = {});

}  // namespace velmora::update
