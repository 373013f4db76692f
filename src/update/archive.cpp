/*
 * Unpacks a zip archive into a stage folder in two passes over its central directory. The first
 * pass reads each member's name and recorded size, turns every file name into a target path
 * through the caller's ConfineFn, and checks the count and byte limits, so a refused or escaping
 * archive stops before anything is written. The second pass walks the directory again in the same
 * order, pairs each entry with the Member recorded at the same index, and streams file members out
 * in 64 KiB pieces while checking that the bytes read match the recorded size.
 */
#include "update/archive.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "common/text.h"
#include "platform/files.h"
#include "platform/zip.h"

namespace velmora::update {
namespace {

// Lets unique_ptr call unzClose on every exit, including the Escaping return in the middle of the
// first pass and every throw.
struct ZipCloser {
  void operator()(void* zip) const { unzClose(zip); }
};
using ZipHandle = std::unique_ptr<void, ZipCloser>;

// One directory entry as seen in the first pass; the second pass depends on the vector of these
// being in directory order.
struct Member {
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::filesystem::path> target;  // none for a folder entry
};

// Appends the library's status code in parentheses, so a logged message keeps the exact code that
// stopped the read.
[[noreturn]] void damaged(const std::string& what, int code) {
  throw ArchiveError("damaged archive: " + what + " (" + std::to_string(code) + ")");
}

// Reads the current entry's info twice: the first call, with no name buffer, fills size_filename,
// so the second can receive the name into a string of exactly that length.
std::string member_name(unzFile zip, unz_file_info64& info) {
  int r = unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0);
  if (r != UNZ_OK) damaged("unreadable member", r);
  std::string name(info.size_filename, '\0');
  r = unzGetCurrentFileInfo64(zip, &info, name.data(), static_cast<uLong>(name.size()), nullptr, 0, nullptr, 0);
  if (r != UNZ_OK) damaged("unreadable member", r);
  return repair_utf8(name);
}

// Zip names use "/" only; a "\" is read as the separator that Windows would make of it, and a
// drive or a leading slash as the absolute path it is there, on every system alike.
bool names_absolute_place(const std::string& name) {
  if (!name.empty() && name.front() == '/') return true;
  // A letter followed by a colon is a drive, so "C:x" and "c:/x" are absolute, while "1:x" is not.
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

std::optional<std::filesystem::path> member_target(const std::filesystem::path& stage, std::string name,
                                                   const ConfineFn& confine) {
  // Backslashes become slashes first, so "\\x" is caught as absolute below and "a\\b" is confined
  // as a/b.
  std::replace(name.begin(), name.end(), '\\', '/');
  // An absolute name yields no target, which the caller turns into Escaping rather than an error.
  if (names_absolute_place(name)) return std::nullopt;
  return confine(stage, name);
}

}  // namespace

ExtractOutcome extract_archive(const std::filesystem::path& zip_path, const std::filesystem::path& stage,
                               const ConfineFn& confine, const ArchiveLimits& limits) {
  ZipHandle zip(platform::open_unzip(zip_path));
  if (!zip) throw ArchiveError("damaged archive: not a zip archive, or cut short");

  unz_global_info64 global{};
  int r = unzGetGlobalInfo64(zip.get(), &global);
  if (r != UNZ_OK) damaged("no directory", r);
  // The directory's own count is checked before any entry is read; the loop checks again against
  // the entries it actually walks.
  if (global.number_entry > limits.max_members)
    throw ArchiveError("archive refused: " + std::to_string(global.number_entry) + " members");

  // Every name is confined before the first byte is written, so a refused archive leaves nothing.
  std::vector<Member> members;
  std::uint64_t total = 0;
  for (r = unzGoToFirstFile(zip.get()); r == UNZ_OK; r = unzGoToNextFile(zip.get())) {
    if (members.size() >= limits.max_members) throw ArchiveError("archive refused: too many members");
    unz_file_info64 info{};
    Member m;
    m.name = member_name(zip.get(), info);
    m.size = info.uncompressed_size;
    // Names ending in "/" are folder entries: they stay in the list with no target so indexes line
    // up in the second pass, but they are neither confined nor counted towards the byte limits.
    if (!m.name.empty() && m.name.back() == '/') {
      members.push_back(std::move(m));
      continue;
    }
    m.target = member_target(stage, m.name, confine);
    if (!m.target) return ExtractOutcome::Escaping;
    // Because of the short-circuit, total only grows for a member within max_member_bytes; with
    // both limits at 256 MiB, two members of 200 MiB each pass alone, but the second raises total
    // to 400 MiB and refuses the archive.
    if (m.size > limits.max_member_bytes || (total += m.size) > limits.max_total_bytes)
      throw ArchiveError("archive refused: member " + m.name + " of " + std::to_string(m.size) + " bytes");
    members.push_back(std::move(m));
  }
  // The walk must end at the end of the directory; any other status means it stopped early.
  if (r != UNZ_END_OF_LIST_OF_FILE) damaged("broken directory", r);

  std::vector<char> buffer(std::size_t{1} << 16);
  std::size_t index = 0;
  // index advances with the directory cursor, so members[index] describes the entry under the
  // cursor; the loop also stops if this walk finds more entries than the first one.
  for (r = unzGoToFirstFile(zip.get()); r == UNZ_OK && index < members.size(); r = unzGoToNextFile(zip.get()), ++index) {
    const Member& m = members[index];
    if (!m.target) continue;
    // Parent folders are created for each file, since folder entries may be absent or may come
    // after their files.
    std::filesystem::create_directories(m.target->parent_path());
    if ((r = unzOpenCurrentFile(zip.get())) != UNZ_OK) damaged("member " + m.name, r);
    auto out = platform::File::open(*m.target, platform::File::Mode::WriteTruncate);
    std::uint64_t written = 0;
    while (true) {
      const int n = unzReadCurrentFile(zip.get(), buffer.data(), static_cast<unsigned>(buffer.size()));
      if (n < 0) damaged("member " + m.name, n);
      if (n == 0) break;
      // The directory's size may lie; what is read counts.
      written += static_cast<std::uint64_t>(n);
      if (written > m.size) throw ArchiveError("damaged archive: member " + m.name + " longer than recorded");
      out->write(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    out->close();
    // Reports a CRC mismatch once the whole member was read.
    if ((r = unzCloseCurrentFile(zip.get())) != UNZ_OK) damaged("member " + m.name, r);
    // Together with the check inside the loop, this makes the bytes written equal the recorded
    // size exactly.
    if (written != m.size) throw ArchiveError("damaged archive: member " + m.name + " shorter than recorded");
  }
  // Reached when the second walk ended before every recorded member was seen; r holds the status
  // that stopped it.
  if (index != members.size()) damaged("directory changed while reading", r);
  return ExtractOutcome::Extracted;
}

}  // namespace velmora::update
