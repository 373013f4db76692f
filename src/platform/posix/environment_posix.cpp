// Only POSIX-specific code: the environment is UTF-8 bytes already.
#include <cstdlib>
#include <cstring>

#include "platform/environment.h"

// environ is declared here by name so that Environment::current can walk the process's live
// environment block.
extern char** environ;

namespace velmora::platform {

Environment Environment::current() {
  Environment env;
  // The `p &&` test covers a null environ, which yields an empty Environment.
  for (char** p = environ; p && *p; ++p) {
    const char* eq = std::strchr(*p, '=');
    // An entry without '=' or with an empty name is skipped; only the first '=' splits, so "A=b=c"
    // gives name "A" and value "b=c".
    if (!eq || eq == *p) continue;
    env.entries_.emplace_back(std::string(*p, static_cast<std::size_t>(eq - *p)), std::string(eq + 1));
  }
  return env;
}

// A linear, case-sensitive search that returns the first entry with this name, so a duplicate name
// further on is never found; end() when there is no match.
std::vector<std::pair<std::string, std::string>>::iterator Environment::find(const std::string& name) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    if (it->first == name) return it;
  return entries_.end();
}

std::vector<std::pair<std::string, std::string>>::const_iterator Environment::find(const std::string& name) const {
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    if (it->first == name) return it;
  return entries_.end();
}

std::optional<std::string> get_env(const std::string& name) {
  // Reads the live process environment, not a snapshot taken by Environment::current().
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace velmora::platform
