#include "update/packaged_frontend.h"

#include <chrono>
#include <random>
#include <system_error>

#include "common/text.h"
#include "platform/files.h"

namespace velmora::update {
namespace {

namespace fs = std::filesystem;

fs::file_time_type file_time(std::int64_t seconds) {
  return std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::seconds>(std::chrono::seconds(seconds)));
}

bool up_to_date(const fs::path& file, const EmbeddedFile& embedded) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec || size != embedded.bytes.size()) return false;
  const auto time = fs::last_write_time(file, ec);
  return !ec && std::chrono::floor<std::chrono::seconds>(time) == std::chrono::floor<std::chrono::seconds>(file_time(embedded.mtime));
}

void write_embedded(const fs::path& file, const EmbeddedFile& embedded) {
  fs::create_directories(file.parent_path());
  platform::write_file_atomic(file, embedded.bytes);
  fs::last_write_time(file, file_time(embedded.mtime));
}

}  // namespace

fs::path materialize_frontend(const FrontendBundle& bundle, const fs::path& root) {
  const fs::path folder = root / path_from_utf8(bundle.id);
  for (const EmbeddedFile& f : bundle.files) {
    const fs::path file = folder / path_from_utf8(f.name);
    // Another instance may be writing the same folder: each file is replaced in one step, and its
    // content is the same whoever writes it.
    if (!up_to_date(file, f)) write_embedded(file, f);
  }
  fs::create_directories(folder);
  return folder;
}

fs::path packaged_here(const fs::path& app_dir) {
  try {
    return materialize_frontend(embedded_frontend(), app_dir / "frontend");
  } catch (const std::exception&) {
    // A locked or read-only APP_DIR must not leave the player without a window.
    return materialize_frontend(embedded_frontend(), fs::temp_directory_path() / "VelmoraHelper_frontend");
  }
}

}  // namespace velmora::update
