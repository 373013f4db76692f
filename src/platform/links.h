// Second names for a file's data: a hard link where the volume allows it, else a copy that keeps
// what the original looked like.
#pragma once

#include <filesystem>

namespace velmora::platform {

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
