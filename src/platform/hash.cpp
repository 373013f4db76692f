// Portable conveniences over the system's digests.
#include "platform/hash.h"

namespace velmora::platform {

std::string sha256_hex(std::string_view bytes) {
  Hasher hasher(HashAlgorithm::Sha256);
  hasher.update(bytes);
  return hasher.hex_digest();
}

}  // namespace velmora::platform
