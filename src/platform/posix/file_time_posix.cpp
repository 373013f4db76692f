// Only POSIX file times live here.
#include "platform/file_time.h"

#include <sys/stat.h>

namespace velmora::platform {

std::optional<std::int64_t> modified_ns(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace velmora::platform
