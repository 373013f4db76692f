// The long fault and load cycles: writers of every state file killed at random moments, downloads
// broken on purpose, bots launched and stopped by the thousand, and the page's poll against a log
// that keeps growing. Prints one table, a row per case, and exits 1 when a goal was missed.
//   velmora-soak [--minutes M] [--full] [--cases 1234] [--seed N]
// --full holds every count to its minimum (the run then takes longer than M where needed); the
// time is shared between the cases. The downloads need the fake service: run it under
// fake_service.py --run, which hands over its address (VELMORA_FAKE_SERVICE / _WIN).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/api.h"
#include "common/base64.h"
#include "common/json.h"
#include "common/text.h"
#include "delivery/blob_cache.h"
#include "overlay/status_snapshot.h"
#include "platform/files.h"
#include "platform/hash.h"
#include "platform/process.h"
#include "runtime/layout.h"
#include "runtime/mode_settings.h"
#include "runtime/modes.h"
#include "session/session_store.h"
#include "delivery/installation.h"
#include "runtime/supervisor.h"
#include "support/fake_service.h"
#include "support/support.h"

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>
#else
#include <unistd.h>
#endif

using namespace velmora;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// ---------------------------------------------------------------- what the process holds

struct Holdings {
  // -1 marks a figure that could not be read.
  long long handles = -1;  // open descriptors (Linux) or handles (Windows)
  long long threads = -1;
  long long rss = -1;      // resident set / working set, bytes
};

#ifdef _WIN32
// The system's handle table, counted for this process: Wine answers GetProcessHandleCount with 0.
long long handles_in_system_table() {
  // Entry and Table give the layout of the extended handle table returned by the native call; only
  // the count and each entry's pid are read.
  struct Entry {
    PVOID object;
    ULONG_PTR pid;
    HANDLE handle;
    ULONG access;
    USHORT backtrace;
    USHORT type;
    ULONG attributes;
    ULONG reserved;
  };
  struct Table {
    ULONG_PTR count;
    ULONG_PTR reserved;
    Entry entries[1];
  };
  using Query = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
  // Resolved from ntdll once and kept in a static for later calls.
  static const auto query =
      reinterpret_cast<Query>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (!query) return -1;
  constexpr ULONG kExtendedHandleInformation = 64;
  // The buffer starts at 1 MiB and, after each "too small" answer, grows to twice its size or to
  // the reported need plus 64 KiB, whichever is larger; after eight tries the result is -1.
  std::vector<char> buffer(1 << 20);
  for (int i = 0; i < 8; ++i) {
    ULONG needed = 0;
    const LONG status = query(kExtendedHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    if (status == 0) {
      const auto* table = reinterpret_cast<const Table*>(buffer.data());
      long long n = 0;
      for (ULONG_PTR k = 0; k < table->count; ++k)
        if (table->entries[k].pid == GetCurrentProcessId()) ++n;
      return n;
    }
    if (status != static_cast<LONG>(0xC0000004)) return -1;  // anything but "too small"
    buffer.resize(std::max<std::size_t>(buffer.size() * 2, needed + 65536));
  }
  return -1;
}

// Console hosts in the system: under Wine each console child gets one.
long long console_hosts() {
  // Counts conhost.exe processes across the whole system, not only children of this process, so
  // the figure shows growth during a run rather than ownership.
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  long long n = 0;
  for (BOOL ok = Process32FirstW(snap, &pe); ok; ok = Process32NextW(snap, &pe))
    if (_wcsicmp(pe.szExeFile, L"conhost.exe") == 0) ++n;
  CloseHandle(snap);
  return n;
}
#else
// -1 makes add_row leave the figure out.
long long console_hosts() { return -1; }
#endif

Holdings holdings() {
  Holdings h;
#ifdef _WIN32
  DWORD count = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &count)) h.handles = count;
  // A count of 0 is taken as no answer, and the system table is counted instead.
  if (h.handles <= 0) h.handles = handles_in_system_table();
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap != INVALID_HANDLE_VALUE) {
    THREADENTRY32 te{};
    te.dwSize = sizeof te;
    long long n = 0;
    // The snapshot holds the threads of every process; the owner id selects this process's
    // threads.
    for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te))
      if (te.th32OwnerProcessID == GetCurrentProcessId()) ++n;
    CloseHandle(snap);
    h.threads = n;
  }
  PROCESS_MEMORY_COUNTERS pmc{};
  if (GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc)) h.rss = static_cast<long long>(pmc.WorkingSetSize);
#else
  std::error_code ec;
  long long n = 0;
  // An error ends the listing; each entry found is one open descriptor.
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  h.handles = n - 1;  // the listing's own descriptor
  std::istringstream status(test::read_text("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    // Lines are matched by prefix, and stoll skips the spaces after the label; VmRSS is given in
    // kB, hence the factor 1024.
    if (line.rfind("Threads:", 0) == 0) h.threads = std::stoll(line.substr(8));
    if (line.rfind("VmRSS:", 0) == 0) h.rss = std::stoll(line.substr(6)) * 1024;
  }
#endif
  return h;
}

