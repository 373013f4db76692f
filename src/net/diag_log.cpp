#include "net/diag_log.h"

#include <ctime>

#include "common/text.h"
#include "net/transport.h"
#include "platform/error.h"
#include "platform/files.h"

namespace velmora::net {
namespace {

std::string local_time_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  char buffer[32];
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buffer, n);
}

// One entry is one line: a line break inside a description would make two.
std::string one_line(std::string_view text) {
  std::string out = repair_utf8(text);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

}  // namespace

DiagLog::DiagLog(std::filesystem::path log_dir) : dir_(std::move(log_dir)), file_(dir_ / "netdiag.log") {}

void DiagLog::_diag_log(std::string_view where, const std::exception& exc) noexcept {
  try {
    _diag_log(where, kind_name(failure_kind(exc)), platform::failure_text(exc));
  } catch (...) {
  }
}

void DiagLog::_diag_log(std::string_view where, std::string_view kind, std::string_view text) noexcept {
  try {
    const std::string line = "[" + local_time_now() + "] " + one_line(where) + ": " + one_line(kind) + ": " +
                             one_line(text) + "\r\n";
    std::lock_guard lock(mutex_);
    platform::make_directories(dir_);
    auto file = platform::File::open(file_, platform::File::Mode::Append);
    file->write(line);
    file->close();
  } catch (...) {
    // The log is for diagnosis only; the caller goes on as if the entry had been written.
  }
}

}  // namespace velmora::net
