// The report a player sends to support when a download or a bot misbehaves: one zip on the
// desktop with the logs, the state files and a summary of the machine, written so that nothing
// in it can sign anyone in. auth.json never goes in, and every stored token, the session token
// and the device identifier are blotted out of every member before it is packed.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/json.h"
#include "runtime/layout.h"

namespace velmora::delivery {

class Installation;
class Preparations;

// How much of each log goes in: its end, where the latest trouble is.
inline constexpr std::uint64_t REPORT_LOG_TAIL = 1024 * 1024;
inline constexpr std::string_view BLOTTED = "[скрыто]";

struct ReportMember {
  std::string name;  // inside the zip, "/" between folders
  std::string data;
};

// What the report states about its surroundings that the delivery folder does not know itself.
struct ReportFacts {
  std::string launcher_version;
  std::string system_version;
  std::string webview2_version;  // empty: not known on this system
  std::vector<std::string> secrets;
  // The last preparation error of each mode that has one, in the modes' order.
  std::vector<std::pair<std::string, std::string>> prep_errors;
};

// Every occurrence of every non-empty secret, and of its JSON-escaped form, replaced by BLOTTED.
std::string blot_secrets(std::string text, const std::vector<std::string>& secrets);

// The end of a log: at most REPORT_LOG_TAIL bytes, and when that cut a line, from the next line on
// (so a token cut in two at the edge leaves no half behind). Empty when it cannot be read.
std::string log_tail(const std::filesystem::path& file, std::uint64_t max_bytes = REPORT_LOG_TAIL);

// The members in their order: summary.txt, logs/netdiag.log, logs/update.log, logs/<mode>.log of
// every mode that has one, logs/calibrate.log, mode_settings.json, installed.json,
// calibration_status.json (each file only when it exists), all blotted.
std::vector<ReportMember> collect_report(const Layout& layout, const ReportFacts& facts, std::tm now);

// A zip archive of the members, built in memory (deflated, UTF-8 names, times `now`).
std::string zip_members(const std::vector<ReportMember>& members, std::tm now);

// "Velmora Helper — отчёт 2026-12-16 03-10-00.zip".
std::string report_file_name(std::tm now);

struct SupportReportHooks {
  std::function<std::filesystem::path()> desktop_folder;                // default: the user's desktop
  std::function<void(const std::filesystem::path& file)> show_in_folder;  // default: the file manager
  std::function<std::tm()> now;                                         // default: local time
};

class SupportReport {
 public:
  using FactsSource = std::function<ReportFacts()>;
  SupportReport(const Layout& layout, FactsSource facts, SupportReportHooks hooks = {});

  // The bridge operation: {ok: true, path} once the zip is on the desktop and its folder was
  // opened; {ok: false, error} with a Russian message, and nothing written, when it cannot be.
  Json save_diagnostics();

 private:
  Layout layout_;
  FactsSource facts_;
  SupportReportHooks hooks_;
};

}  // namespace velmora::delivery
