// Only POSIX-specific code: file names are bytes, minizip's default functions take them as they are.
#include "platform/zip.h"

namespace velmora::platform {

unzFile open_unzip(const std::filesystem::path& path) { return unzOpen64(path.c_str()); }

}  // namespace velmora::platform
