// A process environment as an editable copy: names compare without regard to case on Windows,
// exactly as the system treats them there.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::platform {

class Environment {
 public:
  // A copy of this process's own environment (UTF-8).
  static Environment current();

  std::optional<std::string> get(const std::string& name) const;
  void set(const std::string& name, const std::string& value);
  void erase(const std::string& name);
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>>::iterator find(const std::string& name);
  std::vector<std::pair<std::string, std::string>>::const_iterator find(const std::string& name) const;
  std::vector<std::pair<std::string, std::string>> entries_;
};

// One variable of this process's own environment (UTF-8), nothing when unset.
std::optional<std::string> get_env(const std::string& name);

}  // namespace velmora::platform
