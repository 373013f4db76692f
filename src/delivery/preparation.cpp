/*
 * Runs each mode's preparation on a background thread. The thread fetches the bot manifest, works
 * out which blobs the cache lacks, downloads them through a small worker pool, links the files
 * into place and records the revision. prepare_bot creates the mode's record in _prep before it
 * starts _prepare_worker. The worker changes that record only through _prep_set under _prep_lock.
 * It publishes its last state in the same locked step that sets its finished flag, which is how
 * prepare_bot tells a running preparation from one it may join and restart. The destructor cancels
 * the downloader and then joins every thread.
 */
#include "delivery/preparation.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "common/text.h"
#include "delivery/blob_name.h"
#include "platform/error.h"
#include "platform/process.h"
#include "runtime/modes.h"

namespace velmora::delivery {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kManifestPath = "/api/v1/releases/manifest";
// From this many wanted blobs on, the cache folder is listed; up to this many entries per wanted one.
constexpr std::size_t kListFrom = 16;
constexpr std::size_t kListedPerWanted = 16;

using Update = std::function<void(PrepRecord&)>;

// Every shape fault of a manifest throws this, and it reaches the worker's outer catch, which
// builds the record's error from it.
class ManifestError : public std::runtime_error {
 public:
  ManifestError() : std::runtime_error(std::string(BAD_MANIFEST_MESSAGE)) {}
};

// The reply of bot_prepare_status for a mode that has a record in this run; error is null while
// unset.
Json record_json(const PrepRecord& r) {
  Json out = Json::object();
  out["ok"] = true;
  out["state"] = r.state;
  out["done_bytes"] = r.done_bytes;
  out["total_bytes"] = r.total_bytes;
  out["files_total"] = r.files_total;
  out["error"] = r.error ? Json(*r.error) : Json(nullptr);
  return out;
}

// Updates are applied once, under _prep_lock, at the very end of _prepare_worker. The message is
// moved into the lambda so it outlives this call.
Update error_update(std::string message) {
  return [message = std::move(message)](PrepRecord& r) {
    r.state = "error";
    r.error = message;
  };
}

Update ready_update() {
  return [](PrepRecord& r) { r.state = "ready"; };
}

// A member that should be an object: absent or null counts as empty; anything else is the
// wrong shape.
Json object_member(const Json& manifest, const char* name) {
  const auto it = manifest.find(name);
  if (it == manifest.end() || it->is_null()) return Json::object();
  if (!it->is_object()) throw ManifestError();
  return *it;
}

}  // namespace

// Example: the integer 500 and the text "500" both give 500. An integer -5, the text "", the text
// "1.5", a float, or an unsigned value above the int64 maximum all throw.
std::int64_t manifest_size(const Json& value) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(kMax)) throw ManifestError();
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < 0) throw ManifestError();
    return v;
  }
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // At most 18 digits keeps v * 10 + digit below the int64 maximum, which has 19 digits, so the
    // loop cannot overflow.
    if (text.empty() || text.size() > 18) throw ManifestError();
    std::int64_t v = 0;
    for (char c : text) {
      if (c < '0' || c > '9') throw ManifestError();
      v = v * 10 + (c - '0');
    }
    return v;
  }
  throw ManifestError();
}

BotManifest read_bot_manifest(const Json& manifest) {
  if (!manifest.is_object()) throw ManifestError();
  BotManifest m;
  m.files = object_member(manifest, "files");
  m.sizes = object_member(manifest, "sizes");
  if (const auto it = manifest.find("revision"); it != manifest.end() && !it->is_null())
    m.revision = it->is_string() ? it->get<std::string>() : text_form(*it);
  std::set<std::string> seen;
  for (const auto& [path, blob] : m.files.items()) {
    if (!blob.is_string()) throw ManifestError();
    // Duplicates are dropped with their first place kept. Example: files {"a": "x", "b": "y", "c":
    // "x"} gives wanted [x, y].
    if (seen.insert(blob.get<std::string>()).second) m.wanted.push_back(blob.get<std::string>());
  }
  return m;
}

std::string no_connection_message(std::string_view kind) {
  return "Нет связи с сервером (" + std::string(kind) +
         "). Загрузчик блокирует антивирус или прокси — см. logs\\netdiag.log";
}

