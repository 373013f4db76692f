/*
 * Builds a support report and saves it as a zip on the desktop. It holds a summary of the layout,
 * the installed modes, the blob cache and recent preparation errors, plus the tails of the logs
 * and a few state files. Every member has the given secrets replaced by BLOTTED before it is
 * zipped in memory through minizip. save_diagnostics runs the steps in order: find the folder,
 * take one time for the summary, entries and file name, collect and zip, pick a free name, write
 * atomically, then show the file. A failure at any step becomes an {"ok": false, "error"} reply
 * instead of an exception.
 */
#include "delivery/support_report.h"

#include <minizip/zip.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "common/text.h"
#include "delivery/blob_name.h"
#include "platform/desktop.h"
#include "platform/error.h"
#include "platform/files.h"
#include "runtime/modes.h"

namespace velmora::delivery {
namespace {

namespace fs = std::filesystem;

// Example: 7 gives "07" and 12 gives "12".
std::string two(int n) { return n < 10 ? "0" + std::to_string(n) : std::to_string(n); }

// tm_year counts from 1900 and tm_mon from 0, hence the additions. Example: hour 9, minute 5,
// second 0 with ":" gives "09:05:00".
std::string stamp(const std::tm& t, const char* date_time_gap, const char* time_sep) {
  return std::to_string(t.tm_year + 1900) + "-" + two(t.tm_mon + 1) + "-" + two(t.tm_mday) + date_time_gap +
         two(t.tm_hour) + time_sep + two(t.tm_min) + time_sep + two(t.tm_sec);
}

std::string megabytes(std::uint64_t bytes) {
  // Rounds to the nearest tenth of a MiB and writes it with a decimal comma. Example: 1,572,864
  // bytes gives (15,728,640 + 524,288) / 1,048,576 = 15, shown as "1,5 МБ".
  const std::uint64_t tenths = (bytes * 10 + 512 * 1024) / (1024 * 1024);
  return std::to_string(tenths / 10) + "," + std::to_string(tenths % 10) + " МБ";
}

// "1 файл", "2 файла", "5 файлов", "11 файлов", "21 файл".
std::string counted(std::uint64_t n, const char* one, const char* few, const char* many) {
  const auto tens = n % 100, units = n % 10;
  // The 11–14 check comes before the last digit, so 112 takes the "many" form while 22 takes the
  // "few" form.
  const char* word = tens >= 11 && tens <= 14 ? many : units == 1 ? one : units >= 2 && units <= 4 ? few : many;
  return std::to_string(n) + " " + word;
}

std::tm local_now() {
  const std::time_t t = std::time(nullptr);
  std::tm out{};
#ifdef _WIN32
  // Both calls fill `out` rather than a shared static result.
  localtime_s(&out, &t);
#else
  localtime_r(&t, &out);
#endif
  return out;
}

// Blob files and their bytes; a partial download counts apart.
struct CacheFigures {
  std::uint64_t blobs = 0, bytes = 0, partial = 0;
};

// Only regular files with a readable size are counted, and a listing error ends the loop with the
// counts so far. Files whose names pass is_blob_name count as blobs with their bytes; every other
// regular file counts as partial, without bytes.
CacheFigures cache_figures(const fs::path& folder) {
  CacheFigures f;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code size_ec;
    if (!it->is_regular_file(size_ec)) continue;
    const auto size = it->file_size(size_ec);
    if (size_ec) continue;
    if (is_blob_name(path_to_utf8(it->path().filename()))) {
      ++f.blobs;
      f.bytes += size;
    } else {
      ++f.partial;
    }
  }
  return f;
}

std::string summary(const Layout& layout, const ReportFacts& facts, const std::tm& now) {
  std::string s;
  auto line = [&](const std::string& name, const std::string& value) { s += name + ": " + value + "\n"; };
  s += "Velmora Helper — отчёт для поддержки\n\n";
  line("Создан", stamp(now, " ", ":"));
  line("Версия лаунчера", facts.launcher_version);
  line("Система", facts.system_version.empty() ? "неизвестно" : facts.system_version);
  line("Раскладка", layout.kind == LayoutKind::Packaged ? "установленная (packaged)" : "разработка (development)");
  line("APP_DIR", path_to_utf8(layout.APP_DIR));
  line("WebView2", facts.webview2_version.empty() ? "нет данных" : facts.webview2_version);

  std::error_code ec;
  fs::path probe = layout.APP_DIR;
  // Walks up from APP_DIR to the nearest existing ancestor so that fs::space has something to
  // query. The loop stops at a root, whose parent is itself.
  while (!probe.empty() && !fs::exists(probe, ec) && probe.has_parent_path() && probe != probe.parent_path())
    probe = probe.parent_path();
  const auto space = fs::space(probe, ec);
  line("Свободно на диске", ec ? "неизвестно" : megabytes(space.available));

  s += "\nУстановленные режимы:\n";
  bool any = false;
  // A missing, unreadable or non-object map prints "нет". Each record shows "?" without a revision
  // and 0 blobs without a "hashes" array.
  if (const auto text = platform::read_file(layout.INSTALLED_FILE)) {
    if (const auto map = parse_json(*text); map && map->is_object()) {
      for (const auto& [mode, record] : map->items()) {
        std::string revision = "?";
        if (record.is_object() && record.contains("revision")) revision = text_form(record["revision"]);
        std::size_t blobs = record.is_object() && record.contains("hashes") && record["hashes"].is_array()
                                ? record["hashes"].size() : 0;
        s += "  " + mode + ": ревизия " + revision + ", блобов: " + std::to_string(blobs) + "\n";
        any = true;
      }
    }
  }
  if (!any) s += "  нет\n";

  const CacheFigures cache = cache_figures(layout.BLOB_CACHE_DIR);
  s += "\nКэш блобов: " + counted(cache.blobs, "файл", "файла", "файлов") + ", " + std::to_string(cache.bytes) +
       " байт (" + megabytes(cache.bytes) + ")";
  // Partial files are mentioned only when there are any.
  if (cache.partial) s += ", недокачанных: " + std::to_string(cache.partial);
  s += "\n\nПоследние ошибки подготовки:\n";
  if (facts.prep_errors.empty()) s += "  нет\n";
  for (const auto& [mode, error] : facts.prep_errors) s += "  " + mode + ": " + error + "\n";
  return s;
}

// minizip writes through these: the archive grows in a string, and the headers it patches after
// each member's data are overwritten in place.
struct MemoryZip {
  // position is where the next write lands; minizip seeks back to patch headers, so writes may
  // fall inside the string.
  std::string bytes;
  std::uint64_t position = 0;
};

// Returning opaque, which is &memory, makes minizip pass the MemoryZip as `stream` to every other
// callback. Reads always return 0 bytes, since the archive is only written.
voidpf mem_open(voidpf opaque, const void*, int) { return opaque; }
uLong mem_read(voidpf, voidpf, void*, uLong) { return 0; }
// Writing past the end grows the string first. Example: 5 bytes at position 10 of a 12-byte string
// resize it to 15 and overwrite bytes 10 to 14.
uLong mem_write(voidpf, voidpf stream, const void* buf, uLong size) {
  auto* z = static_cast<MemoryZip*>(stream);
  const std::uint64_t end = z->position + size;
  if (end > z->bytes.size()) z->bytes.resize(end);
  std::memcpy(z->bytes.data() + z->position, buf, size);
  z->position = end;
  return size;
}
ZPOS64_T mem_tell(voidpf, voidpf stream) { return static_cast<MemoryZip*>(stream)->position; }
long mem_seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* z = static_cast<MemoryZip*>(stream);
  // Any origin other than CUR or END is treated as an offset from the start, and the seek always
  // reports success.
  std::uint64_t base = origin == ZLIB_FILEFUNC_SEEK_CUR ? z->position
                       : origin == ZLIB_FILEFUNC_SEEK_END ? z->bytes.size() : 0;
  z->position = base + offset;
  return 0;
}
int mem_close(voidpf, voidpf) { return 0; }
int mem_error(voidpf, voidpf) { return 0; }

}  // namespace

