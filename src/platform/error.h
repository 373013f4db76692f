// Failures of the operating system carry its own message text (FormatMessageW on Windows,
// strerror elsewhere), because that text is what a bridge result shows.
#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

namespace velmora::platform {

// The operating system's own description of an error code of its native kind
// (GetLastError values on Windows, errno values elsewhere).
std::string os_error_text(int code);

// The last error of the calling thread (GetLastError / errno).
int last_error();

class OsError : public std::runtime_error {
 public:
  OsError(int code, const std::string& text) : std::runtime_error(text), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

[[noreturn]] void throw_os_error(int code);
[[noreturn]] inline void throw_last_error() { throw_os_error(last_error()); }

// The text a bridge result shows for a failure caught at an operation's boundary.
std::string failure_text(const std::exception& e);

}  // namespace velmora::platform