// layout_ and api_base_ are declared before installation_ and downloader_, so they are already set
// when those two are built from them.
Preparations::Preparations(const Layout& layout, session::SessionStore& session, net::Transport& transport, net::DiagLog& diag,
                           PreparationOptions options)
    : layout_(layout),
      session_(session),
      transport_(transport),
      diag_(diag),
      api_base_(std::move(options.api_base)),
      installation_(layout_),
      downloader_(layout_.BLOB_CACHE_DIR, transport, api_base_, std::move(options.downloads)) {}

// The threads are moved out under the lock and joined after it is released. Workers take
// _prep_lock in _prep_set and at their end, so joining while holding it could deadlock. Cancelling
// first makes running downloads stop early.
Preparations::~Preparations() {
  downloader_.cancel();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(_prep_lock);
    for (auto& [mode, t] : _prep_threads)
      if (t.thread.joinable()) threads.push_back(std::move(t.thread));
  }
  for (auto& t : threads) t.join();
}

template <typename F>
void Preparations::_prep_set(const std::string& mode, F&& set) {
  // `set` runs under _prep_lock, so it must not take a Progress lock; that lock is always taken
  // first.
  std::lock_guard lock(_prep_lock);
  const auto it = _prep.find(mode);
  if (it != _prep.end()) set(it->second);
}

Json Preparations::bot_ready(const Json& mode) {
  try {
    // Any exception from the check becomes ready: false, so the bridge call never throws.
    return Json{{"ok", true}, {"ready", installation_._bot_ready(text_form(mode))}};
  } catch (const std::exception&) {
    return Json{{"ok", true}, {"ready", false}};
  }
}

Json Preparations::prepare_bot(const Json& mode) {
  const std::string key = text_form(mode);
  const auto program = bot_script(key);
  if (!program) return Json{{"ok", false}, {"error", "неизвестный режим: " + key}};
  // A development layout never downloads: the mode is ready exactly when its script exists.
  if (!layout_.FROZEN) {
    std::error_code ec;
    if (fs::exists(layout_._bot_path(*program), ec)) return Json{{"ok", true}, {"state", "ready"}};
    return Json{{"ok", false}, {"error", "скрипт не найден: " + std::string(*program)}};
  }
  try {
    std::lock_guard lock(_prep_lock);
    const auto running = _prep_threads.find(key);
    if (running != _prep_threads.end()) {
      // A thread still running keeps its record: the caller gets the current state and no second
      // thread starts.
      if (!running->second.finished->load()) {
        const auto record = _prep.find(key);
        return Json{{"ok", true}, {"state", record != _prep.end() ? record->second.state : "checking"}};
      }
      // It published its last state and ends without any lock: the join is immediate.
      if (running->second.thread.joinable()) running->second.thread.join();
    }
    // The record is reset before the thread exists. The worker's first _prep_set always finds it,
    // and a poll sees "checking" rather than the previous run's ready or error.
    _prep[key] = PrepRecord{};
    auto finished = std::make_shared<std::atomic<bool>>(false);
    try {
      // key and the shared flag are captured by value and so outlive this call; `this` outlives
      // the thread because the destructor joins it.
      std::thread thread([this, key, finished] { _prepare_worker(key, finished); });
      _prep_threads[key] = PrepThread{std::move(thread), finished};
    } catch (const std::exception& e) {
      const std::string text = platform::failure_text(e);
      _prep[key].state = "error";
      _prep[key].error = text.empty() ? std::string(PREPARE_FAILED_MESSAGE) : text;
      // The thread entry is removed so the next prepare_bot starts afresh, while the error record
      // stays for polling.
      _prep_threads.erase(key);
      return Json{{"ok", false}, {"error", *_prep[key].error}};
    }
  } catch (const std::exception& e) {
    return Json{{"ok", false}, {"error", platform::failure_text(e)}};
  }
  return Json{{"ok", true}, {"state", "checking"}};
}

Json Preparations::bot_prepare_status(const Json& mode) {
  const std::string key = text_form(mode);
  {
    std::lock_guard lock(_prep_lock);
    // A record from this run wins. Otherwise the install map alone decides between ready and idle.
    if (const auto it = _prep.find(key); it != _prep.end()) return record_json(it->second);
  }
  bool ready = false;
  try {
    ready = installation_._bot_ready(key);
  } catch (const std::exception&) {
  }
  return Json{{"ok", true}, {"state", ready ? "ready" : "idle"}};
}

