// Only Win32-specific code: the system's own lexical folding (GetFullPathNameW), then the longest
// part that exists opened and named again by the file system (GetFinalPathNameByHandleW), which
// follows symbolic links, junctions and mount points. Names compare as NTFS compares them.
#include <windows.h>

#include <string>
#include <vector>

#include "platform/paths.h"

namespace velmora::platform {
namespace {

bool same_name(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

std::optional<std::wstring> full_path(const std::wstring& in) {
  const DWORD need = GetFullPathNameW(in.c_str(), 0, nullptr, nullptr);
  if (need == 0) return std::nullopt;
  std::wstring out(need, L'\0');
  const DWORD got = GetFullPathNameW(in.c_str(), need, out.data(), nullptr);
  if (got == 0 || got >= need) return std::nullopt;
  out.resize(got);
  return out;
}

// The file system's own name for an open file or folder, in the plain form callers use.
std::optional<std::wstring> final_name(HANDLE h) {
  std::wstring buffer(512, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    buffer.resize(n + 1);
  }
  if (buffer.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + buffer.substr(8);
  if (buffer.rfind(L"\\\\?\\", 0) == 0 && buffer.size() >= 6 && buffer[5] == L':') return buffer.substr(4);
  return buffer;
}

// Characters no Windows name may hold; a colon past the drive would name a stream.
bool holds_forbidden_character(const std::filesystem::path& relative) {
  for (const auto& part : relative) {
    for (wchar_t c : part.native())
      if (c < 32 || c == L'<' || c == L'>' || c == L':' || c == L'"' || c == L'|' || c == L'?' || c == L'*')
        return true;
  }
  return false;
}

}  // namespace

std::filesystem::path join_path(const std::filesystem::path& base, const std::filesystem::path& rel) {
  if (rel.empty()) return base;
  if (rel.has_root_name()) {
    if (!rel.has_root_directory() && same_name(rel.root_name().native(), base.root_name().native()))
      return base / rel.relative_path();
    return rel;
  }
  if (rel.has_root_directory()) return base.root_name() / rel;
  return base / rel;
}

std::optional<std::filesystem::path> resolve_path(const std::filesystem::path& path) {
  const std::wstring& in = path.native();
  if (in.empty() || in.find(L'\0') != std::wstring::npos) return std::nullopt;
  const bool device_asked = in.size() >= 4 && is_separator(in[0]) && is_separator(in[1]) &&
                            (in[2] == L'.' || in[2] == L'?') && is_separator(in[3]);
  const auto full = full_path(in);
  if (!full) return std::nullopt;
  // A reserved name (CON, NUL, COM1, ...) turns into a device path; never a file of ours.
  if (!device_asked && full->size() >= 4 && (*full)[0] == L'\\' && (*full)[1] == L'\\' &&
      ((*full)[2] == L'.' || (*full)[2] == L'?') && (*full)[3] == L'\\')
    return std::nullopt;
  std::filesystem::path lexical(*full);
  if (holds_forbidden_character(lexical.relative_path())) return std::nullopt;
  while (lexical.has_relative_path() && lexical.filename().empty()) lexical = lexical.parent_path();

  std::filesystem::path prefix = lexical;
  std::vector<std::filesystem::path> rest;
  for (;;) {
    HANDLE h = CreateFileW(prefix.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      const auto name = final_name(h);
      CloseHandle(h);
      if (!name) return std::nullopt;
      std::filesystem::path out(*name);
      for (auto it = rest.rbegin(); it != rest.rend(); ++it) out /= *it;
      return out;
    }
    const DWORD err = GetLastError();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return std::nullopt;
    // Nothing exists, not even the drive: the path stays as the system folded it.
    if (!prefix.has_relative_path()) return lexical;
    rest.push_back(prefix.filename());
    prefix = prefix.parent_path();
  }
}

std::optional<std::filesystem::path> resolve_below(const std::filesystem::path& resolved_base,
                                                   const std::filesystem::path& rel) {
  // The system folds ".." before the file system sees the path, so there is no walk to share.
  return resolve_path(join_path(resolved_base, rel));
}

bool is_same_or_inside(const std::filesystem::path& path, const std::filesystem::path& base) {
  std::filesystem::path p = path, b = base;
  p.make_preferred();
  b.make_preferred();
  auto pi = p.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi) {
    if (bi->empty()) continue;
    while (pi != p.end() && pi->empty()) ++pi;
    if (pi == p.end() || !same_name(pi->native(), bi->native())) return false;
    ++pi;
  }
  return true;
}

}  // namespace velmora::platform
