// Working buffers that a call borrows and gives back, so that a call made on every poll allocates
// nothing once they have grown, whichever thread makes it. Not thread-local storage: with the
// Windows toolchain's emulated thread storage, the objects of a thread that ended were destroyed
// after their memory had been freed, and the heap was corrupted.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace velmora {

template <typename T>
class KeptBuffers {
 public:
  class Lease {
   public:
    Lease(KeptBuffers& owner, std::unique_ptr<T> item) : owner_(&owner), item_(std::move(item)) {}
    Lease(Lease&& other) noexcept : owner_(other.owner_), item_(std::move(other.item_)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (item_) owner_->give_back(std::move(item_));
    }
    T& operator*() const { return *item_; }
    T* operator->() const { return item_.get(); }

   private:
    KeptBuffers* owner_;
    std::unique_ptr<T> item_;
  };

  // As many sets exist as calls have run at once; each is reused by the calls that follow.
  Lease take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        std::unique_ptr<T> item = std::move(free_.back());
        free_.pop_back();
        return Lease(*this, std::move(item));
      }
    }
    return Lease(*this, std::make_unique<T>());
  }

 private:
  void give_back(std::unique_ptr<T> item) noexcept {
    try {
      std::lock_guard lock(mutex_);
      free_.push_back(std::move(item));
    } catch (...) {
      // No room to keep it: it is freed, and the next call grows a new one.
    }
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<T>> free_;
};

}  // namespace velmora
