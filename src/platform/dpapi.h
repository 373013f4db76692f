// The Windows Data Protection API with user scope: what one Windows user protects only that user
// opens again, on the same computer. Other systems have no such facility.
#pragma once

#include <string>
#include <string_view>

namespace velmora::platform {

// False where the system has no Data Protection API.
bool has_data_protection();

enum class DpapiCall { Protect, Unprotect };

// One CryptProtectData or CryptUnprotectData call over `raw`, with no description, no entropy,
// no prompt and only CRYPTPROTECT_UI_FORBIDDEN. Throws OsError with the thread's last error when
// the call fails (and with ENOSYS where the facility does not exist).
std::string dpapi(DpapiCall fn, std::string_view raw);

}  // namespace velmora::platform