// Whether a process of that id still runs one of the programs under `root` (ids are reused).
bool runs_under(std::int64_t pid, const fs::path& root) {
  const std::string prefix = path_to_utf8(root);
#ifdef _WIN32
  // A process that cannot be opened counts as not running.
  HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!p) return false;
  DWORD code = 0;
  bool alive = GetExitCodeProcess(p, &code) && code == STILL_ACTIVE;
  std::wstring image(32768, L'\0');
  DWORD size = static_cast<DWORD>(image.size());
  if (alive && QueryFullProcessImageNameW(p, 0, image.data(), &size)) {
    image.resize(size);
    const std::string exe = narrow(image);
    // The image path must begin with the root, compared case-insensitively and with either slash
    // accepted; for example, root "C:/t/soak" matches "c:\T\soak\bot.exe".
    alive = exe.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), exe.begin(), [](char a, char b) {
              return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)) ||
                     ((a == '/' || a == '\\') && (b == '/' || b == '\\'));
            });
  }
  CloseHandle(p);
  return alive;
#else
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return false;
  const std::string s = path_to_utf8(exe);
  // A reused pid that now runs a program outside the root fails this prefix test.
  if (s.rfind(prefix, 0) != 0) return false;
  // A zombie has no exe link, so whatever is here still runs.
  return true;
#endif
}

std::string mib(long long bytes) {
  char buf[32];
  // Example: 5,347,738 bytes prints as "5.1 MiB".
  std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return buf;
}

// ---------------------------------------------------------------- the table

struct Row {
  std::string name;
  long long count = 0;
  std::string figures;
  std::string goal;
  bool met = false;
};

// Rows from all cases collect here; the lock lets a row be added from any thread.
std::vector<Row> g_rows;
std::mutex g_rows_lock;

void add_row(Row row) {
  // Where console hosts can be counted, each row also records how many exist when it is added.
  if (const long long hosts = console_hosts(); hosts >= 0) row.figures += "; console hosts now " + std::to_string(hosts);
  std::cerr << "  " << row.name << ": " << row.count << ", " << row.figures << " -> " << (row.met ? "met" : "MISSED")
            << "\n";
  std::lock_guard lock(g_rows_lock);
  g_rows.push_back(std::move(row));
}

struct Budget {
  Clock::duration time;
  long long minimum;  // the count below which a case does not stop, whatever the time
  // A case ends only once it has both reached its minimum count and used its time; with minimum
  // 1000 and 30 s, a case with 400 done at 30 s keeps going.
  bool enough(Clock::time_point start, long long done) const {
    return done >= minimum && Clock::now() - start >= time;
  }
};

// A minimum of 1, the value without --full, adds nothing to the goal text.
std::string count_goal(const Budget& b) { return b.minimum > 1 ? "count >= " + std::to_string(b.minimum) + "; " : ""; }

// ---------------------------------------------------------------- 1: writers killed

struct WriterCase {
  std::string name;
  fs::path file;
  std::vector<std::string> command;  // program first
  // The launcher's own reader: whether the file as found counts as a document it understands.
  std::function<bool()> reads_back;
  // Whether the document is one whole document of the writer's (not mixed from two).
  std::function<bool(const Json&)> whole;
  JsonLimits limits;
  std::set<std::string> own_files;  // names the writer itself leaves beside the file
};

