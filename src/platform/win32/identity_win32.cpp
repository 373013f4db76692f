// Only Win32-specific code: the machine's GUID from the registry, the serial of C:\ and the
// computer's name.
#include <windows.h>

#include "platform/identity.h"

namespace velmora::platform {
namespace {

// UTF-16 to UTF-8 where an unpaired surrogate is left out instead of becoming U+FFFD.
std::string utf8_without_lone_surrogates(std::wstring_view wide) {
  // put encodes one code point as 1 to 4 UTF-8 bytes chosen by range; U+0451 is below 0x800, so it
  // becomes 0xD1 0x91.
  std::string out;
  auto put = [&out](char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  };
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const char32_t c = wide[i];
    // A high surrogate followed by a low one combines: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600. A high surrogate alone is dropped.
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
        put(0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(wide[i + 1]) - 0xDC00));
        ++i;
      }
      continue;
    }
    if (c >= 0xDC00 && c <= 0xDFFF) continue;
    put(c);
  }
  return out;
}

std::optional<std::string> machine_guid() {
  HKEY key = nullptr;
  // KEY_WOW64_64KEY reads the 64-bit view even from a 32-bit process.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY,
                    &key) != ERROR_SUCCESS)
    return std::nullopt;
  std::optional<std::string> result;
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, L"MachineGuid", nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ)) {
    // The size is in bytes; the extra character leaves room for a terminating NUL that the stored
    // value may lack.
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (RegQueryValueExW(key, L"MachineGuid", nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &got) ==
        ERROR_SUCCESS) {
      value.resize(got / sizeof(wchar_t));
      while (!value.empty() && value.back() == L'\0') value.pop_back();
      result = utf8_without_lone_surrogates(value);
    }
  }
  RegCloseKey(key);
  return result;
}

// Empty when the variable is unset. The first call reports the size including the NUL, and the
// second returns the length without it.
std::wstring environment_value(const wchar_t* name) {
  const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  value.resize(GetEnvironmentVariableW(name, value.data(), n));
  return value;
}

std::wstring node_name() {
  DWORD size = 0;
  // This call only learns the needed size, including the NUL; the second call writes the name and
  // sets size to its length.
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return {};
  std::wstring name(size, L'\0');
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size)) return {};
  name.resize(size);
  return name;
}

}  // namespace

MachineIdentity machine_identity() {
  MachineIdentity identity;
  identity.machine_guid = machine_guid();
  // Only the serial is asked for; a failed call leaves it at 0, which still counts.
  DWORD serial = 0;
  GetVolumeInformationW(L"C:\\", nullptr, 0, &serial, nullptr, nullptr, nullptr, 0);
  identity.volume_serial = serial;
  // The COMPUTERNAME variable wins, and the physical DNS host name is only asked for when that
  // variable is empty or unset.
  std::wstring name = environment_value(L"COMPUTERNAME");
  if (name.empty()) name = node_name();
  identity.computer_name = utf8_without_lone_surrogates(name);
  return identity;
}

}  // namespace velmora::platform
