// Only Win32-specific code: the environment in UTF-16, names without regard to case.
#include <windows.h>

#include "common/text.h"
#include "platform/environment.h"

namespace velmora::platform {
namespace {

// Compares two variable names the way Windows does, ordinally and ignoring case, after widening
// both, so "Path" and "PATH" count as one name.
bool same_name(const std::string& a, const std::string& b) {
  const std::wstring wa = widen(a), wb = widen(b);
  return CompareStringOrdinal(wa.c_str(), static_cast<int>(wa.size()), wb.c_str(), static_cast<int>(wb.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

// Copies the process block into entries_ in block order. Each entry ends at a NUL and an empty
// entry ends the block, hence stepping by wcslen + 1 until *p is zero.
Environment Environment::current() {
  Environment env;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return env;
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
    const std::wstring entry(p);
    // Entries such as "=C:=C:\\" keep per-drive folders; their names start with '='.
    const std::size_t eq = entry.find(L'=', 1);
    // An entry with no '=' after its first character has no value to split off and is skipped.
    if (eq == std::wstring::npos) continue;
    env.entries_.emplace_back(narrow(entry.substr(0, eq)), narrow(entry.substr(eq + 1)));
  }
  FreeEnvironmentStringsW(block);
  return env;
}

// Linear search where the first matching entry wins, so a later entry with the same name in
// another case is never returned.
std::vector<std::pair<std::string, std::string>>::iterator Environment::find(const std::string& name) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    if (same_name(it->first, name)) return it;
  return entries_.end();
}

std::vector<std::pair<std::string, std::string>>::const_iterator Environment::find(const std::string& name) const {
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    if (same_name(it->first, name)) return it;
  return entries_.end();
}

std::optional<std::string> get_env(const std::string& name) {
  const std::wstring wname = widen(name);
  const DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  // The first call reports the size including the terminating NUL; the second returns the length
  // without it, which the resize trims to.
  std::wstring value(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(got);
  return narrow(value);
}

}  // namespace velmora::platform
