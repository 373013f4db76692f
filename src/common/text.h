// Small text helpers shared by every folder: UTF-8 repair and paths that never pass through a
// narrow code page.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velmora {

// Replaces every ill-formed UTF-8 sequence by U+FFFD the way a standard decoder does: each
// maximal subpart of an ill-formed sequence becomes one replacement character.
std::string repair_utf8(std::string_view bytes);
// The same, appended to `out`.
void append_repaired_utf8(std::string& out, std::string_view bytes);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The last n characters (code points) of well-formed UTF-8 text.
std::string last_chars(std::string_view utf8, std::size_t n);

// Paths are built from and turned into UTF-8 explicitly; on Windows a plain std::string would be
// read in the ANSI code page, which cannot hold the Cyrillic folder names players have.
std::filesystem::path path_from_utf8(std::string_view utf8);
std::string path_to_utf8(const std::filesystem::path& path);

#ifdef _WIN32
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);
#endif

std::string ascii_lower(std::string_view text);

}  // namespace velmora
