#include "delivery/blob_cache.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "common/text.h"
#include "delivery/blob_name.h"
#include "platform/files.h"
#include "platform/hash.h"

namespace velmora::delivery {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBlobPath = "/api/v1/releases/blob/";

// Writes a download to its partial file and keeps its SHA-1. Small bodies, most blobs, go to the
// file piece by piece and are hashed inline. Past the first bytes of a large one, hashing on the
// receiving thread would leave the network idle for as long as the digest takes, and a write per
// piece of the transfer costs the file system far more than one per block: the pieces are gathered
// into blocks, each block is written and then hashed beside the download on a thread of its own,
// in order. The block hashed is the very memory just written, so the digest covers exactly the
// file. Where no thread can be started everything stays inline.
class BlobWriter {
 public:
  // Writes bytes at the end of the partial file and reports them; may throw.
  using Sink = std::function<void(std::string_view)>;

  explicit BlobWriter(Sink sink) : sink_(std::move(sink)) {}
  BlobWriter(const BlobWriter&) = delete;
  BlobWriter& operator=(const BlobWriter&) = delete;
  ~BlobWriter() { stop(); }

  // Bytes already on disk: they join the digest only.
  void hash_prefix(std::string_view bytes) { hasher_.update(bytes); }

  void write(std::string_view piece) {
    if (broken_) return;
    if (!worker_.joinable()) {
      // Most blobs are a few KiB that arrive in two or three pieces: the start of a body is
      // gathered and goes to the file in one write.
      if (inline_bytes_ == 0 && gathered_.size() + piece.size() <= kGatherBytes) {
        if (gathered_.capacity() == 0) gathered_.reserve(kGatherBytes);
        gathered_.append(piece);
        return;
      }
      write_gathered();
      if (inline_bytes_ < kInlineBytes || !start()) {
        sink_(piece);
        hasher_.update(piece);
        inline_bytes_ += piece.size();
        return;
      }
    }
    while (!piece.empty()) {
      if (!current_) current_ = take_free();
      const std::size_t n = std::min(piece.size(), kBlockSize - current_->size);
      std::memcpy(current_->data.get() + current_->size, piece.data(), n);
      current_->size += n;
      piece.remove_prefix(n);
      if (current_->size == kBlockSize) write_block();
    }
  }

  // Writes what is gathered. After a failed write nothing more is written: the file must stay a
  // true prefix of the body, without a block twice or one left out.
  void flush() {
    if (broken_) return;
    write_gathered();
    if (current_ && current_->size > 0) write_block();
  }

  // Flushes and waits for every byte written to be hashed. Ends the digest.
  std::string hex_digest() {
    flush();
    if (worker_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        finishing_ = true;
      }
      filled_cv_.notify_one();
      worker_.join();
      if (failure_) std::rethrow_exception(failure_);
    }
    return hasher_.hex_digest();
  }

 private:
  // Below the size whose release makes the allocator sweep all its small free blocks.
  static constexpr std::size_t kGatherBytes = 32 << 10;
  static constexpr std::size_t kInlineBytes = 1 << 20;
  static constexpr std::size_t kBlockSize = 256 << 10;
  static constexpr std::size_t kBlocks = 4;

  struct Block {
    std::unique_ptr<char[]> data = std::make_unique<char[]>(kBlockSize);
    std::size_t size = 0;
  };

  bool start() {
    try {
      for (std::size_t i = 0; i < kBlocks; ++i) blocks_.emplace_back(std::make_unique<Block>());
      for (auto& b : blocks_) free_.push_back(b.get());
      worker_ = std::thread([this] { run(); });
      return true;
    } catch (const std::exception&) {
      free_.clear();
      blocks_.clear();
      inline_bytes_ = 0;
      return false;
    }
  }

  void write_gathered() {
    if (gathered_.empty()) return;
    try {
      sink_(gathered_);
    } catch (...) {
      broken_ = true;
      throw;
    }
    hasher_.update(gathered_);
    inline_bytes_ += gathered_.size();
    gathered_.clear();
  }

  Block* take_free() {
    std::unique_lock lock(mutex_);
    free_cv_.wait(lock, [this] { return !free_.empty(); });
    Block* b = free_.back();
    free_.pop_back();
    return b;
  }

  void write_block() {
    Block* b = current_;
    current_ = nullptr;
    try {
      sink_(std::string_view(b->data.get(), b->size));
    } catch (...) {
      broken_ = true;
      throw;
    }
    {
      std::lock_guard lock(mutex_);
      filled_.push_back(b);
    }
    filled_cv_.notify_one();
  }

