// What names this computer, as the system reports it: the inputs of the device identifier.
// Texts are UTF-8; a character that has no UTF-8 form (an unpaired surrogate) is left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velmora::platform {

struct MachineIdentity {
  // "MachineGuid" of HKLM\SOFTWARE\Microsoft\Cryptography in the 64-bit view; nothing when the
  // key or value cannot be read, or where there is no registry.
  std::optional<std::string> machine_guid;
  // Serial number of the volume "C:\"; 0 when the query failed (its result is not examined);
  // nothing only where the query does not exist.
  std::optional<std::uint32_t> volume_serial;
  // COMPUTERNAME when set and not empty, otherwise the network node name (possibly empty).
  std::string computer_name;
};

MachineIdentity machine_identity();

}  // namespace velmora::platform
