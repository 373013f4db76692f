// Only POSIX-specific code: files through descriptors opened close-on-exec.
#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/error.h"
#include "platform/files.h"

namespace velmora::platform {

std::unique_ptr<File> File::open(const std::filesystem::path& path, Mode mode, Access access) {
  // Every descriptor is close-on-exec, so children started by Process::start do not inherit it.
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::WriteTruncate: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    case Mode::Append: flags |= O_WRONLY | O_CREAT | O_APPEND; break;
    case Mode::Read: flags |= O_RDONLY; break;
  }
  // The 0600/0644 mode only applies when the file is created, and the umask can narrow it further.
  const int fd = ::open(path.c_str(), flags, access == Access::OwnerOnly ? 0600 : 0644);
  if (fd < 0) throw_last_error();
  // A leftover file keeps the mode it was created with; a secret must not inherit a wider one.
  if (access == Access::OwnerOnly && mode != Mode::Read && ::fchmod(fd, 0600) != 0) {
    // errno is saved first because ::close may overwrite it.
    const int err = errno;
    ::close(fd);
    throw_os_error(err);
  }
  return std::unique_ptr<File>(new File(fd));
}

File::~File() {
  // A handle of -1 means close() already ran; here a failing close is ignored.
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

void File::write(std::string_view data) {
  // write may accept fewer bytes than offered, so the loop resends the rest; EINTR retries the
  // same remainder.
  while (!data.empty()) {
    const ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_last_error();
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::size_t File::read(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), buffer, size);
    // 0 means end of file; only EINTR is retried, any other error throws.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw_last_error();
  }
}

Pipe make_pipe() {
  int fds[2];
  // pipe2 sets close-on-exec on both ends at once; a dup2 in Process::start gives the child a copy
  // without that flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_last_error();
  Pipe p;
  p.read.reset(new File(fds[0]));
  p.write.reset(new File(fds[1]));
  return p;
}

void File::flush_to_disk() {
  if (::fsync(static_cast<int>(handle_)) != 0) throw_last_error();
}

void File::close() {
  if (handle_ < 0) return;
  const int fd = static_cast<int>(handle_);
  // The handle is cleared before ::close, so neither a second close() nor the destructor touches
  // the number again, even when close fails.
  handle_ = -1;
  if (::close(fd) != 0) throw_last_error();
}

bool remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0) return true;
  // A file that is already gone returns false instead of throwing.
  if (errno == ENOENT) return false;
  throw_last_error();
}

void rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw_last_error();
}

// An open file never stands in the way of a rename here.
void rename_replace_patiently(const std::filesystem::path& from, const std::filesystem::path& to, std::chrono::milliseconds) {
  // The wait is ignored; this is a plain rename.
  rename_replace(from, to);
}
void replace_document(const std::filesystem::path& from, const std::filesystem::path& to) { rename_replace(from, to); }

std::optional<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buffer[65536];
  // Reading stops at max_bytes without error: a 100000-byte file with max_bytes 70000 takes 65536
  // then 4464 bytes. A failed open or read gives nullopt, and an empty file gives an empty string.
  while (out.size() < max_bytes) {
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, max_bytes - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

void rewrite_in_place(const std::filesystem::path& path, std::string_view data) {
  // No O_TRUNC, so the old bytes stay until each one is overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw_last_error();
  auto fail = [fd](int code) {
    ::close(fd);
    throw_os_error(code);
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail(errno);
  if (static_cast<std::uint64_t>(st.st_size) < data.size()) {
    // Claiming the blocks first turns a full disk into a clean failure before any old byte changes.
    const int r = ::posix_fallocate(fd, 0, static_cast<off_t>(data.size()));
    // EOPNOTSUPP and EINVAL mean the filesystem cannot reserve space; writing goes on without the
    // reservation.
    if (r != 0 && r != EOPNOTSUPP && r != EINVAL) fail(r);
  }
  std::size_t done = 0;
  while (done < data.size()) {
    // pwrite writes at the explicit offset `done`, so a short write continues exactly where it
    // stopped.
    const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // Truncation comes after the writes, so a longer old file loses only its tail: with 10 old bytes
  // and 6 new ones, bytes 6 to 9 are cut.
  if (::ftruncate(fd, static_cast<off_t>(data.size())) != 0) fail(errno);
  // fail is not used here because the descriptor is already released, even when close reports an
  // error.
  if (::close(fd) != 0) throw_last_error();
}

void make_directories(const std::filesystem::path& path, Access access) {
  struct stat st {};
  // An existing folder is accepted as it is; an existing non-folder throws ENOTDIR.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw_os_error(ENOTDIR);
  }
  // Parents are created first, each with the same access; the `parent_path() != path` test stops
  // the recursion at "/".
  if (path.has_parent_path() && path.parent_path() != path) make_directories(path.parent_path(), access);
  // EEXIST is tolerated, so a folder that appeared after the stat does not fail the call.
  if (::mkdir(path.c_str(), access == Access::OwnerOnly ? 0700 : 0755) != 0 && errno != EEXIST) throw_last_error();
}

bool read_tail_into(const std::filesystem::path& path, std::uint64_t max_bytes, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // On failure `out` is emptied, so no earlier contents remain.
    out.clear();
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    out.clear();
    return false;
  }
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  // With size 1000 and max_bytes 300, start is 700 and bytes 700 to 999 are read.
  const std::uint64_t start = size > max_bytes ? size - max_bytes : 0;
  // Shrinking keeps the bytes and growing fills only the part beyond the old size: both are read
  // over at once.
  out.resize(static_cast<std::size_t>(size - start));
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(start + got));
    if (n < 0 && errno == EINTR) continue;
    // End of file or an error stops the loop early; `out` is cut to what was read and the call
    // still returns true.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return true;
}

}  // namespace velmora::platform
