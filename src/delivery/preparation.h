// Preparing a mode before the page starts it: the service's bot manifest says which files the
// mode needs; the blobs the cache lacks are downloaded, eight at a time, with byte progress; the
// files are linked into place and the revision recorded. Each preparation runs on a thread of
// its own and the page polls its record. A mode installed before still becomes ready when the
// service cannot be reached at all.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "delivery/blob_cache.h"
#include "delivery/installation.h"
#include "net/diag_log.h"
#include "net/transport.h"
#include "runtime/layout.h"
#include "session/session_store.h"

namespace velmora::delivery {

// What the page sees of one preparation, in this order.
struct PrepRecord {
  std::string state = "checking";  // checking, downloading, installing, ready, error
  std::int64_t done_bytes = 0;
  std::int64_t total_bytes = 0;
  std::int64_t files_total = 0;
  std::optional<std::string> error;
};

inline constexpr std::string_view NO_SESSION_MESSAGE = "Сначала войдите в аккаунт";
inline constexpr std::string_view NO_FILES_MESSAGE = "Сервер не отдал файлы режима";
inline constexpr std::string_view PREPARE_FAILED_MESSAGE = "Не удалось подготовить режим";
inline constexpr std::string_view BAD_MANIFEST_MESSAGE = "Сервер отдал манифест неверного вида";

// "Нет связи с сервером ({kind}). ..." for a manifest request that failed without an answer.
std::string no_connection_message(std::string_view kind);

// What a bot manifest asks for, its shape checked: "files" and "sizes" objects (absent or null
// count as empty), every file naming its blob by text, the revision in its text form.
struct BotManifest {
  Json files;
  Json sizes;
  std::string revision;
  std::vector<std::string> wanted;  // the distinct blob names, in the order the files name them
};
// Throws a failure with BAD_MANIFEST_MESSAGE for a manifest of the wrong shape.
BotManifest read_bot_manifest(const Json& manifest);
// A size as a whole number of bytes: a non-negative integer, or decimal digits as text; throws
// like read_bot_manifest for anything else.
std::int64_t manifest_size(const Json& value);

struct PreparationOptions {
  std::string api_base;
  DownloaderOptions downloads;
};

class Preparations {
 public:
  Preparations(const Layout& layout, session::SessionStore& session, net::Transport& transport, net::DiagLog& diag,
               PreparationOptions options);
  // Stops the downloads at their next piece and waits for the preparation threads: nothing they
  // use may go away under them. What they leave on disk is resumed by the next run.
  ~Preparations();
  Preparations(const Preparations&) = delete;
  Preparations& operator=(const Preparations&) = delete;

  // Bridge operations; none of them throws or waits for the network.
  Json bot_ready(const Json& mode);
  Json prepare_bot(const Json& mode);
  Json bot_prepare_status(const Json& mode);

  Installation& installation() { return installation_; }
  Downloader& downloader() { return downloader_; }

 private:
  struct PrepThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  // The byte counter of one preparation; its lock is taken before _prep_lock, never after.
  struct Progress {
    std::mutex lock;
    std::int64_t counter = 0;
  };

  void _prepare_worker(const std::string& mode, const std::shared_ptr<std::atomic<bool>>& finished);
  // Runs `set` on the mode's record under _prep_lock; nothing when the mode has no record.
  template <typename F>
  void _prep_set(const std::string& mode, F&& set);
  // One missing blob, and whether the listing of the cache found no partial file of it.
  struct Missing {
    std::string name;
    PartialFile partial = PartialFile::Unknown;
    std::uint64_t listed_after = 0;  // the downloader's count of stores before the listing
  };
  void download_all(const std::vector<Missing>& missing, const session::Session& session, Progress& progress,
                    const std::string& mode);

  Layout layout_;
  session::SessionStore& session_;
  net::Transport& transport_;
  net::DiagLog& diag_;
  std::string api_base_;
  Installation installation_;
  Downloader downloader_;

  std::map<std::string, PrepRecord> _prep;
  std::map<std::string, PrepThread> _prep_threads;
  std::mutex _prep_lock;
};

}  // namespace velmora::delivery
