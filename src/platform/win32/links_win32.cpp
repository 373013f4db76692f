// Only Win32-specific code: CreateHardLinkW, and CopyFileW, which carries the attributes and the
// last-write time over by itself.
#include <windows.h>

#include "platform/error.h"
#include "platform/links.h"

namespace velmora::platform {

// Windows makes a link from two full paths only; the folder keeps its path for them.
std::unique_ptr<LinkFolder> LinkFolder::open(const std::filesystem::path& folder) {
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return nullptr;
  return std::unique_ptr<LinkFolder>(new LinkFolder(folder, 0));
}

LinkFolder::~LinkFolder() = default;

bool link_by_name(const LinkFolder& from, const wchar_t* existing, const LinkFolder& to, const wchar_t* link) noexcept {
  try {
    return CreateHardLinkW((to.path() / link).c_str(), (from.path() / existing).c_str(), nullptr) != 0;
  } catch (...) {
    return false;
  }
}

void create_hard_link(const std::filesystem::path& existing, const std::filesystem::path& link) {
  if (!CreateHardLinkW(link.c_str(), existing.c_str(), nullptr)) throw_last_error();
}

void copy_file_with_metadata(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::path tmp = to;
  tmp += L".tmp";
  if (!CopyFileW(from.c_str(), tmp.c_str(), FALSE)) throw_last_error();
  if (!MoveFileExW(tmp.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    const DWORD err = GetLastError();
    SetFileAttributesW(tmp.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(tmp.c_str());
    throw_os_error(static_cast<int>(err));
  }
}

void mark_executable(const std::filesystem::path&) {}

}  // namespace velmora::platform