// Each non-empty secret is blotted both as it is and in its escaped form inside a JSON string,
// without the quotes, since the state files hold JSON. Example: a"b is also blotted as a\"b.
std::string blot_secrets(std::string text, const std::vector<std::string>& secrets) {
  std::vector<std::string> forms;
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    forms.push_back(secret);
    const std::string quoted = dump_json(Json(secret));
    const std::string escaped = quoted.substr(1, quoted.size() - 2);
    if (escaped != secret) forms.push_back(escaped);
  }
  // The longest first: a secret that holds another is blotted whole.
  std::sort(forms.begin(), forms.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& form : forms) {
    // The next search starts after the inserted BLOTTED, so the replacement text itself is never
    // matched again.
    for (std::size_t at = text.find(form); at != std::string::npos; at = text.find(form, at + BLOTTED.size()))
      text.replace(at, form.size(), BLOTTED);
  }
  return text;
}

// An unreadable file gives "". When the file's size cannot be read, the tail is kept whole.
std::string log_tail(const fs::path& file, std::uint64_t max_bytes) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  auto tail = platform::read_tail(file, max_bytes);
  if (!tail) return "";
  // Cut in the middle of the file: the first, partial line goes.
  if (!ec && size > max_bytes) {
    const auto newline = tail->find('\n');
    // Without any newline in the tail, nothing of it remains.
    tail->erase(0, newline == std::string::npos ? tail->size() : newline + 1);
  }
  return std::move(*tail);
}

