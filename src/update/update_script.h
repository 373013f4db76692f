// vlm_apply_update.bat: the batch file that outlives the launcher. It waits until no
// VelmoraHelper.exe runs, copies the new executable over the old one (retrying while the file is
// locked), starts it and removes what the update left behind.
//
// cmd.exe reads a batch file in the console's code page, the OEM one (866 on Russian Windows),
// not the ANSI one (1251): the script is written in the OEM code page, or every Cyrillic user name
// in a path would be garbled and every update would end in "GAVE UP". A path that code page
// cannot hold is named by its 8.3 short form; when the volume keeps none, no script is written.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::update {

inline constexpr int COPY_ATTEMPTS = 60;

struct ScriptPaths {
  std::filesystem::path log;      // LOG_DIR\update.log
  std::filesystem::path new_exe;  // stage\VelmoraHelper.exe
  std::filesystem::path dst_exe;  // the install folder's VelmoraHelper.exe
  std::filesystem::path stage;
  std::filesystem::path zip;
};

// How paths become bytes of the script. Both are plain functions so that the bytes for given
// paths can be pinned down on any system.
struct ScriptCodePage {
  // The path's text in the script's code page; nothing when some character has no form there.
  std::function<std::optional<std::string>(const std::filesystem::path&)> encode;
  // The path's 8.3 short form; nothing when the volume keeps none.
  std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)> short_form;
};

// The system's OEM code page and short names.
ScriptCodePage system_script_code_page();
// A given code page, with the system's short names.
ScriptCodePage script_code_page(unsigned code_page);

// A path that neither the code page nor a short form can name.
class UnnamablePath : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The 25 lines, each ending in CR LF, every "%" of a path doubled so that cmd keeps it literal.
// Throws UnnamablePath.
std::string update_script_bytes(const ScriptPaths& paths, const ScriptCodePage& code_page);

}  // namespace velmora::update