void Preparations::download_all(const std::vector<Missing>& missing, const session::Session& session,
                                Progress& progress, const std::string& mode) {
  const ProgressCallback progress_cb = [this, &progress, &mode](std::int64_t n) {
    std::lock_guard counter_lock(progress.lock);
    // n may be negative, and the counter never drops below zero. Example: counter 100 and n = -150
    // give 0. progress.lock is taken before _prep_lock, the order the header requires.
    progress.counter = std::max<std::int64_t>(0, progress.counter + n);
    const std::int64_t done = progress.counter;
    _prep_set(mode, [done](PrepRecord& r) { r.done_bytes = done; });
  };
  std::mutex queue_lock;
  std::size_t next = 0;
  std::exception_ptr first_failure;
  // Each worker takes the next task index under queue_lock. The lambda captures locals by
  // reference, which is sound only because every thread is joined before this function returns.
  const auto work = [&] {
    for (;;) {
      const Missing* task = nullptr;
      {
        std::lock_guard lock(queue_lock);
        // After the first failure no further task starts; those already running finish.
        if (first_failure || next >= missing.size()) return;
        task = &missing[next++];
      }
      try {
        downloader_._download_blob(task->name, *session.token, session.hwid, progress_cb, task->partial, task->listed_after);
      } catch (...) {
        std::lock_guard lock(queue_lock);
        if (!first_failure) first_failure = std::current_exception();
      }
    }
  };
  std::vector<std::thread> pool;
  // Example: 3 missing blobs start 3 threads, however large DL_WORKERS is.
  const std::size_t workers = std::min<std::size_t>(net::DL_WORKERS, missing.size());
  try {
    // If thread creation throws partway, the failure is recorded; threads already started then
    // take no new task and end.
    for (std::size_t i = 0; i < workers; ++i) pool.emplace_back(work);
  } catch (...) {
    std::lock_guard lock(queue_lock);
    if (!first_failure) first_failure = std::current_exception();
  }
  if (pool.empty()) work();  // not even one thread could start: this one does the work
  for (auto& t : pool) t.join();
  // The first failure is rethrown only after every thread has been joined.
  if (first_failure) std::rethrow_exception(first_failure);
}

