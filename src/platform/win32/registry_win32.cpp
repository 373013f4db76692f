// Only Win32-specific code: registry reads through the wide API.
#include "platform/registry.h"

#include <windows.h>

#include <vector>

#include "common/text.h"

namespace velmora::platform {

std::optional<std::string> read_registry_string(RegistryRoot root, const std::string& key, const std::string& name,
                                                RegistryView view) {
  HKEY base = root == RegistryRoot::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  REGSAM access = KEY_READ;
  if (view == RegistryView::Wow64_32) access |= KEY_WOW64_32KEY;
  HKEY handle = nullptr;
  if (RegOpenKeyExW(base, widen(key).c_str(), 0, access, &handle) != ERROR_SUCCESS) return std::nullopt;
  const std::wstring value_name = widen(name);
  std::optional<std::string> result;
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(handle, value_name.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ)) {
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    if (RegQueryValueExW(handle, value_name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &got) ==
        ERROR_SUCCESS) {
      // The stored text may or may not end in its terminator.
      std::wstring text(buffer.data(), got / sizeof(wchar_t));
      while (!text.empty() && text.back() == L'\0') text.pop_back();
      result = narrow(text);
    }
  }
  RegCloseKey(handle);
  return result;
}

}  // namespace velmora::platform
