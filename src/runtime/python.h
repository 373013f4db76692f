// The interpreter command prefix that runs scripts in the development layout.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

class PythonLocator {
 public:
  // `search_path` replaces PATH for the search (tests use it); nothing means this process's PATH.
  explicit PythonLocator(std::optional<std::string> search_path = std::nullopt) : search_path_(std::move(search_path)) {}

  // Worked out on the first call and remembered, a missing interpreter too; every call hands out
  // a fresh copy for the caller to extend.
  std::optional<std::vector<std::string>> _python_cmd();

 private:
  std::optional<std::string> search_path_;
  std::once_flag once_;
  std::optional<std::vector<std::string>> prefix_;
};

}  // namespace velmora