void writer_case(const WriterCase& c, const Budget& budget, std::mt19937& rng, Clock::duration max_delay) {
  long long kills = 0, unparsable = 0, not_whole = 0, not_read = 0, no_file = 0, tmp_left = 0;
  // A leftover file under this name is counted in the figures but does not make the row miss.
  const fs::path tmp = fs::path(c.file).concat(".tmp");
  std::set<std::string> strays;
  const auto start = Clock::now();
  // Each kill falls at a random delay, from 0 up to max_delay, after the writer starts, drawn in
  // microseconds.
  std::uniform_int_distribution<long long> delay(0, std::chrono::duration_cast<std::chrono::microseconds>(max_delay).count());
  // The budget counts kills, so kills that found no file still count toward the minimum.
  while (!budget.enough(start, kills)) {
    platform::ProcessOptions o;
    o.program = path_from_utf8(c.command.front());
    o.args.assign(c.command.begin() + 1, c.command.end());
    auto p = platform::Process::start(o);
    std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
    p->terminate();
    // A writer still alive 10 s after terminate throws, which ends the soak run through the catch
    // in main.
    if (!p->wait_for(10s)) throw std::runtime_error(c.name + ": a killed writer did not end");
    ++kills;
    std::error_code ec;
    if (fs::exists(tmp, ec)) ++tmp_left;
    // Every name beside the file is collected, except the file itself and the names the writer is
    // known to leave.
    for (fs::directory_iterator it(c.file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string n = path_to_utf8(it->path().filename());
      if (n != path_to_utf8(c.file.filename()) && !c.own_files.count(n)) strays.insert(n);
    }
    auto text = platform::read_file(c.file, c.limits.max_bytes + 1);
    if (!text) {
      ++no_file;  // killed before its first document
      // When no file exists yet, the reader check is skipped too.
      continue;
    }
    auto parsed = parse_json(*text, c.limits);
    if (!parsed || !parsed->is_object()) {
      ++unparsable;
      std::cerr << c.name << ": kill " << kills << " left a document that does not parse (" << text->size()
                << " bytes)\n";
    } else if (!c.whole(*parsed)) {
      ++not_whole;
    }
    // The reader check runs on every kill that left a file, whether it parsed or not, since the
    // launcher's reader must cope with whatever is there.
    if (!c.reads_back()) ++not_read;
  }
  // One fixed temporary name, replaced by the next write, is what a kill may leave; any other name
  // would pile up.
  std::set<std::string> other = strays;
  // The temporary name is removed from the strays, so only other names make the row miss.
  other.erase(path_to_utf8(tmp.filename()));
  Row r;
  r.name = "1 kill writer: " + c.name;
  r.count = kills;
  r.figures = "unparsable " + std::to_string(unparsable) + ", torn/mixed " + std::to_string(not_whole) +
              ", reader refused " + std::to_string(not_read) + ", no file yet " + std::to_string(no_file) +
              "; .tmp left by " + std::to_string(tmp_left) + " kills, other stray names " + std::to_string(other.size());
  r.goal = count_goal(budget) + "unparsable, torn, refused, other strays 0";
  // tmp_left and no_file appear in the figures but do not count against the goal.
  r.met = kills >= budget.minimum && unparsable == 0 && not_whole == 0 && not_read == 0 && other.empty();
  if (!other.empty()) {
    for (const auto& s : other) r.figures += " " + s;
  }
  add_row(r);
}

// Returns the number after the prefix only when stoll used up the whole rest; "token-12" with
// prefix "token-" gives 12, while "token-12x", a wrong prefix or an empty rest gives -1.
long long number_in(const std::string& s, const std::string& prefix) {
  if (s.rfind(prefix, 0) != 0) return -1;
  try {
    std::size_t used = 0;
    const long long n = std::stoll(s.substr(prefix.size()), &used);
    return used == s.size() - prefix.size() ? n : -1;
  } catch (...) {
    return -1;
  }
}

void kill_writers(const fs::path& root, const Budget& per_file, std::mt19937& rng, Clock::duration max_delay) {
  auto program = [&](const std::string& name) { return path_to_utf8(test::fixture_program(name)); };

  // auth.json through the session store; document n holds token-n and session-n.
  {
    const fs::path dir = root / "auth";
    fs::create_directories(dir);
    const Layout layout = test::make_layout(dir, LayoutKind::Packaged);
    auto store = std::make_shared<session::SessionStore>(layout);
    WriterCase c;
    c.name = "auth.json";
    c.file = layout.AUTH_FILE;
    c.command = {program("auth_writer"), path_to_utf8(layout.APP_DIR)};
    c.limits = json_limits::kAuthFile;
    // The store reads the file itself, by the same path the launcher takes.
    c.reads_back = [store] {
      const Json a = store->read_auth();
      return a.is_object() && a.value("token", Json()).is_string() && a.value("session_token", Json()).is_string();
    };
    // The parsed document is ignored and the store reads again, so the check sees what the
    // launcher would see; token-n and session-n must carry the same n.
    c.whole = [store](const Json&) {
      const Json a = store->read_auth();
      if (!a.value("token", Json()).is_string() || !a.value("session_token", Json()).is_string()) return false;
      // A -1 from number_in fails the t >= 0 test; two equal numbers show that both fields came
      // from one document.
      const long long t = number_in(a["token"].get<std::string>(), "token-");
      return t >= 0 && t == number_in(a["session_token"].get<std::string>(), "session-");
    };
    fs::create_directories(layout.APP_DIR);
    writer_case(c, per_file, rng, max_delay);
  }
  // installed.json through the installation; record n holds revision n and n % 97 names.
  {
    const fs::path dir = root / "installed";
    const Layout layout = test::make_layout(dir, LayoutKind::Packaged);
    fs::create_directories(layout.APP_DIR);
    auto installation = std::make_shared<delivery::Installation>(layout);
    WriterCase c;
    c.name = "installed.json";
    c.file = layout.INSTALLED_FILE;
    c.command = {program("state_writer"), "installed", path_to_utf8(layout.APP_DIR)};
    c.limits = json_limits::kInstalledFile;
    // The "mushroom" record's revision must come back through the installation's own reader.
    c.reads_back = [installation] { return installation->_installed_revision("mushroom").has_value(); };
    c.whole = [](const Json& map) {
      const Json rec = map.value("mushroom", Json());
      if (!rec.is_object() || !rec.value("revision", Json()).is_string() || !rec.value("hashes", Json()).is_array())
        return false;
      const long long n = number_in(rec["revision"].get<std::string>(), "");
      // Example: revision "200" must come with 200 % 97 = 6 hashes; revision 0, or one that is not
      // a number, fails.
      return n > 0 && static_cast<long long>(rec["hashes"].size()) == n % 97;
    };
    writer_case(c, per_file, rng, max_delay);
  }
  // mode_settings.json through the mode settings; each save raises "boat" by one, never lowers it.
  {
    const fs::path dir = root / "settings";
    const Layout layout = test::make_layout(dir, LayoutKind::Packaged);
    fs::create_directories(layout.APP_DIR);
    auto settings = std::make_shared<ModeSettings>(layout.MODE_SETTINGS_FILE);
    // The shared pointer carries the last value seen from one check to the next, so each kill is
    // compared with the value the previous kill left.
    auto last = std::make_shared<long long>(0);
    WriterCase c;
    c.name = "mode_settings.json";
    c.file = layout.MODE_SETTINGS_FILE;
    c.command = {program("settings_saver"), path_to_utf8(layout.MODE_SETTINGS_FILE), "fishing"};
    c.limits = json_limits::kModeSettings;
    // The saver's own ".started" file beside the settings is expected, so it is not reported as a
    // stray.
    c.own_files = {path_to_utf8(layout.MODE_SETTINGS_FILE.filename()) + ".started"};
    c.reads_back = [settings] {
      const Json s = settings->get_mode_settings();
      return s.contains("fishing") && s["fishing"].is_object();
    };
    c.whole = [last](const Json& s) {
      const Json m = s.value("fishing", Json());
      if (!m.is_object() || !m.value("boat", Json()).is_number_integer()) return false;
      const long long boat = m["boat"].get<long long>();
      // A save that reached the file is never undone by a later kill.
      const bool ok = boat >= *last;
      *last = boat;
      return ok;
    };
    writer_case(c, per_file, rng, max_delay);
  }
  // status_overlay.json through the status overlay; document n says n twice.
  {
    const fs::path dir = root / "status";
    const Layout layout = test::make_layout(dir, LayoutKind::Packaged);
    fs::create_directories(layout.APP_DIR);
    const fs::path file = layout.STATUS_OVERLAY_FILE;
    WriterCase c;
    c.name = "status_overlay.json";
    c.file = file;
    c.command = {program("state_writer"), "status", path_to_utf8(layout.APP_DIR)};
    c.limits = json_limits::kDefault;
    // The overlay program is its only reader; what it gets is the document as parsed.
    c.reads_back = [file] {
      auto t = platform::read_file(file);
      auto j = t ? parse_json(*t) : std::nullopt;
      // A document counts as read only when it parses as an object with "visible" true; a missing
      // "visible" reads as false.
      return j && j->is_object() && j->value("visible", false);
    };
    c.whole = [](const Json& d) {
      if (!d.value("counter", Json()).is_string() || !d.value("detail", Json()).is_string()) return false;
      const std::string n = d["counter"].get<std::string>();
      const std::string detail = d["detail"].get<std::string>();
      const std::string expect = "документ " + n;
      if (detail.rfind(expect, 0) != 0) return false;
      const long long k = number_in(n, "");
      // Example: counter "5" needs a detail that starts with the word and " 5" and is exactly 5 %
      // 61 = 5 bytes longer than that start, counted in UTF-8 bytes.
      return k > 0 && detail.size() == expect.size() + static_cast<std::size_t>(k % 61);
    };
    writer_case(c, per_file, rng, max_delay);
  }
}

// ---------------------------------------------------------------- 2: downloads broken on purpose

std::string sha1_of(std::string_view bytes) {
  // Both names each random blob and verifies what reaches the cache.
  platform::Hasher h(platform::HashAlgorithm::Sha1);
  h.update(bytes);
  return h.hex_digest();
}

void downloads(const fs::path& root, const Budget& budget, std::mt19937& rng) {
  // Before each blob, the scenario's routes are replaced with the replies for that blob.
  test::FakeService service;
  auto transport = net::make_transport(service.trusted_config());
  const fs::path cache = root / "cache";
  fs::create_directories(cache);
  test::Scenario scenario = service.scenario(Json::object());
  delivery::DownloaderOptions options;
  options.timeout = 10s;
  delivery::Downloader downloader(cache, *transport, scenario.base(), options);

  long long done = 0, completed = 0, unclean = 0, clean_failures = 0, requests_faulted = 0, bad_blobs = 0,
            wrong_progress = 0;
  std::map<std::string, long long> faults;
  const auto start = Clock::now();
  // Sizes range from 1 byte to 192 KiB, so a fault offset can fall on any byte of the blob.
  std::uniform_int_distribution<int> size_of(1, 192 * 1024);
  std::uniform_int_distribution<int> byte(0, 255);
  constexpr int kAttempts = 12;
  while (!budget.enough(start, done)) {
    std::string blob(static_cast<std::size_t>(size_of(rng)), '\0');
    for (auto& ch : blob) ch = static_cast<char>(byte(rng));
    const std::string sha = sha1_of(blob);
    // One to three broken answers, then a good one (which may also ignore the range).
    Json replies = Json::array();
    // Two to four replies per blob, the last good, leave nine or more of the 12 attempts spare for
    // clean failures.
    const int broken = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < broken; ++k) {
      Json reply{{"blob", sha}};
      // blob.size() is at least 1, so the modulo is defined.
      const int offset = static_cast<int>(rng() % blob.size());
      // rng() % 5 picks the fault: a cut after the offset, a reset after it, a 206 that claims the
      // whole blob, a 200 that ignores the range and is then cut, or a corrupt body.
      switch (rng() % 5) {
        case 0: reply["cut_after"] = offset; ++faults["cut"]; break;
        case 1: reply["reset_after"] = offset; ++faults["reset"]; break;
        case 2:
          // 206 with the whole blob, whatever the range asked for.
          reply["status"] = 206;
          reply["headers"] = Json{{"Content-Range", "bytes 0-" + std::to_string(blob.size() - 1) + "/" +
                                                        std::to_string(blob.size())}};
          ++faults["wrong range"];
          break;
        case 3: reply["range"] = "ignore"; reply["cut_after"] = offset; ++faults["200 to range then cut"]; break;
        default: reply["corrupt"] = true; ++faults["wrong body"]; break;
      }
      replies.push_back(reply);
    }
    Json good{{"blob", sha}};
    // Half of the good replies also ignore the range, so a resumed download must cope with
    // receiving the whole body.
    if (rng() % 2) good["range"] = "ignore";
    replies.push_back(good);
    requests_faulted += broken;
    // The scenario holds the blob's bytes in base64 and a single GET route for its path that
    // carries the list of replies.
    scenario.update(Json{{"blobs", {{sha, {{"base64", base64_encode(blob)}}}}},
                         {"routes", Json::array({Json{{"method", "GET"},
                                                      {"path", "/api/v1/releases/blob/" + sha},
                                                      {"replies", replies}}})}});
    bool ok = false;
    std::atomic<long long> progress{0};
    long long resumed_from = 0;
    // The .part file is what an earlier failed attempt left; its size is read before each attempt.
    const fs::path part = cache / path_from_utf8(sha + ".part");
    for (int attempt = 0; attempt < kAttempts && !ok; ++attempt) {
      std::error_code size_ec;
      const auto on_disk = fs::file_size(part, size_ec);
      // A missing part file, or a size that cannot be read, counts as a start from zero.
      resumed_from = size_ec ? 0 : static_cast<long long>(on_disk);
      // progress restarts on each attempt, so only the successful attempt's reports are compared
      // afterwards.
      progress = 0;
      try {
        downloader._download_blob(sha, "token", "hwid", [&](std::int64_t n) { progress += n; });
        ok = true;
      } catch (const delivery::DownloadError&) {
        // Download and transport errors are the expected failures and are retried; any other
        // exception is counted as unclean but is also retried.
        ++clean_failures;
      } catch (const net::TransportError&) {
        ++clean_failures;
      } catch (const std::exception& e) {
        ++unclean;
        std::cerr << "download " << done << ": failed with an unexpected kind: " << e.what() << "\n";
      }
    }
    ++done;
    const fs::path file = cache / path_from_utf8(sha);
    // Example: for a 1000-byte blob with 400 bytes on disk, the successful attempt's reports must
    // add up to 600; an attempt that drops the part and takes all 1000 bytes must also report the
    // 400 it dropped as a negative amount.
    if (ok) {
      auto got = platform::read_file(file);
      if (!got || sha1_of(*got) != sha) {
        ++bad_blobs;
        std::cerr << "download " << done << ": the blob in the cache does not match its name\n";
      } else {
        ++completed;
      }
      // The successful attempt counts what it added to what an earlier one left, less what it dropped.
      if (progress.load() != static_cast<long long>(blob.size()) - resumed_from) ++wrong_progress;
    } else {
      ++unclean;
      std::cerr << "download " << done << ": not done after " << kAttempts << " attempts\n";
    }
    std::error_code ec;
    // Each finished blob is removed, so the cache does not grow during the run.
    fs::remove(file, ec);
  }
  // Whatever is left in the cache must still be right under its name.
  long long left = 0;
  std::error_code ec;
  for (fs::directory_iterator it(cache, ec), end; !ec && it != end; it.increment(ec)) {
    ++left;
    const std::string n = path_to_utf8(it->path().filename());
    // Only 40-character names, the length of a hex SHA-1, are checked against their content; .part
    // files and other names are only counted.
    if (n.size() == 40) {
      auto got = platform::read_file(it->path());
      if (!got || sha1_of(*got) != n) ++bad_blobs;
    }
  }
  std::string mix;
  for (const auto& [k, v] : faults) mix += (mix.empty() ? "" : ", ") + k + " " + std::to_string(v);
  Row r;
  r.name = "2 downloads with faults";
  r.count = done;
  r.figures = "completed " + std::to_string(completed) + ", bad blobs " + std::to_string(bad_blobs) + ", unclean " +
              std::to_string(unclean) + ", clean failures retried " + std::to_string(clean_failures) +
              ", progress off " + std::to_string(wrong_progress) + ", files left " + std::to_string(left) + " (" + mix +
              ")";
  r.goal = count_goal(budget) + "bad blobs 0, unclean 0, progress off 0";
  // completed == done also makes the row miss when any blob never finished.
  r.met = done >= budget.minimum && bad_blobs == 0 && unclean == 0 && completed == done && wrong_progress == 0;
  add_row(r);
}

