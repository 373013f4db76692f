// The blob cache and its downloader. Every file of every mode reaches the machine as a blob, the
// content of one file named by its SHA-1. A download streams into "<name>.part", is hashed while
// it is written, resumes with a Range request where an earlier one was cut off, waits out rate
// limiting, and becomes "<name>" only by a rename once the hash matched. Nothing unverified ever
// carries a blob's name.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "net/transport.h"

namespace velmora::delivery {

// Called with the length of each piece written, and once with −n when the service answered a
// resumed request with the whole blob and the n bytes already on disk are dropped. Runs on the
// downloading thread; several downloads may call one callback at the same time.
using ProgressCallback = std::function<void(std::int64_t)>;

// A failure whose text is meant for the player as it is.
class DownloadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The launcher is closing: downloads stop at their next piece or pause, keeping what they wrote.
class DownloadCancelled : public std::runtime_error {
 public:
  DownloadCancelled() : std::runtime_error("Загрузка прервана") {}
};

inline constexpr std::string_view DAMAGED_MESSAGE = "Файл скачался повреждённым — повторите";
inline constexpr std::string_view BAD_NAME_MESSAGE = "Сервер отдал неверное имя файла";
inline constexpr std::size_t PIECE_SIZE = 1 << 20;

struct DownloaderOptions {
  // The pause before repeating a request answered with 429. Tests give a shorter one, or a
  // pause of their own that only records how long it was asked to wait.
  std::chrono::milliseconds wait_429 = net::DL_429_WAIT;
  std::function<void(std::chrono::milliseconds)> pause;
  // Bounds connecting and each wait for more of a reply.
  std::chrono::milliseconds timeout = net::DL_TIMEOUT;
};

// What the caller knows of a blob's partial file. A caller that has just listed the cache folder and
// found neither the blob nor its partial file says so, and the first request goes out without
// measuring a file that is not there.
enum class PartialFile { Unknown, NoneListed };

class Downloader {
 public:
  Downloader(std::filesystem::path cache_dir, net::Transport& transport, std::string api_base,
             DownloaderOptions options = {});

  // The lock of one blob, created on first use and kept while the launcher runs. The registry's
  // guard is held only for the look-up.
  std::mutex& _blob_lock(const std::string& sha1);

  // How many blobs this downloader has stored so far. A caller that lists the cache folder reads it
  // just before, and passes it along with each blob the listing found absent.
  std::uint64_t _stores() const { return stores_.load(); }

  // Leaves BLOB_CACHE_DIR/<sha1> in place, verified. Refuses a name that is not 40 hexadecimal
  // digits before touching anything; returns at once when the blob is already there; otherwise
  // downloads under the blob's lock, unless the download that held the lock meanwhile stored it.
  // For a blob listed as absent (`partial` NoneListed, `listed_after` the _stores() read before
  // the listing) the folder is not looked at again unless the blob may have been stored since:
  // by a download that held its lock while this one waited, or by one of this downloader's that
  // finished after the listing began. Fails with a DownloadError (the service's message, the
  // damaged-file message) or with the transport's or the system's own failure.
  void _download_blob(const std::string& sha1, const std::string& token, const std::string& hwid,
                      const ProgressCallback& progress_cb, PartialFile partial = PartialFile::Unknown,
                      std::uint64_t listed_after = 0);
  // The same for a caller that holds the blob's lock.
  void _download_blob_locked(const std::string& sha1, const std::string& token, const std::string& hwid,
                             const ProgressCallback& progress_cb, PartialFile partial = PartialFile::Unknown);

  // Stops every download at its next piece or pause. For the launcher's end; not undone.
  void cancel();
  bool cancelled() const;

 private:
  struct BlobSlot {
    std::mutex lock;
    std::uint64_t stored = 0;  // under `lock`: the count of stores that this one's store made; 0 before
  };
  BlobSlot& blob_slot(const std::string& sha1);
  // The download itself, once the blob is known to be wanted: the caller holds its lock.
  void fetch(const std::string& sha1, const std::string& token, const std::string& hwid,
             const ProgressCallback& progress_cb, PartialFile partial);
  void wait_before_retry();
  void check_cancelled() const;

  std::filesystem::path cache_dir_;
  net::Transport& transport_;
  std::string api_base_;
  DownloaderOptions options_;

  // Hashed: eight workers look a name up per blob under one guard, and an ordered map would compare
  // forty-digit names at every level of its tree while the others wait.
  std::unordered_map<std::string, std::unique_ptr<BlobSlot>> _blob_locks;
  std::mutex _blob_locks_guard;
  std::atomic<std::uint64_t> stores_{0};

  std::atomic<bool> cache_dir_made_{false};
  std::atomic<bool> cancelled_{false};
  std::mutex cancel_mutex_;  // only for waking pauses
  std::condition_variable cancel_cv_;
};

}  // namespace velmora::delivery
