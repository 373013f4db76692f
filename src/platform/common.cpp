// Portable parts of the platform layer.
#include "platform/error.h"
#include "platform/files.h"
#include "platform/process.h"

#include <filesystem>

#include "common/text.h"

namespace velmora::platform {

// Gives a fresh string on every call; a file that cannot be opened gives nothing rather than an
// empty text.
std::optional<std::string> read_tail(const std::filesystem::path& path, std::uint64_t max_bytes) {
  std::string out;
  if (!read_tail_into(path, max_bytes, out)) return std::nullopt;
  return out;
}

void throw_os_error(int code) { throw OsError(code, os_error_text(code)); }

// Filesystem and system errors show their error code's message rather than what(), which for these
// types may add more than the system's own text.
std::string failure_text(const std::exception& e) {
  if (const auto* fs = dynamic_cast<const std::filesystem::filesystem_error*>(&e))
    return fs->code().message();
  if (const auto* sys = dynamic_cast<const std::system_error*>(&e)) return sys->code().message();
  return e.what();
}

// Quoting follows the Windows argument rules, where backslashes are literal except before a quote;
// for example, the argument a\"b c becomes "a\\\"b c".
std::string quote_windows_command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (i) line += ' ';
    // An empty argument is quoted, or it would vanish from the line.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
      line += arg;
      continue;
    }
    line += '"';
    std::size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        // Backslashes before a quote are doubled, and the quote itself escaped.
        line.append(backslashes * 2 + 1, '\\');
      } else {
        line.append(backslashes, '\\');
      }
      backslashes = 0;
      line += c;
    }
    // Backslashes before the closing quote are doubled so that they do not escape it.
    line.append(backslashes * 2, '\\');
    line += '"';
  }
  return line;
}

}  // namespace velmora::platform

namespace velmora::platform {

std::optional<std::string> Environment::get(const std::string& name) const {
  const auto it = find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// A replaced value keeps its place and a new name goes to the end, so entries() keeps first-set
// order.
void Environment::set(const std::string& name, const std::string& value) {
  const auto it = find(name);
  if (it == entries_.end())
    entries_.emplace_back(name, value);
  else
    it->second = value;
}

void Environment::erase(const std::string& name) {
  const auto it = find(name);
  if (it != entries_.end()) entries_.erase(it);
}

}  // namespace velmora::platform

namespace velmora::platform {

void write_file(const std::filesystem::path& path, std::string_view data) {
  auto file = File::open(path, File::Mode::WriteTruncate);
  file->write(data);
  file->close();
}

// The inner scope closes the temporary after its flush, before the replacement renames it.
void write_file_atomic(const std::filesystem::path& path, std::string_view data, Access access) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  {
    auto file = File::open(tmp, File::Mode::WriteTruncate, access);
    file->write(data);
    file->flush_to_disk();
    file->close();
  }
  replace_document(tmp, path);
}

bool Process::alive() {
  std::lock_guard lock(mutex_);
  return poll_locked();
}

// Nothing while the process still runs, judged by the same poll as alive().
std::optional<int> Process::exit_code() {
  std::lock_guard lock(mutex_);
  if (poll_locked()) return std::nullopt;
  return exit_code_;
}

}  // namespace velmora::platform