// ---------------------------------------------------------------- 3: launch and stop cycles

std::vector<std::string> ordinary_modes() {
  std::vector<std::string> out;
  // Overlay modes are left out; cycles runs them on lanes of their own.
  for (const auto& m : BOT_SCRIPTS)
    if (!m.overlay) out.emplace_back(m.key);
  return out;
}

struct Lanes {
  // The counters are atomic because two lanes per supervisor update them at the same time.
  std::atomic<long long> cycles{0}, refused{0}, stuck{0}, forced{0};
  std::mutex pids_lock;
  std::vector<std::int64_t> pids;
};

// One mode at a time on one supervisor: launch, let it run a moment, stop, wait until it is gone.
void lane(Supervisor& sup, const Layout& layout, const std::vector<std::string>& modes, const std::set<std::string>& ignoring,
          Lanes& lanes, std::atomic<bool>& stop, unsigned seed) {
  std::mt19937 rng(seed);
  while (!stop.load()) {
    // modes must not be empty, since the index is taken modulo its size.
    const std::string mode = modes[rng() % modes.size()];
    const Json r = sup.launch_bot(mode);
    if (!r.value("ok", false)) {
      ++lanes.refused;
      std::cerr << "launch of " << mode << " refused: " << dump_json(r) << "\n";
      std::this_thread::sleep_for(50ms);
      continue;
    }
    {
      std::lock_guard lock(lanes.pids_lock);
      // Every launched pid is kept, so cycles can check afterwards that none still runs under the
      // root.
      lanes.pids.push_back(r.value("pid", std::int64_t{0}));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 10000));
    // On about one cycle in four, running() is also queried while the bot runs, mixing reads into
    // the launch and stop traffic.
    if (rng() % 4 == 0) (void)sup.running();
    sup.stop_bot(mode);
    if (ignoring.count(mode)) ++lanes.forced;
    const auto deadline = Clock::now() + 20s;
    // A cycle ends once the key is no longer alive and the stop file is gone, or after 20 s, which
    // counts as stuck.
    while ((sup.key_alive(mode) || fs::exists(layout.stop_file(mode))) && Clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    if (Clock::now() >= deadline) ++lanes.stuck;
    ++lanes.cycles;
  }
}

