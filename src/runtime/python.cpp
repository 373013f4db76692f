#include "runtime/python.h"

#include "common/text.h"
#include "platform/process.h"

namespace velmora {

std::optional<std::vector<std::string>> PythonLocator::_python_cmd() {
  std::call_once(once_, [this] {
#ifdef _WIN32
    // The py launcher picks the newest Python 3 the player installed, whatever PATH holds.
    if (auto py = platform::find_program("py.exe", search_path_)) {
      prefix_ = std::vector<std::string>{path_to_utf8(*py), "-3"};
      return;
    }
    if (auto python = platform::find_program("python.exe", search_path_)) prefix_ = std::vector<std::string>{path_to_utf8(*python)};
#else
    if (auto python = platform::find_program("python3", search_path_)) prefix_ = std::vector<std::string>{path_to_utf8(*python)};
#endif
  });
  return prefix_;
}

}  // namespace velmora
