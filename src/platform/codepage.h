// Text in a legacy code page, for the one consumer that reads nothing else: cmd.exe reads a
// batch file in the console's (OEM) code page. Paths that such a code page cannot hold can often
// still be named through their 8.3 short form.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform {

inline constexpr unsigned CODE_PAGE_UTF8 = 65001;

// The system's OEM code page (GetOEMCP); 437 where the system has none.
unsigned oem_code_page();

// UTF-8 text in the code page `code_page`; nothing when one of its characters has no form there
// (no best-fit look-alikes, no "?").
std::optional<std::string> encode_code_page(std::string_view utf8, unsigned code_page);

// The path with each existing component in its 8.3 short form where the volume keeps one; the
// components that do not exist yet are kept as they are. Nothing when the system keeps no short
// names or the path cannot be looked up.
std::optional<std::filesystem::path> short_path_name(const std::filesystem::path& path);

}  // namespace velmora::platform
