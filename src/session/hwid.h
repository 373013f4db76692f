// The device identifier: a stable, hashed text that names this computer. The page sends it when
// it opens a session, the launcher with its own requests, and auth.json keeps the last one.
#pragma once

#include <string>

#include "platform/identity.h"

namespace velmora::session {

// "py-" and the first 44 hexadecimal digits of the SHA-256 of the joined parts.
std::string hwid_from(const platform::MachineIdentity& identity);

// Computed afresh on every call; nothing caches it, so a renamed computer shows at once.
std::string HWID();

}  // namespace velmora::session
