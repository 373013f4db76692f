// Installation into the application folder: every path of a mode's file list becomes a hard
// link to its blob in the cache, the install map (installed.json) records which revision of the
// mode is in place and which blobs it uses, and the start-up collection deletes the blobs that
// no record names. Installed files and cache blobs are two names of the same data, so collecting
// the cache never breaks an installed mode, even one whose bot is running.
//
// Every failure here is silent: a path that cannot be confined, a missing blob, a target that
// cannot be removed, a link and a copy that both fail, a map that cannot be written.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "platform/links.h"
#include "runtime/layout.h"

namespace velmora::delivery {

// The place of `rel_path` under `base`, or nothing when it would lie outside. Both are resolved
// with links and junctions followed as far as they exist; an absolute `rel_path`, or one with a
// drive, replaces the base; only the resolved result counts, so a path may leave and come back.
// Either kind of slash separates components. A network path (\\server\share) is refused before
// anything is resolved, so outside data never makes the launcher contact another computer.
std::optional<std::filesystem::path> _safe_target(const std::filesystem::path& base, std::string_view rel_path);

class Installation {
 public:
  explicit Installation(const Layout& layout);

  // Lays out a manifest's file list (an object: path relative to APP_DIR → blob name), in its
  // order. An existing file whose path ends in "_targets.json" is the player's own and stays.
  // Entries that cannot be installed are skipped. Never fails.
  void _materialize_from_cache(const Json& files) noexcept;

  // Records {revision, the distinct names sorted} under the mode: a replaced record keeps its
  // place, a new one goes to the end. One writer at a time; the map is replaced in one step
  // through installed.json.tmp. Never fails.
  void _mark_installed(std::string_view mode, const std::string& revision, const std::vector<std::string>& hashes) noexcept;

  // The install map; an empty object when the file is missing, unreadable or not an object.
  Json _installed_map() const;
  // The recorded revision; nothing without a record, with an empty one, or without `revision`.
  std::optional<std::string> _installed_revision(std::string_view mode) const;
  // Installed at least once and its program in place (development layout: the script exists).
  bool _bot_ready(std::string_view mode) const;

  // Deletes every regular file directly in the cache whose name, without a final ".part", no
  // record names. Runs at start-up only, when no preparation can run. Never fails.
  void _gc_cache() noexcept;

 private:
  class Targets;
  void install_one(Targets& targets, const platform::LinkFolder* cache, const std::string& rel_path,
                   const std::string& blob) const;
  bool install_in_new_folders(Targets& targets, const platform::LinkFolder& cache, const Json& files) const;

  Layout layout_;
  // Held from reading the map to the rename of the new one: two preparations that finish at
  // the same time do not lose each other's record.
  std::mutex installed_lock_;
};

}  // namespace velmora::delivery
