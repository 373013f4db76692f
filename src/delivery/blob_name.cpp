/*
 * Validates hexadecimal blob names and reads the cache folder into a set of complete blobs and a
 * set of partial-file stems. blob_present and list_cache both accept only lower-case names as
 * complete blobs, so a listing and a single look-up agree on which blobs are present.
 */
#include "delivery/blob_name.h"

#include <system_error>

#include "common/text.h"

namespace velmora::delivery {

bool is_blob_name(std::string_view text) {
  if (text.size() != 40) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

bool is_lower_blob_name(std::string_view text) {
  if (!is_blob_name(text)) return false;
  for (char c : text)
    if (c >= 'A' && c <= 'F') return false;
  return true;
}

bool blob_present(const std::filesystem::path& cache_dir, std::string_view name) {
  if (!is_lower_blob_name(name)) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(cache_dir / path_from_utf8(name), ec);
}

std::optional<CacheListing> list_cache(const std::filesystem::path& cache_dir, std::size_t max_entries) {
  namespace fs = std::filesystem;
  constexpr std::string_view kPartSuffix = ".part";
  CacheListing out;
  std::error_code ec;
  fs::directory_iterator it(cache_dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return std::nullopt;
  }
  std::size_t seen = 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    // The count rises before each entry is read, so with max_entries 1000 the 1001st entry
    // abandons the listing.
    if (ec || ++seen > max_entries) return std::nullopt;
    std::string name = path_to_utf8(it->path().filename());
    // Only a 45-character name ending in ".part" qualifies; its first 40 characters are the stem
    // that is checked.
    if (name.size() == 40 + kPartSuffix.size() && name.ends_with(kPartSuffix)) {
      name.resize(40);
      // In either letter case: on a file system that ignores it, that file is the partial one.
      if (is_blob_name(name)) out.partials.insert(ascii_lower(name));
    } else if (is_lower_blob_name(name)) {
      // The type comes with the listing where the system gives it; a link is followed.
      std::error_code type_ec;
      if (it->is_regular_file(type_ec)) out.blobs.insert(std::move(name));
    }
  }
  // A failed increment ends the loop before the check at its top, so that failure is caught here.
  if (ec) return std::nullopt;
  return out;
}

}  // namespace velmora::delivery
