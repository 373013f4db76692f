// Files as the launcher needs them: handles it can give to a child, removals and replacements
// that report the operating system's own failure, and the one atomic replacement of a document.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform {

struct Pipe;

// Who may open what the launcher creates. OwnerOnly is for files that hold secrets: on POSIX the
// file (or folder) gets mode 0600 (0700); on Windows the per-user folder's inherited ACL already
// keeps other users out, so both are the same there.
enum class Access { Shared, OwnerOnly };

// An open file the launcher owns. Never inherited by a child unless a process start lists it.
class File {
 public:
  enum class Mode { WriteTruncate, Append, Read };
  // With OwnerOnly an existing file is narrowed to the owner as well, not only a new one.
  static std::unique_ptr<File> open(const std::filesystem::path& path, Mode mode, Access access = Access::Shared);
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  void write(std::string_view data);
  // Reads up to `size` bytes; 0 at the end of the file or when the writer closed a pipe.
  std::size_t read(char* buffer, std::size_t size);
  void flush_to_disk();
  // Native handle (HANDLE on Windows, descriptor elsewhere) for handing to a child.
  std::intptr_t native() const { return handle_; }
  // Closes now; failures are reported. The destructor closes quietly.
  void close();

 private:
  friend Pipe make_pipe();
  explicit File(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

// An anonymous pipe; neither end is inheritable until a process start lists it.
struct Pipe {
  std::unique_ptr<File> read;
  std::unique_ptr<File> write;
};
Pipe make_pipe();

// Removes a file. False when it did not exist; any other failure throws OsError.
bool remove_file(const std::filesystem::path& path);

// Renames `from` onto `to`, replacing `to` in one step when it exists. Throws OsError.
void rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// The same, where another program may hold either name open at this instant (a reader, a virus
// scanner, a process that has only just ended): on Windows it is tried again while that lasts, for
// up to `patience`. Throws OsError.
void rename_replace_patiently(const std::filesystem::path& from, const std::filesystem::path& to,
                              std::chrono::milliseconds patience);
// A document just written beside `to` replaces it, patiently for up to a second. Throws OsError.
void replace_document(const std::filesystem::path& from, const std::filesystem::path& to);

// Whole-file reads and writes. read_file gives nothing when the file cannot be read; it stops
// after `max_bytes`, so a reader that refuses anything longer never holds more than it would accept.
std::optional<std::string> read_file(const std::filesystem::path& path,
                                     std::size_t max_bytes = std::numeric_limits<std::size_t>::max());
void write_file(const std::filesystem::path& path, std::string_view data);  // throws OsError

// The whole document goes to `<file>.tmp`, reaches the disk, and is then renamed over the file,
// so a reader sees the old or the new document and never a torn one. On Windows a document that
// another program holds open at that moment is tried again for up to a second. Throws OsError.
void write_file_atomic(const std::filesystem::path& path, std::string_view data, Access access = Access::Shared);

// Creates the folder and its missing parents; every folder it creates gets `access`. Throws
// OsError (an existing non-folder in the way fails too).
void make_directories(const std::filesystem::path& path, Access access = Access::Shared);

// Rewrites a file's content while keeping the file itself, so every handle other programs hold on
// it stays valid: the way out when a replacement by rename is refused. Room for the new content is
// claimed before the old is overwritten, so a full disk fails the call with the old content whole;
// only a crash in the middle can leave a mix. Creates the file when missing. Throws OsError.
void rewrite_in_place(const std::filesystem::path& path, std::string_view data);

// Opens a file for reading so that its writer can keep writing, renaming and deleting it.
// Reads at most `max_bytes` from the end; nothing when it cannot be opened.
std::optional<std::string> read_tail(const std::filesystem::path& path, std::uint64_t max_bytes);
// The same into `out`, false (and `out` emptied) when the file cannot be opened. Whatever `out`
// already holds is read over rather than cleared first, so a caller that reads a tail of about the
// same size on every poll neither allocates nor zero-fills anything once the buffer has grown.
bool read_tail_into(const std::filesystem::path& path, std::uint64_t max_bytes, std::string& out);

}  // namespace velmora::platform
