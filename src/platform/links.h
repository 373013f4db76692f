// Second names for a file's data: a hard link where the volume allows it, else a copy that keeps
// what the original looked like.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

namespace velmora::platform {

// A folder held open for making many links by name alone, from it or into it: a long path is
// walked once, when the folder is opened, and not again for every file.
class LinkFolder {
 public:
  // Nothing when the folder cannot be opened.
  static std::unique_ptr<LinkFolder> open(const std::filesystem::path& folder);
  ~LinkFolder();
  LinkFolder(const LinkFolder&) = delete;
  LinkFolder& operator=(const LinkFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  LinkFolder(std::filesystem::path path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  friend bool link_by_name(const LinkFolder&, const std::filesystem::path::value_type*, const LinkFolder&,
                           const std::filesystem::path::value_type*) noexcept;
  std::filesystem::path path_;
  std::intptr_t handle_;  // the open descriptor on POSIX; unused on Windows, where the path serves
};

// create_hard_link for two plain names, each inside its open folder. False whenever the system
// refuses, for whatever reason: callers then take the way that tells the reasons apart.
bool link_by_name(const LinkFolder& from, const std::filesystem::path::value_type* existing, const LinkFolder& to,
                  const std::filesystem::path::value_type* link) noexcept;

// Creates `link` as another name of the data of `existing`. Throws OsError when the volume
// refuses: other volume, no hard links on this file system, too many links, `link` exists.
void create_hard_link(const std::filesystem::path& existing, const std::filesystem::path& link);

// Copies `from` to `to` with its modification time and attributes (permission bits on POSIX,
// read-only/hidden/... on Windows). The copy is written beside `to` and renamed over it only
// once it is whole, so a failed copy never leaves a shortened file. Throws OsError.
void copy_file_with_metadata(const std::filesystem::path& from, const std::filesystem::path& to);

// Lets the system run the file as a program: the execute bits, where a file's mode decides that
// (POSIX; the mode belongs to the data, so every hard link of it gains them). Nothing on Windows,
// where the name decides. Throws OsError.
void mark_executable(const std::filesystem::path& path);

}  // namespace velmora::platform
