// Only POSIX-specific code: no registry and no volume query here, so only the computer's name
// names it.
#include <sys/utsname.h>

#include "common/text.h"
#include "platform/environment.h"
#include "platform/identity.h"

namespace velmora::platform {
namespace {

// Bytes that are not UTF-8 have no character to stand for; they are dropped, not replaced.
std::string only_utf8(const std::string& bytes) {
  if (is_valid_utf8(bytes)) return bytes;
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t length = 1;
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead >= 0xF0) length = 4;
    else if (lead >= 0xE0) length = 3;
    else if (lead >= 0xC0) length = 2;
    if (i + length <= bytes.size() && is_valid_utf8(std::string_view(bytes).substr(i, length))) {
      out.append(bytes, i, length);
      i += length;
    } else {
      ++i;
    }
  }
  return out;
}

}  // namespace

MachineIdentity machine_identity() {
  MachineIdentity identity;
  if (auto name = get_env("COMPUTERNAME"); name && !name->empty()) {
    identity.computer_name = only_utf8(*name);
  } else {
    struct utsname u {};
    if (::uname(&u) == 0) identity.computer_name = only_utf8(u.nodename);
  }
  return identity;
}

}  // namespace velmora::platform
