// logs/netdiag.log: one line per failure of the launcher's own network and update work, so that
// a remote player's problem can be told from its cause. Opened for each entry and closed again;
// never truncated or rotated. Best effort: an entry that cannot be written is lost silently.
#pragma once

#include <exception>
#include <filesystem>
#include <mutex>
#include <string_view>

namespace velmora::net {

class DiagLog {
 public:
  explicit DiagLog(std::filesystem::path log_dir);

  // "[{time}] {where}: {kind}: {text}" and CR LF, the time local as "%Y-%m-%d %H:%M:%S", the kind
  // by failure_kind() and the text the failure's own description. Never fails.
  void _diag_log(std::string_view where, const std::exception& exc) noexcept;
  // The same with a kind and text of the caller's own.
  void _diag_log(std::string_view where, std::string_view kind, std::string_view text) noexcept;

  const std::filesystem::path& path() const { return file_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path file_;
  // Appends are serialised so that lines from several threads never interleave.
  std::mutex mutex_;
};

}  // namespace velmora::net
