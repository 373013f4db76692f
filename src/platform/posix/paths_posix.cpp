// Only POSIX-specific code: resolution one component at a time with lstat and readlink, so that
// ".." after a link climbs out of the link's target, as the kernel does.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>

#include "platform/paths.h"

namespace velmora::platform {
namespace {

constexpr int kMaxLinks = 40;  // the kernel's own limit before ELOOP

void push_components_front(std::deque<std::string>& queue, const std::string& text) {
  std::deque<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t slash = text.find('/', start);
    const std::size_t end = slash == std::string::npos ? text.size() : slash;
    if (end > start) parts.emplace_back(text.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  queue.insert(queue.begin(), parts.begin(), parts.end());
}

}  // namespace

std::filesystem::path join_path(const std::filesystem::path& base, const std::filesystem::path& rel) {
  if (rel.empty()) return base;
  if (rel.is_absolute()) return rel;
  return base / rel;
}

namespace {

// Walks `queue` from the already resolved folder `resolved`, following links as the kernel does.
std::optional<std::filesystem::path> walk(std::string resolved, std::deque<std::string> queue) {
  int links = 0;
  while (!queue.empty()) {
    std::string part = std::move(queue.front());
    queue.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      const auto slash = resolved.find_last_of('/');
      resolved.erase(slash == 0 ? 1 : slash);
      continue;
    }
    std::string next = resolved == "/" ? "/" + part : resolved + "/" + part;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      // What does not exist yet is taken as written; a later ".." may lead back to what does.
      if (errno == ENOENT || errno == ENOTDIR) {
        resolved = std::move(next);
        continue;
      }
      return std::nullopt;
    }
    if (!S_ISLNK(st.st_mode)) {
      resolved = std::move(next);
      continue;
    }
    if (++links > kMaxLinks) return std::nullopt;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    for (;;) {
      const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
      if (n < 0) return std::nullopt;
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    if (target.empty()) return std::nullopt;
    // A relative target continues from the link's own folder, which `resolved` still is.
    if (target.front() == '/') resolved = "/";
    push_components_front(queue, target);
  }
  return std::filesystem::path(resolved);
}

}  // namespace

std::optional<std::filesystem::path> resolve_path(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.find('\0') != std::string::npos) return std::nullopt;
  std::string start = text;
  if (start.empty() || start.front() != '/') {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (ec) return std::nullopt;
    start = cwd.native() + "/" + start;
  }
  std::deque<std::string> queue;
  push_components_front(queue, start);
  return walk("/", std::move(queue));
}

std::optional<std::filesystem::path> resolve_below(const std::filesystem::path& resolved_base,
                                                   const std::filesystem::path& rel) {
  const std::string& text = rel.native();
  if (text.find('\0') != std::string::npos) return std::nullopt;
  if (!text.empty() && text.front() == '/') return resolve_path(rel);
  std::deque<std::string> queue;
  push_components_front(queue, text);
  std::string base = resolved_base.native();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return walk(base.empty() ? "/" : base, std::move(queue));
}

bool is_same_or_inside(const std::filesystem::path& path, const std::filesystem::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b) {
    if (b->empty()) continue;  // a trailing separator
    while (p != path.end() && p->empty()) ++p;
    if (p == path.end() || p->native() != b->native()) return false;
    ++p;
  }
  return true;
}

}  // namespace velmora::platform
