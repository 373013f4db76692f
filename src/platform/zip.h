// Opening a zip archive for minizip's reader by a path that may hold any character: on Windows
// through minizip's wide-character file functions, never through the ANSI code page.
#pragma once

#include <minizip/unzip.h>

#include <filesystem>

namespace velmora::platform {

// The open archive, or null when it cannot be opened or is no zip archive.
unzFile open_unzip(const std::filesystem::path& path);

}  // namespace velmora::platform