  void run() {
    for (;;) {
      Block* b = nullptr;
      {
        std::unique_lock lock(mutex_);
        filled_cv_.wait(lock, [this] { return abandoned_ || finishing_ || !filled_.empty(); });
        if (abandoned_ || filled_.empty()) return;
        b = filled_.front();
        filled_.pop_front();
      }
      try {
        if (!failure_) hasher_.update(std::string_view(b->data.get(), b->size));
      } catch (...) {
        failure_ = std::current_exception();
      }
      b->size = 0;
      {
        std::lock_guard lock(mutex_);
        free_.push_back(b);
      }
      free_cv_.notify_one();
    }
  }

  // A download that failed or was cancelled needs no digest: the thread ends without one.
  void stop() {
    if (!worker_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      abandoned_ = true;
    }
    filled_cv_.notify_one();
    worker_.join();
  }

  Sink sink_;
  platform::Hasher hasher_{platform::HashAlgorithm::Sha1};
  std::uint64_t inline_bytes_ = 0;  // written and hashed on this thread
  std::string gathered_;            // the start of the body, not yet written
  bool broken_ = false;
  std::vector<std::unique_ptr<Block>> blocks_;
  Block* current_ = nullptr;  // only the downloading thread touches it
  std::mutex mutex_;
  std::condition_variable filled_cv_, free_cv_;
  std::deque<Block*> filled_;
  std::vector<Block*> free_;
  bool finishing_ = false, abandoned_ = false;
  std::exception_ptr failure_;  // written by the thread, read after joining it
  std::thread worker_;
};

// Size of the partial file; 0 when there is none. Anything else in its way is a failure.
std::int64_t partial_size(const fs::path& part) {
  std::error_code ec;
  const auto size = fs::file_size(part, ec);
  if (!ec) return static_cast<std::int64_t>(size);
  if (ec == std::errc::no_such_file_or_directory) return 0;
  throw fs::filesystem_error("cannot measure the partial download", part, ec);
}

// Brings the digest up to the end of what is already on disk, one piece at a time.
void hash_prefix(const fs::path& part, BlobWriter& writer) {
  auto file = platform::File::open(part, platform::File::Mode::Read);
  const auto buffer = std::make_unique<char[]>(PIECE_SIZE);
  for (;;) {
    const std::size_t n = file->read(buffer.get(), PIECE_SIZE);
    if (n == 0) break;
    writer.hash_prefix(std::string_view(buffer.get(), n));
  }
}

void remove_quietly(const fs::path& p) {
  try {
    platform::remove_file(p);
  } catch (const std::exception&) {
  }
}

}  // namespace

Downloader::Downloader(fs::path cache_dir, net::Transport& transport, std::string api_base, DownloaderOptions options)
    : cache_dir_(std::move(cache_dir)), transport_(transport), api_base_(std::move(api_base)), options_(std::move(options)) {}

Downloader::BlobSlot& Downloader::blob_slot(const std::string& sha1) {
  std::lock_guard guard(_blob_locks_guard);
  auto& slot = _blob_locks[sha1];
  if (!slot) slot = std::make_unique<BlobSlot>();
  return *slot;
}

std::mutex& Downloader::_blob_lock(const std::string& sha1) { return blob_slot(sha1).lock; }

void Downloader::cancel() {
  {
    std::lock_guard lock(cancel_mutex_);
    cancelled_ = true;
  }
  cancel_cv_.notify_all();
}

bool Downloader::cancelled() const { return cancelled_.load(); }

void Downloader::check_cancelled() const {
  if (cancelled_.load()) throw DownloadCancelled();
}

void Downloader::wait_before_retry() {
  if (options_.pause) {
    options_.pause(options_.wait_429);
    check_cancelled();
    return;
  }
  std::unique_lock lock(cancel_mutex_);
  cancel_cv_.wait_for(lock, options_.wait_429, [this] { return cancelled_.load(); });
  lock.unlock();
  check_cancelled();
}

void Downloader::_download_blob(const std::string& sha1, const std::string& token, const std::string& hwid,
                                const ProgressCallback& progress_cb, PartialFile partial, std::uint64_t listed_after) {
  if (!is_blob_name(sha1)) throw DownloadError(std::string(BAD_NAME_MESSAGE));
  // Only a shortcut: the decision is made again under the lock. A caller whose listing has just
  // found neither the blob nor its partial file would only hear the listing repeated.
  bool look = partial != PartialFile::NoneListed;
  if (look && blob_present(cache_dir_, sha1)) return;
  BlobSlot& slot = blob_slot(sha1);
  std::unique_lock lock(slot.lock, std::try_to_lock);
  // Whoever held the lock may have stored the blob. A look at a name that is not there is no quick
  // one while other downloads create and rename files beside it, since it waits for each of them in
  // turn: it is made only where the blob may have come since the listing.
  if (!lock.owns_lock()) {
    lock.lock();
    look = true;
  }
  if (slot.stored > listed_after) look = true;
  if (look && blob_present(cache_dir_, sha1)) return;
  fetch(sha1, token, hwid, progress_cb, partial);
  slot.stored = ++stores_;
}