void cycles(const fs::path& root, const Budget& budget, int supervisors) {
  const std::vector<std::string> ordinary = ordinary_modes();
  // One ordinary mode in eight ignores its stop file and must be ended by force.
  const std::set<std::string> ignoring{ordinary.front()};
  PythonLocator python;
  const StopTimings timings{200ms, 2000ms, 2500ms};
  struct One {
    Layout layout;
    std::unique_ptr<Supervisor> sup;
  };
  std::vector<One> all;
  for (int i = 0; i < supervisors; ++i) {
    One one;
    one.layout = test::make_layout(root / ("launcher" + std::to_string(i)), LayoutKind::Packaged);
    for (const auto& m : BOT_SCRIPTS) {
      // Every bot script gets a fake bot that ticks every 2 ms; only the ignoring mode's bot does
      // not honour the stop file.
      Json behaviour{{"honour_stop", !ignoring.count(std::string(m.key))}, {"interval_ms", 2}, {"tick", "работаю"}};
      test::install_fake_bot(one.layout, std::string(m.program), behaviour);
    }
    one.sup = std::make_unique<Supervisor>(one.layout, python, SupervisorHooks{}, timings);
    all.push_back(std::move(one));
  }
  std::vector<std::string> overlay;
  for (const auto& m : BOT_SCRIPTS)
    if (m.overlay) overlay.emplace_back(m.key);

  Lanes lanes;
  // run_for starts two lanes per supervisor, one over ordinary modes and one over overlay modes,
  // waits for `until` to return, then stops and joins them all; both runs add to the same lanes
  // counters.
  auto run_for = [&](auto until) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    unsigned seed = 1;
    for (auto& one : all) {
      threads.emplace_back([&, s = seed++] { lane(*one.sup, one.layout, ordinary, ignoring, lanes, stop, s); });
      // The overlay lane's seed is scaled by 7919, so its sequence differs from that of the
      // ordinary lane started just before it.
      threads.emplace_back([&, s = seed++] { lane(*one.sup, one.layout, overlay, ignoring, lanes, stop, s * 7919); });
    }
    until();
    stop = true;
    for (auto& t : threads) t.join();
  };
  // Settles after the cycles: finishers that have cleared everything may still be returning.
  auto settled = [&](const Holdings& goal) {
    Holdings h = holdings();
    // Waits up to 100 × 50 ms = 5 s for threads and handles to drop to the goal; a goal of zeros
    // always waits the full 5 s and keeps the last reading.
    for (int i = 0; i < 100 && (h.threads > goal.threads || h.handles > goal.handles); ++i) {
      std::this_thread::sleep_for(50ms);
      h = holdings();
    }
    return h;
  };
  const long long hosts_at_start = console_hosts();
  const auto warm_start = Clock::now();
  // The warm-up runs to 200 cycles or 60 s, so anything that grows only once has grown before the
  // baseline is taken.
  run_for([&] {
    while (lanes.cycles.load() < 200 && Clock::now() - warm_start < 60s) std::this_thread::sleep_for(10ms);
  });
  const long long warm = lanes.cycles.load();
  // The baseline is read after the full settling time, since a zero goal is never reached.
  const Holdings before = settled(Holdings{0, 0, 0});
  const long long forced_in_warm_up = lanes.forced.load();
  const long long hosts_before = console_hosts();
  const auto start = Clock::now();
  // Cycles are counted from the warm-up total, so the budget's minimum applies only to the
  // measured run.
  run_for([&] {
    while (!budget.enough(start, lanes.cycles.load() - warm)) std::this_thread::sleep_for(20ms);
  });
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long long count = lanes.cycles.load() - warm;
  // Settling toward the baseline gives threads still returning up to 5 s to end before the figures
  // are compared.
  const Holdings after = settled(before);
  long long orphans = 0;
  // Orphans are checked before the supervisors close, so close cannot hide a bot that the cycles
  // left running.
  for (auto pid : lanes.pids)
    if (runs_under(pid, root)) ++orphans;
  for (auto& one : all) one.sup->close();
  std::string hosts;
  if (hosts_at_start >= 0)
    hosts = "; console hosts " + std::to_string(hosts_at_start) + " at start, " + std::to_string(hosts_before) +
            " after warm-up (" + std::to_string(forced_in_warm_up) + " forced), " + std::to_string(console_hosts()) +
            " at the end";

  // Resident memory may grow by up to 4 MiB.
  const long long rss_margin = 4ll << 20;
  Row r;
  r.name = "3 launch/stop cycles";
  r.count = count;
  char rate[64];
  std::snprintf(rate, sizeof rate, "%.1f cycles/s", count / seconds);
  r.figures = std::string(rate) + ", " + std::to_string(supervisors * 2) + " lanes; handles " +
              std::to_string(before.handles) + " -> " + std::to_string(after.handles) + ", threads " +
              std::to_string(before.threads) + " -> " + std::to_string(after.threads) + ", resident " +
              mib(before.rss) + " -> " + mib(after.rss) + "; forced ends " + std::to_string(lanes.forced.load()) +
              ", refused " + std::to_string(lanes.refused.load()) + ", stuck " + std::to_string(lanes.stuck.load()) +
              ", orphans " + std::to_string(orphans) + hosts;
  r.goal = count_goal(budget) + "after " + std::to_string(warm) +
           " warm-up cycles: handles, threads no more; resident +4 MiB at most; refused, stuck, orphans 0";
  r.met = count >= budget.minimum && after.handles <= before.handles && after.threads <= before.threads &&
          after.rss <= before.rss + rss_margin && lanes.refused == 0 && lanes.stuck == 0 && orphans == 0;
  add_row(r);
}

