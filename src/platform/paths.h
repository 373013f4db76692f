// Paths as the file system itself sees them: joined the way the system joins them, resolved
// through links and junctions, and compared the way the system compares names. This is what
// keeps a path taken from outside data inside the folder it is meant for.
#pragma once

#include <filesystem>
#include <optional>

namespace velmora::platform {

// `rel` joined to `base` by the system's rules: a `rel` that is absolute, or names another drive,
// replaces the base; on Windows a `rel` that starts with a separator keeps only the base's drive,
// and one with the base's own drive but no separator ("C:x") is taken relative to the base.
std::filesystem::path join_path(const std::filesystem::path& base, const std::filesystem::path& rel);

// The absolute, canonical form of `path`: "." and ".." folded, every link and junction followed
// as far as the path exists; the part that does not exist yet is kept as written. Nothing when
// the path cannot be resolved: a character that paths cannot hold, a component or a whole path
// that is too long, a loop of links, a folder that may not be searched, a device name or a
// network path that only a network request could resolve.
std::optional<std::filesystem::path> resolve_path(const std::filesystem::path& path);

// The same as resolve_path(join_path(resolved_base, rel)) for a base that resolve_path gave,
// without resolving the base once more: for laying out many files below one folder.
std::optional<std::filesystem::path> resolve_below(const std::filesystem::path& resolved_base,
                                                   const std::filesystem::path& rel);

// True when `path` is `base` or lies inside it. Both should come from resolve_path. Whole
// components are compared, as the file system compares names: without regard to letter case on
// Windows, byte for byte elsewhere ("/app" never contains "/application" nor, on Linux, "/APP").
bool is_same_or_inside(const std::filesystem::path& path, const std::filesystem::path& base);

}  // namespace velmora::platform
