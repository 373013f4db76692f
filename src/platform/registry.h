// Reading string values from the Windows registry. Elsewhere there is no registry: every read
// finds nothing.
#pragma once

#include <optional>
#include <string>

namespace velmora::platform {

enum class RegistryRoot { LocalMachine, CurrentUser };

enum class RegistryView {
  Default,  // the view of this process
  Wow64_32, // the 32-bit view (KEY_WOW64_32KEY)
};

// The string value `name` of `key` (UTF-8), opened with KEY_READ and the view's flag. Nothing when
// the key or the value is missing, is no string, or cannot be read.
std::optional<std::string> read_registry_string(RegistryRoot root, const std::string& key, const std::string& name,
                                                RegistryView view = RegistryView::Default);

}  // namespace velmora::platform