// ---------------------------------------------------------------- 4: the page's poll, overlay on

struct Labels : overlay::KeyLabels {
  // Fixed key labels and a fixed 1920 × 1080 game rectangle let the overlay run without a real
  // game window or key settings.
  std::string start_key_label(const std::string&) override { return "F4"; }
  std::string stop_key_label(const std::string&) override { return "F5"; }
  std::string manual_key_label(const std::string&) override { return "F10"; }
  std::string next_step_hint(const std::string&) override { return ""; }
};

struct Game : overlay::GameWindow {
  std::optional<overlay::ClientRect> _game_rect() override { return overlay::ClientRect{0, 0, 1920, 1080}; }
  void _focus_game() override {}
};

void polls(const fs::path& root, const Budget& budget) {
  const Layout layout = test::make_layout(root / "polls", LayoutKind::Packaged);
  // The bot starts with more log than the card ever reads, so the first polls already read a whole
  // tail, and then keeps adding a line of noise and a line the mode's rules count, every millisecond.
  Json lines = Json::array({"[▶] Старт сбора"});
  // Lines are added until the log is at least twice the tail the card reads; the +1 counts each
  // line's newline, and a counted line follows every seventh entry.
  for (std::size_t bytes = 0; bytes < 2 * overlay::OVERLAY_TAIL_BYTES;) {
    lines.push_back("detector: frame=" + std::to_string(lines.size()) + " ms=11.9 ptr=0x55d0c1a2b3c4 ok");
    bytes += lines.back().get_ref<const std::string&>().size() + 1;
    if (lines.size() % 7 == 0) lines.push_back("Гриб собран");
  }
  test::install_fake_bot(layout, std::string(*bot_script("mushroom")),
                         Json{{"lines", lines},
                              {"tick", "[DEBUG] кадр обработан за 12.4 мс, addr=0x7ffd5e3a1c20\nГриб собран"},
                              {"interval_ms", 1}});
  ApiConfig config;
  config.game_window = std::make_shared<Game>();
  config.key_labels = std::make_shared<Labels>();
  Api api(layout, config);
  const Json launched = api.launch_bot("mushroom");
  if (!launched.value("ok", false)) throw std::runtime_error("polls: the bot did not launch: " + dump_json(launched));
  api.set_overlay_enabled(true);
  const fs::path log = layout.log_file("mushroom");
#ifdef _WIN32
  constexpr long long kWindow = 500;  // a poll costs far more under Wine
#else
  constexpr long long kWindow = 2000;
#endif
  long long n = 0, wrong = 0;
  auto poll = [&] {
    const Json r = api.running();
    // Any poll that does not list exactly "mushroom" counts as wrong.
    if (!(r.is_array() && r.size() == 1 && r[0] == "mushroom")) ++wrong;
    ++n;
  };
  // The median poll of a window: other programs on the machine shift single polls, not the middle.
  auto timed = [&] {
    std::vector<double> each;
    for (long long i = 0; i < kWindow; ++i) {
      const auto t0 = Clock::now();
      poll();
      each.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    // nth_element places the median at kWindow / 2 without sorting the rest.
    std::nth_element(each.begin(), each.begin() + kWindow / 2, each.end());
    return each[kWindow / 2];
  };
  // Until the bot has written its start, then a warm-up.
  std::error_code size_ec;
  // Waits up to 10000 × 1 ms for the log to reach its starting size; size_ec keeps a missing file
  // from throwing.
  for (int i = 0; i < 10000 && fs::file_size(layout.log_file("mushroom"), size_ec) < 2 * overlay::OVERLAY_TAIL_BYTES; ++i)
    std::this_thread::sleep_for(1ms);
  // 1000 untimed polls warm up before the holdings baseline and the first timed window.
  for (int i = 0; i < 1000; ++i) poll();
  const Holdings before = holdings();
  std::error_code ec;
  const auto log_before = fs::file_size(log, ec);
  const double first = timed();
  // The budget counts n + kWindow, so the last timed window is already counted when the loop
  // checks the minimum.
  const auto start = Clock::now();
  while (!budget.enough(start, n + kWindow)) poll();
  const double last = timed();
  const Holdings after = holdings();
  const auto log_after = fs::file_size(log, ec);
  const auto status_doc = platform::read_file(layout.STATUS_OVERLAY_FILE);
  const auto doc = status_doc ? parse_json(*status_doc) : std::nullopt;
  api.stop_bot("mushroom");
  api.supervisor().close();

  Row r;
  r.name = "4 running() polls, overlay on";
  r.count = n;
  char buf[256];
  std::snprintf(buf, sizeof buf, "median %.1f us/poll over the first %lld, %.1f us/poll over the last %lld; log %s -> %s; resident %s -> %s",
                first, kWindow, last, kWindow, mib(static_cast<long long>(log_before)).c_str(),
                mib(static_cast<long long>(log_after)).c_str(), mib(before.rss).c_str(), mib(after.rss).c_str());
  r.figures = std::string(buf) + "; wrong lists " + std::to_string(wrong) + ", card counter " +
              (doc ? doc->value("counter", Json()).dump() : std::string("none"));
  r.goal = count_goal(budget) + "last <= 1.5 x first; resident +4 MiB at most; wrong 0";
  // log_after > log_before shows that the bot kept writing, so the last window polled a longer log
  // than the first.
  r.met = n >= budget.minimum && last <= 1.5 * first && after.rss <= before.rss + (4ll << 20) && wrong == 0 &&
          log_after > log_before;
  add_row(r);
}

}  // namespace

