// Modification times at the file system's own precision (nanoseconds on Linux, 100 ns on
// Windows), which std::filesystem does not keep on every system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace velmora::platform {

// Nanoseconds since 1970-01-01 00:00 UTC; nothing when the file cannot be examined.
std::optional<std::int64_t> modified_ns(const std::filesystem::path& path);

}  // namespace velmora::platform
