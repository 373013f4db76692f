// The packaged launcher is one VelmoraHelper.exe, because the updater replaces nothing else: the
// front-end files travel inside it and are written out at start into a folder under APP_DIR
// named after their content. That folder is HERE. A new front end gets a new folder; an unchanged
// one is reused as it is, with the file times fixed when the executable was built, so the
// front-end signature (and with it the web view's cache) changes exactly when the front end does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace velmora::update {

struct EmbeddedFile {
  std::string_view name;   // relative, "/" between folders
  std::string_view bytes;
  std::int64_t mtime = 0;  // seconds since 1970-01-01 00:00 UTC
};

struct FrontendBundle {
  std::string_view id;  // hexadecimal digest of the names and contents
  std::span<const EmbeddedFile> files;
};

// The folder `root`\<id> holding the bundle's files with their times; files that are missing or
// differ in size or time are written again. Throws OsError or filesystem_error.
std::filesystem::path materialize_frontend(const FrontendBundle& bundle, const std::filesystem::path& root);

// The bundle built into this executable; empty in a build without VELMORA_PACKAGED.
const FrontendBundle& embedded_frontend();

// HERE for the packaged layout: the embedded front end written under `app_dir`\frontend, or,
// when that folder cannot be written, under the user's temporary folder. Throws when neither can.
std::filesystem::path packaged_here(const std::filesystem::path& app_dir);

}  // namespace velmora::update
