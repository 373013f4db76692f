// Only Win32-specific code: CryptProtectData and CryptUnprotectData with user scope.
#include <windows.h>
#include <dpapi.h>

#include <vector>

#include "platform/dpapi.h"
#include "platform/error.h"

namespace velmora::platform {

bool has_data_protection() { return true; }

std::string dpapi(DpapiCall fn, std::string_view raw) {
  // The input lives in a buffer of exactly its length, described by the input blob.
  std::vector<BYTE> input(raw.begin(), raw.end());
  DATA_BLOB in{static_cast<DWORD>(input.size()), input.empty() ? nullptr : input.data()};
  DATA_BLOB out{0, nullptr};
  const BOOL ok = fn == DpapiCall::Protect
                      ? CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)
                      : CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
  if (!ok) throw_last_error();
  // The output belongs to Windows; it is released whatever happens to the copy.
  struct Release {
    BYTE* p;
    ~Release() { LocalFree(p); }
  } release{out.pbData};
  return std::string(reinterpret_cast<const char*>(out.pbData), out.cbData);
}

}  // namespace velmora::platform
