// Small zip archives for the updater's tests, written with minizip's own writer.
#pragma once

#include <minizip/zip.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/text.h"
#include "platform/files.h"

namespace velmora::test {

struct ZipEntry {
  std::string name;  // exactly as stored; a name ending in "/" is a folder entry
  std::string content;
  // When set, the entry is stored as is and claims this uncompressed size: a lying or a huge one.
  std::optional<std::uint64_t> claimed_size = std::nullopt;
};

// The zip format's CRC-32, for entries stored raw.
inline std::uint32_t zip_crc32(std::string_view bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Writes the entries in order into a new archive at `path` (an ASCII path: minizip's writer
// opens it through the C library).
inline void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  zipFile zip = zipOpen64(path_to_utf8(path).c_str(), APPEND_STATUS_CREATE);
  if (!zip) throw std::runtime_error("cannot create " + path_to_utf8(path));
  for (const auto& e : entries) {
    zip_fileinfo info{};
    const bool raw = e.claimed_size.has_value();
    const int level = e.name.ends_with("/") || raw ? 0 : 6;
    const int method = level == 0 ? 0 : 8;
    if (zipOpenNewFileInZip2_64(zip, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, method, level, raw ? 1 : 0,
                                raw && *e.claimed_size > 0xffffffffu ? 1 : 0) != ZIP_OK)
      throw std::runtime_error("cannot add " + e.name);
    if (!e.content.empty() && zipWriteInFileInZip(zip, e.content.data(), static_cast<unsigned>(e.content.size())) != ZIP_OK)
      throw std::runtime_error("cannot write " + e.name);
    const uLong crc = zip_crc32(e.content);
    if ((raw ? zipCloseFileInZipRaw64(zip, *e.claimed_size, crc) : zipCloseFileInZip(zip)) != ZIP_OK)
      throw std::runtime_error("cannot close " + e.name);
  }
  if (zipClose(zip, nullptr) != ZIP_OK) throw std::runtime_error("cannot finish " + path_to_utf8(path));
}

}  // namespace velmora::test
