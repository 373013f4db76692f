// Only the registry of a system that has none lives here.
#include "platform/registry.h"

namespace velmora::platform {

std::optional<std::string> read_registry_string(RegistryRoot, const std::string&, const std::string&, RegistryView) {
  return std::nullopt;
}

}  // namespace velmora::platform
