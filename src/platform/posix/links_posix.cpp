// Only POSIX-specific code: link(2) and linkat(2), and a copy through descriptors that carries the permission
// bits and times over with fchmod and futimens.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/error.h"
#include "platform/links.h"

namespace velmora::platform {
namespace {

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::unique_ptr<LinkFolder> LinkFolder::open(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  try {
    return std::unique_ptr<LinkFolder>(new LinkFolder(folder, fd));
  } catch (...) {
    ::close(fd);
    throw;
  }
}

LinkFolder::~LinkFolder() { ::close(static_cast<int>(handle_)); }

bool link_by_name(const LinkFolder& from, const char* existing, const LinkFolder& to, const char* link) noexcept {
  // Without AT_SYMLINK_FOLLOW: a name that is a symbolic link is linked as itself, as link(2) does
  // here, and an existing `link` of any kind fails the call.
  return ::linkat(static_cast<int>(from.handle_), existing, static_cast<int>(to.handle_), link, 0) == 0;
}

void create_hard_link(const std::filesystem::path& existing, const std::filesystem::path& link) {
  if (::link(existing.c_str(), link.c_str()) != 0) throw_last_error();
}

void copy_file_with_metadata(const std::filesystem::path& from, const std::filesystem::path& to) {
  Descriptor in;
  in.fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) throw_last_error();
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) throw_last_error();

  std::filesystem::path tmp = to;
  tmp += ".tmp";
  Descriptor out;
  out.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out.fd < 0) throw_last_error();
  try {
    constexpr std::size_t kPiece = 1 << 20;
    const auto buffer = std::make_unique<char[]>(kPiece);
    for (;;) {
      const ssize_t n = ::read(in.fd, buffer.get(), kPiece);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_last_error();
      }
      if (n == 0) break;
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(out.fd, buffer.get() + done, static_cast<std::size_t>(n - done));
        if (w < 0) {
          if (errno == EINTR) continue;
          throw_last_error();
        }
        done += w;
      }
    }
    if (::fchmod(out.fd, st.st_mode & 07777) != 0) throw_last_error();
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.fd, times) != 0) throw_last_error();
    const int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0) throw_last_error();
    if (::rename(tmp.c_str(), to.c_str()) != 0) throw_last_error();
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
}

void mark_executable(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw_last_error();
  const mode_t wanted = st.st_mode | ((st.st_mode & 0444) >> 2);  // execute wherever it may be read
  if ((wanted & 07777) != (st.st_mode & 07777) && ::chmod(path.c_str(), wanted & 07777) != 0) throw_last_error();
}

}  // namespace velmora::platform
