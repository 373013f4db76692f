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

}  // namespace velmora::delivery