// Members go in this order: the summary, netdiag and update logs, each mode's log, the calibration
// log, then the state files. Files that are not regular files are left out.
std::vector<ReportMember> collect_report(const Layout& layout, const ReportFacts& facts, std::tm now) {
  std::vector<ReportMember> members;
  members.push_back({"summary.txt", summary(layout, facts, now)});
  auto add_log = [&](const fs::path& file, const std::string& name) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return;
    members.push_back({name, log_tail(file)});
  };
  add_log(layout.LOG_DIR / "netdiag.log", "logs/netdiag.log");
  add_log(layout.LOG_DIR / "update.log", "logs/update.log");
  for (const auto& mode : BOT_SCRIPTS) add_log(layout.log_file(mode.key), "logs/" + std::string(mode.key) + ".log");
  add_log(layout.log_file("calibrate"), "logs/calibrate.log");
  // State files keep only their file name, so they sit at the top of the archive.
  for (const auto& file : {layout.MODE_SETTINGS_FILE, layout.INSTALLED_FILE, layout.CALIB_STATUS_FILE}) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) continue;
    // These are small; an overgrown one is bounded like a log.
    members.push_back({path_to_utf8(file.filename()), log_tail(file)});
  }
  // Blotting covers every member, the summary included.
  for (auto& member : members) member.data = blot_secrets(std::move(member.data), facts.secrets);
  return members;
}