int main(int argc, char** argv) {
  double minutes = 2;
  bool full = false;
  std::string cases = "1234";
  // The seed is random unless --seed is given; it is printed, so a run can be repeated.
  unsigned seed = std::random_device{}();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option without its value falls through to the usage message.
    if (a == "--minutes" && i + 1 < argc) minutes = std::stod(argv[++i]);
    else if (a == "--full") full = true;
    else if (a == "--cases" && i + 1 < argc) cases = argv[++i];
    else if (a == "--seed" && i + 1 < argc) seed = static_cast<unsigned>(std::stoul(argv[++i]));
    else {
      std::cerr << "usage: velmora-soak [--minutes M] [--full] [--cases 1234] [--seed N]\n";
      return 2;
    }
  }
  std::mt19937 rng(seed);
  // Shares of the time, by how much each case gains from it.
  const auto share = [&](double part) {
    // Example: --minutes 2 with part 0.40 gives 48 s.
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(minutes * 60 * part));
  };
  const bool windows =
#ifdef _WIN32
      true;
#else
      false;
#endif
  // The writers' 0.28 is split over four files, and the shares add up to 0.28 + 0.17 + 0.40 + 0.15
  // = 1; without --full every minimum is 1, so time alone bounds each case.
  const Budget per_file{share(0.28 / 4), full ? 1000 : 1};
  const Budget dl{share(0.17), full ? 1000 : 1};
  const Budget cyc{share(0.40), full ? 10000 : 1};
  const Budget pol{share(0.15), full ? 100000 : 1};
  // A writer's start costs far more under Wine; the kills must still land inside its writes.
  const Clock::duration max_delay = windows ? 1000ms : 150ms;

  test::TempDir root("soak");
  std::cerr << "soak: " << minutes << " minutes" << (full ? ", full counts" : "") << ", seed " << seed << ", in "
            << path_to_utf8(root.path()) << "\n";
  int status = 0;
  try {
    // Cases run in the fixed order 1 to 4, whatever the order of the digits in --cases; an
    // exception skips the remaining cases, but the rows collected so far are still printed.
    if (cases.find('1') != std::string::npos) kill_writers(root / "writers", per_file, rng, max_delay);
    if (cases.find('2') != std::string::npos) downloads(root / "downloads", dl, rng);
    // Two supervisors, so four lanes.
    if (cases.find('3') != std::string::npos) cycles(root / "cycles", cyc, 2);
    if (cases.find('4') != std::string::npos) polls(root / "polls", pol);
  } catch (const std::exception& e) {
    std::cerr << "soak: stopped: " << e.what() << "\n";
    status = 1;
  }

  // Widths start at the lengths of the header words and grow to the widest name and count; only
  // the first two columns are padded.
  std::size_t w[4] = {4, 5, 7, 4};
  for (const auto& r : g_rows) {
    w[0] = std::max(w[0], r.name.size());
    w[1] = std::max(w[1], std::to_string(r.count).size());
  }
  auto line = [&](const std::string& a, const std::string& b, const std::string& c, const std::string& d,
                  const std::string& e) {
    std::printf("| %-*s | %*s | %s | %s | %s |\n", static_cast<int>(w[0]), a.c_str(), static_cast<int>(w[1]), b.c_str(),
                c.c_str(), d.c_str(), e.c_str());
  };
  line("case", "count", "figures", "goal", "met?");
  // The rule under the header matches the first two widths plus their two padding spaces, in the
  // form of a Markdown table.
  std::printf("|%s|%s|---|---|---|\n", std::string(w[0] + 2, '-').c_str(), std::string(w[1] + 2, '-').c_str());
  for (const auto& r : g_rows) {
    line(r.name, std::to_string(r.count), r.figures, r.goal, r.met ? "yes" : "NO");
    // Any row that missed its goal makes the exit status 1.
    if (!r.met) status = 1;
  }
  std::fflush(stdout);
  return status;
}
