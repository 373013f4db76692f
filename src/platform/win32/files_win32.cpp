// Only Win32-specific code: files through wide-character calls, shared for reading, writing and
// deletion so that a bot's log can be read and rotated while the bot still writes it.
#include <algorithm>
#include <windows.h>

#include "platform/error.h"
#include "platform/files.h"

namespace velmora::platform {
namespace {

// Used by every CreateFileW here, so no handle this file opens keeps another process from reading,
// writing, renaming or deleting the same file.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE open_read(const std::filesystem::path& path) {
  return CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

std::unique_ptr<File> File::open(const std::filesystem::path& path, Mode mode, Access) {
  // The defaults suit WriteTruncate, creating or emptying the file. Append asks for
  // FILE_APPEND_DATA alone, so every write lands at the end, and OPEN_ALWAYS creates a missing
  // file.
  DWORD access = GENERIC_WRITE, disposition = CREATE_ALWAYS;
  switch (mode) {
    case Mode::WriteTruncate: break;
    case Mode::Append: access = FILE_APPEND_DATA; disposition = OPEN_ALWAYS; break;
    case Mode::Read: access = GENERIC_READ; disposition = OPEN_EXISTING; break;
  }
  // Handles are created non-inheritable; a process start duplicates what a child needs.
  HANDLE h = CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw_last_error();
  // The handle is kept as an integer, and -1, the value of INVALID_HANDLE_VALUE, marks a closed
  // File for the destructor and close().
  return std::unique_ptr<File>(new File(reinterpret_cast<std::intptr_t>(h)));
}

File::~File() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

// WriteFile takes a DWORD length, so data goes out in pieces of at most 1 GiB; a short write loops
// over whatever is left.
void File::write(std::string_view data) {
  while (!data.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    if (!WriteFile(reinterpret_cast<HANDLE>(handle_), data.data(), chunk, &written, nullptr)) throw_last_error();
    data.remove_prefix(written);
  }
}

// One ReadFile of at most 1 GiB, which may return fewer bytes. 0 means end of file, and a pipe
// whose writer has closed reports the broken-pipe error as 0 too.
std::size_t File::read(char* buffer, std::size_t size) {
  DWORD n = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, want, &n, nullptr)) {
    if (GetLastError() == ERROR_BROKEN_PIPE) return 0;
    throw_last_error();
  }
  return n;
}

// An anonymous pipe with the default buffer size; with no security attributes neither end is
// inheritable.
Pipe make_pipe() {
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, nullptr, 0)) throw_last_error();
  Pipe p;
  p.read.reset(new File(reinterpret_cast<std::intptr_t>(r)));
  p.write.reset(new File(reinterpret_cast<std::intptr_t>(w)));
  return p;
}

void File::flush_to_disk() {
  if (!FlushFileBuffers(reinterpret_cast<HANDLE>(handle_))) throw_last_error();
}

// handle_ is cleared before CloseHandle, so a failed close throws once and the destructor does not
// close the handle again.
void File::close() {
  if (handle_ == -1) return;
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  handle_ = -1;
  if (!CloseHandle(h)) throw_last_error();
}

// True when deleted and false when the file or its folder is missing; any other error, such as
// access denied, throws.
bool remove_file(const std::filesystem::path& path) {
  if (DeleteFileW(path.c_str())) return true;
  const DWORD err = GetLastError();
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return false;
  throw_os_error(static_cast<int>(err));
}

void rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) throw_last_error();
}

// Reads up to max_bytes in 64 KiB steps and stops early at end of file. Nothing comes back when
// the file cannot be opened or a read fails.
std::optional<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  HANDLE h = open_read(path);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string out;
  char buffer[65536];
  while (out.size() < max_bytes) {
    DWORD n = 0;
    const auto want = static_cast<DWORD>(std::min(sizeof buffer, max_bytes - out.size()));
    if (!ReadFile(h, buffer, want, &n, nullptr)) {
      CloseHandle(h);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, n);
  }
  CloseHandle(h);
  return out;
}