std::string zip_members(const std::vector<ReportMember>& members, std::tm now) {
  MemoryZip memory;
  zlib_filefunc64_def io{};
  io.zopen64_file = mem_open;
  io.zread_file = mem_read;
  io.zwrite_file = mem_write;
  io.ztell64_file = mem_tell;
  io.zseek64_file = mem_seek;
  io.zclose_file = mem_close;
  io.zerror_file = mem_error;
  io.opaque = &memory;
  // The name reaches mem_open, which ignores it: the archive is built only in memory.
  zipFile zip = zipOpen2_64("report.zip", APPEND_STATUS_CREATE, nullptr, &io);
  if (!zip) throw std::runtime_error("zip: cannot start the archive");
  // Every entry shares the time `now`, with the year stored in full.
  zip_fileinfo info{};
  info.tmz_date.tm_sec = now.tm_sec;
  info.tmz_date.tm_min = now.tm_min;
  info.tmz_date.tm_hour = now.tm_hour;
  info.tmz_date.tm_mday = now.tm_mday;
  info.tmz_date.tm_mon = now.tm_mon;
  info.tmz_date.tm_year = now.tm_year + 1900;
  for (const auto& m : members) {
    // Bit 11 of the flags: the name is UTF-8.
    int r = zipOpenNewFileInZip4_64(zip, m.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                    Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr,
                                    0, 0, 1 << 11, m.data.size() >= 0xffffffffu);
    // An empty member is opened and closed without a write.
    if (r == ZIP_OK && !m.data.empty())
      r = zipWriteInFileInZip(zip, m.data.data(), static_cast<unsigned>(m.data.size()));
    if (r == ZIP_OK) r = zipCloseFileInZip(zip);
    // The archive is closed before the throw so that minizip releases it; the partial bytes go
    // away with `memory`.
    if (r != ZIP_OK) {
      zipClose(zip, nullptr);
      throw std::runtime_error("zip: cannot pack " + m.name + " (" + std::to_string(r) + ")");
    }
  }
  if (zipClose(zip, nullptr) != ZIP_OK) throw std::runtime_error("zip: cannot finish the archive");
  return std::move(memory.bytes);
}

// The time parts are joined by hyphens because Windows file names cannot hold a colon.
std::string report_file_name(std::tm now) { return "Velmora Helper — отчёт " + stamp(now, " ", "-") + ".zip"; }

SupportReport::SupportReport(const Layout& layout, FactsSource facts, SupportReportHooks hooks)
    : layout_(layout), facts_(std::move(facts)), hooks_(std::move(hooks)) {
  // An unset hook falls back to the platform's desktop folder, its file manager and the local
  // clock.
  if (!hooks_.desktop_folder) hooks_.desktop_folder = [] { return platform::desktop_folder(); };
  if (!hooks_.show_in_folder) hooks_.show_in_folder = [](const fs::path& file) { platform::show_in_folder(file); };
  if (!hooks_.now) hooks_.now = local_now;
}

Json SupportReport::save_diagnostics() {
  fs::path folder;
  try {
    folder = hooks_.desktop_folder();
  } catch (const std::exception& e) {
    return Json{{"ok", false}, {"error", "Не удалось найти рабочий стол: " + platform::failure_text(e)}};
  }
  std::string archive;
  const std::tm now = hooks_.now();
  try {
    // facts_ is called once per report, so each report gets fresh facts.
    archive = zip_members(collect_report(layout_, facts_(), now), now);
  } catch (const std::exception& e) {
    return Json{{"ok", false}, {"error", "Не удалось собрать отчёт: " + platform::failure_text(e)}};
  }
  fs::path file = folder / path_from_utf8(report_file_name(now));
  std::error_code ec;
  // A taken name gets " (2)" inserted before ".zip", then " (3)" and so on, trying up to " (99)".
  for (int n = 2; fs::exists(file, ec) && n < 100; ++n) {
    std::string name = report_file_name(now);
    name.insert(name.size() - 4, " (" + std::to_string(n) + ")");
    file = folder / path_from_utf8(name);
  }
  try {
    platform::write_file_atomic(file, archive);
  } catch (const std::exception& e) {
    // Nothing half-written stays on the desktop.
    fs::path tmp = file;
    tmp += ".tmp";
    try {
      // A failure to remove the temporary file is ignored, so the reply still reports the write
      // failure.
      platform::remove_file(tmp);
    } catch (...) {
    }
    return Json{{"ok", false},
                {"error", "Не удалось сохранить отчёт в папку «" + path_to_utf8(folder) + "»: " + platform::failure_text(e)}};
  }
  try {
    hooks_.show_in_folder(file);
  } catch (...) {
    // The report is saved and the page says where; a file manager that will not open changes nothing.
  }
  return Json{{"ok", true}, {"path", path_to_utf8(file)}};
}

}  // namespace velmora::delivery
