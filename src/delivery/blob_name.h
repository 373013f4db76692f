// Blob names: the SHA-1 of a blob's content in hexadecimal, which is also its file name in the
// blob cache. A name is checked before it becomes part of any path.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace velmora::delivery {

// Exactly 40 hexadecimal digits, in either letter case.
bool is_blob_name(std::string_view text);

// A blob name in the lower case its digest is written in.
bool is_lower_blob_name(std::string_view text);

// True when the cache holds the complete, verified blob of that name. Only a lower-case name can
// be present: a digest is written in lower case, and on a file system that ignores letter case
// an upper-case name would otherwise find the lower-case file and pass for a verified blob.
bool blob_present(const std::filesystem::path& cache_dir, std::string_view name);

// What one listing of the cache folder found: the complete blobs (as blob_present would find
// them) and the names of the partial files.
struct CacheListing {
  std::unordered_set<std::string> blobs;
  std::unordered_set<std::string> partials;
};

// Lists the cache folder; a folder that does not exist is an empty one. Nothing when it cannot be
// listed, or holds more than `max_entries` entries: looking at each wanted name is then as cheap.
std::optional<CacheListing> list_cache(const std::filesystem::path& cache_dir, std::size_t max_entries);

}  // namespace velmora::delivery