void rename_replace_patiently(const std::filesystem::path& from, const std::filesystem::path& to,
                              std::chrono::milliseconds patience) {
  // Whoever holds one of the names (a bot reading auth.json, a scanner looking at a file just
  // closed, the handles of a process that has only just ended) lets go in a moment.
  const auto deadline = GetTickCount64() + static_cast<ULONGLONG>(std::max<long long>(patience.count(), 0));
  // Retries every 10 ms while the error says someone else holds a name. Any other error, or one
  // still present at the deadline, is thrown; a patience of 1 s gives about 100 attempts.
  for (;;) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return;
    const DWORD err = GetLastError();
    const bool in_use = err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION;
    if (!in_use || GetTickCount64() >= deadline) throw_os_error(static_cast<int>(err));
    Sleep(10);
  }
}

// Moves a finished temporary document over path, waiting up to one second for readers to let go.
void replace_document(const std::filesystem::path& tmp, const std::filesystem::path& path) {
  rename_replace_patiently(tmp, path, std::chrono::seconds(1));
}

// Creates missing ancestors from the top down. An existing folder is accepted, and an existing
// file of that name throws ERROR_DIRECTORY. Recursion stops at the root or where parent_path no
// longer changes the path.
void make_directories(const std::filesystem::path& path, Access) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return;
    throw_os_error(ERROR_DIRECTORY);
  }
  const auto parent = path.parent_path();
  if (!parent.empty() && parent != path && parent != path.root_path()) make_directories(parent, Access::Shared);
  // ERROR_ALREADY_EXISTS is accepted for a folder that another process made between the check and
  // this call.
  if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) throw_last_error();
}

// Overwrites the existing file through a single handle instead of renaming a new one over it, so
// the file keeps its identity and handles open elsewhere stay on it.
void rewrite_in_place(const std::filesystem::path& path, std::string_view data) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw_last_error();
  // The error is read before CloseHandle can change it and is then thrown.
  auto fail = [h] {
    const DWORD err = GetLastError();
    CloseHandle(h);
    throw_os_error(static_cast<int>(err));
  };
  auto set_end_at = [&](std::uint64_t size) {
    LARGE_INTEGER pos{};
    pos.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFilePointerEx(h, pos, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) fail();
  };
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h, &size)) fail();
  // Growing the file first claims its clusters, so a full disk fails here with the old bytes intact.
  if (static_cast<std::uint64_t>(size.QuadPart) < data.size()) set_end_at(data.size());
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(h, start, nullptr, FILE_BEGIN)) fail();
  std::string_view rest = data;
  while (!rest.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1u << 30));
    if (!WriteFile(h, rest.data(), chunk, &written, nullptr)) fail();
    rest.remove_prefix(written);
  }
  // Cuts off old bytes past the new data: with an old size of 100 and 60 new bytes, the last 40
  // go.
  set_end_at(data.size());
  if (!CloseHandle(h)) throw_last_error();
}

// Fills out with the last max_bytes of the file, reusing its buffer; false with out empty when the
// file cannot be opened or sized. With a total of 1000 and a maximum of 300, reading starts at
// offset 700.
bool read_tail_into(const std::filesystem::path& path, std::uint64_t max_bytes, std::string& out) {
  HANDLE h = open_read(path);
  if (h == INVALID_HANDLE_VALUE) {
    out.clear();
    return false;
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h, &size)) {
    CloseHandle(h);
    out.clear();
    return false;
  }
  const std::uint64_t total = static_cast<std::uint64_t>(size.QuadPart);
  const std::uint64_t start = total > max_bytes ? total - max_bytes : 0;
  LARGE_INTEGER pos{};
  pos.QuadPart = static_cast<LONGLONG>(start);
  SetFilePointerEx(h, pos, nullptr, FILE_BEGIN);
  // Shrinking keeps the bytes and growing fills only the part beyond the old size: both are read
  // over at once.
  out.resize(static_cast<std::size_t>(total - start));
  std::size_t got = 0;
  while (got < out.size()) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size() - got, 1u << 20));
    // A failed read or an early end, as when the file shrank meanwhile, stops the loop, and out is
    // cut to what was actually read.
    if (!ReadFile(h, out.data() + got, want, &n, nullptr) || n == 0) break;
    got += n;
  }
  CloseHandle(h);
  out.resize(got);
  return true;
}

}  // namespace velmora::platform
