// Only Win32-specific code: minizip's CreateFileW-based file functions on the UTF-16 path.
#include <windows.h>

// iowin32.h relies on the declarations that unzip.h brings in.
#include "platform/zip.h"

#include <minizip/iowin32.h>

namespace velmora::platform {

unzFile open_unzip(const std::filesystem::path& path) {
  zlib_filefunc64_def functions;
  fill_win32_filefunc64W(&functions);
  return unzOpen2_64(path.c_str(), &functions);
}

}  // namespace velmora::platform