void Preparations::_prepare_worker(const std::string& mode, const std::shared_ptr<std::atomic<bool>>& finished) {
  platform::set_thread_name("velmora-prep-" + mode);
  Update last;
  try {
    const session::Session session = session_._read_session();
    // Without a session token nothing is requested and the record ends in the no-session error.
    if (!session.token) {
      last = error_update(std::string(NO_SESSION_MESSAGE));
    } else {
      // An immediately invoked lambda returns the final update; each early return is one way the
      // preparation ends.
      last = [&]() -> Update {
        Json manifest;
        try {
          Json payload = Json::object();
          payload["session_token"] = *session.token;
          payload["hwid"] = session.hwid;
          payload["product"] = mode;
          manifest = transport_._http_get_json(api_base_ + std::string(kManifestPath), payload, net::MANIFEST_TIMEOUT);
        } catch (const std::exception& e) {
          // A Status failure is the service's own answer and ends in its error. Every other
          // failure is logged, and a mode installed before still counts as ready.
          const auto* failure = dynamic_cast<const net::TransportError*>(&e);
          // An answer of the service is final; only a service out of reach falls back.
          if (failure && failure->kind() == net::FailureKind::Status) return error_update(net::_server_error_message(e));
          diag_._diag_log("manifest", e);
          if (installation_._bot_ready(mode)) return ready_update();
          return error_update(no_connection_message(net::kind_name(net::failure_kind(e))));
        }

        // Shape faults throw ManifestError out of the lambda to the outer catch.
        const BotManifest checked = read_bot_manifest(manifest);
        const Json& files = checked.files;
        const Json& sizes = checked.sizes;
        const std::string& revision = checked.revision;
        const std::vector<std::string>& wanted = checked.wanted;
        if (files.empty()) return error_update(std::string(NO_FILES_MESSAGE));

        std::error_code ec;
        // prepare_bot rejected unknown modes before this thread started, so the optional holds a
        // value.
        const fs::path program = layout_._bot_path(*bot_script(mode));
        // A non-empty revision equal to the recorded one, with the program in place, ends as ready
        // with nothing downloaded or relinked; an empty revision always reinstalls.
        if (!revision.empty() && installation_._installed_revision(mode) == revision && fs::exists(program, ec))
          return ready_update();

        // The members of an object are looked up one by one along its list; with one look-up
        // per blob that is a square of the manifest's size, so the sizes are indexed once. The
        // first member of a name wins, as in a look-up.
        std::unordered_map<std::string_view, const Json*> size_of;
        size_of.reserve(sizes.size());
        // emplace keeps the first member of a repeated name.
        for (auto it = sizes.begin(); it != sizes.end(); ++it) size_of.emplace(it.key(), &it.value());
        // A mode of many files has the cache folder listed once rather than each name looked up,
        // and the listing also says which blobs have no partial file to measure. A folder far
        // larger than the list is looked at name by name after all.
        std::optional<CacheListing> listing;
        // Read before the listing: a blob that this downloader stores from here on may be missing
        // from it, and is then looked for again rather than asked for twice.
        const std::uint64_t stores = downloader_._stores();
        // Example: 20 wanted blobs reach kListFrom, so the cache is listed with room for 16 × 20 =
        // 320 entries; with 15 wanted, each name is checked by blob_present.
        if (wanted.size() >= kListFrom) listing = list_cache(layout_.BLOB_CACHE_DIR, kListedPerWanted * wanted.size());
        std::vector<Missing> missing;
        std::int64_t total = 0;
        for (const auto& name : wanted) {
          if (listing ? listing->blobs.contains(name) : blob_present(layout_.BLOB_CACHE_DIR, name)) continue;
          // NoneListed is claimed only when a listing exists, the name is a lower blob name and no
          // partial file was listed. Otherwise the downloader finds out for itself.
          const bool no_partial = listing && is_lower_blob_name(name) && !listing->partials.contains(name);
          missing.push_back({name, no_partial ? PartialFile::NoneListed : PartialFile::Unknown, stores});
          // Blobs without a size add nothing to total, and only missing blobs count. A mode whose
          // blobs are all cached shows 0 of 0 bytes.
          if (const auto size = size_of.find(name); size != size_of.end()) {
            const std::int64_t n = manifest_size(*size->second);
            // Example: total = max - 10 and n = 11 would overflow, so the manifest is rejected.
            if (n > std::numeric_limits<std::int64_t>::max() - total) throw ManifestError();
            total += n;
          }
        }
        // files_total counts file entries, not distinct blobs; two paths sharing one blob count
        // twice.
        const auto files_total = static_cast<std::int64_t>(files.size());
        _prep_set(mode, [&](PrepRecord& r) {
          r.state = "downloading";
          r.done_bytes = 0;
          r.total_bytes = total;
          r.files_total = files_total;
        });

        Progress progress;
        if (!missing.empty()) download_all(missing, session, progress, mode);

        _prep_set(mode, [](PrepRecord& r) { r.state = "installing"; });
        // Linking comes before recording: if the run stops in between, the old revision stays
        // recorded and the next preparation installs again.
        installation_._materialize_from_cache(files);
        installation_._mark_installed(mode, revision, wanted);
        // The final record shows every counted byte done, whatever the progress callback last
        // reported.
        return [total](PrepRecord& r) {
          r.state = "ready";
          r.done_bytes = total;
          r.total_bytes = total;
        };
      }();
    }
  } catch (const std::exception& e) {
    const std::string text = platform::failure_text(e);
    // An exception with empty failure text still leaves a readable error.
    last = error_update(text.empty() ? std::string(PREPARE_FAILED_MESSAGE) : text);
  } catch (...) {
    last = error_update(std::string(PREPARE_FAILED_MESSAGE));
  }
  // The last state and the end of the thread are one step: a prepare_bot that sees the thread
  // finished also sees its final record.
  std::lock_guard lock(_prep_lock);
  // Any exception here is swallowed so that finished is always set and the thread can be joined.
  try {
    if (const auto it = _prep.find(mode); it != _prep.end() && last) last(it->second);
  } catch (...) {
  }
  finished->store(true);
}

}  // namespace velmora::delivery