void Downloader::_download_blob_locked(const std::string& sha1, const std::string& token, const std::string& hwid,
                                       const ProgressCallback& progress_cb, PartialFile partial) {
  // Another thread may have completed it while this one waited for the lock.
  if (blob_present(cache_dir_, sha1)) return;
  fetch(sha1, token, hwid, progress_cb, partial);
  blob_slot(sha1).stored = ++stores_;
}

void Downloader::fetch(const std::string& sha1, const std::string& token, const std::string& hwid,
                       const ProgressCallback& progress_cb, PartialFile partial) {
  // The folder is made before the first request and then trusted; should it vanish later, the
  // partial file's open finds out and makes it again.
  if (!cache_dir_made_.load()) {
    platform::make_directories(cache_dir_);
    cache_dir_made_.store(true);
  }
  const fs::path blob = cache_dir_ / path_from_utf8(sha1);
  fs::path part = blob;
  part += ".part";
  const auto open_part = [&](platform::File::Mode mode) {
    try {
      return platform::File::open(part, mode);
    } catch (const std::exception&) {
    }
    // The folder may be gone, and another download may be making it again at this very moment:
    // it is made sure of and the open tried once more; a second failure is the real one.
    platform::make_directories(cache_dir_);
    return platform::File::open(part, mode);
  };

  // The file outlives each attempt's sink, which writes to it.
  std::unique_ptr<platform::File> out;
  std::unique_ptr<BlobWriter> writer;
  for (int repeats = 0;;) {
    check_cancelled();
    // A file listed as absent is not measured for the first request. Should one have appeared
    // since, the reply is the whole blob all the same and the file is opened to be rewritten.
    const std::int64_t n = partial == PartialFile::NoneListed && repeats == 0 ? 0 : partial_size(part);
    net::Request request;
    request.url = api_base_ + std::string(kBlobPath) + sha1;
    request.headers = {{"Authorization", "Bearer " + token}, {"X-Hwid", hwid}};
    if (n > 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(n) + "-");

    out.reset();
    const BlobWriter::Sink to_file = [&](std::string_view bytes) {
      if (!out) out = open_part(platform::File::Mode::Append);
      out->write(bytes);
      if (progress_cb) progress_cb(static_cast<std::int64_t>(bytes.size()));
    };
    writer = std::make_unique<BlobWriter>(to_file);
    if (n > 0) hash_prefix(part, *writer);

    net::ReplySink sink;
    sink.on_head = [&](const net::ReplyHead& head) {
      // Without a range the body starts at byte 0, whatever the file held.
      auto mode = n > 0 ? platform::File::Mode::Append : platform::File::Mode::WriteTruncate;
      if (n > 0 && head.status == 200) {
        // The service ignored the range and sends the whole blob: start over from byte 0.
        writer = std::make_unique<BlobWriter>(to_file);
        mode = platform::File::Mode::WriteTruncate;
        if (progress_cb) progress_cb(-n);
      }
      out = open_part(mode);
    };
    sink.on_data = [&](std::string_view piece) {
      check_cancelled();
      writer->write(piece);
    };
    // Whatever arrived before a failure stays on disk for the next attempt to resume.
    const auto keep_what_arrived = [&] {
      try {
        writer->flush();
      } catch (const std::exception&) {
      }
    };
    try {
      transport_._urlopen(request, options_.timeout, sink);
    } catch (const net::TransportError& e) {
      keep_what_arrived();
      if (e.kind() != net::FailureKind::Status) throw;
      if (e.status() == 429 && repeats < net::DL_429_RETRIES) {
        out.reset();
        ++repeats;
        wait_before_retry();
        continue;
      }
      if (e.status() == 416 && n > 0) {
        // The range starts at or past the blob's end: what is on disk is either the whole blob,
        // cut off only before it could be renamed, or longer than the blob and never right.
        out.reset();
        if (writer->hex_digest() == sha1) {
          platform::rename_replace(part, blob);
          return;
        }
        remove_quietly(part);
      }
      throw DownloadError(net::_server_error_message(e));
    } catch (...) {
      keep_what_arrived();
      throw;
    }
    writer->flush();
    if (!out) out = open_part(platform::File::Mode::Append);
    out->close();
    break;
  }

  if (writer->hex_digest() != sha1) {
    remove_quietly(part);
    throw DownloadError(std::string(DAMAGED_MESSAGE));
  }
  platform::rename_replace(part, blob);
}

}  // namespace velmora::delivery
