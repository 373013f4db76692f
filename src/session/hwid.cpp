#include "session/hwid.h"

#include <vector>

#include "platform/hash.h"

namespace velmora::session {

std::string hwid_from(const platform::MachineIdentity& identity) {
  std::vector<std::string> parts;
  if (identity.machine_guid) parts.push_back(*identity.machine_guid);
  if (identity.volume_serial) parts.push_back(std::to_string(*identity.volume_serial));
  parts.push_back(identity.computer_name);
  std::string joined;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '|';
    joined += part;
  }
  // A machine that gives away nothing at all still gets one fixed, valid identifier.
  if (joined.empty()) joined = "velmora-fallback";
  return "py-" + platform::sha256_hex(joined).substr(0, 44);
}

std::string HWID() { return hwid_from(platform::machine_identity()); }

}  // namespace velmora::session
