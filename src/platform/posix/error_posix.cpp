// Only POSIX-specific code: error texts from strerror.
#include <cerrno>
#include <cstring>

#include "platform/error.h"

namespace velmora::platform {

std::string os_error_text(int code) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not live in the buffer.
  return ::strerror_r(code, buffer, sizeof buffer);
}

int last_error() { return errno; }

}  // namespace velmora::platform
