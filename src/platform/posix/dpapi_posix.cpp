// Only POSIX-specific code: there is no Data Protection API here.
#include <cerrno>

#include "platform/dpapi.h"
#include "platform/error.h"

namespace velmora::platform {

bool has_data_protection() { return false; }

std::string dpapi(DpapiCall, std::string_view) { throw_os_error(ENOSYS); }

}  // namespace velmora::platform
