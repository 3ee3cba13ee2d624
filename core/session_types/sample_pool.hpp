#pragma once
// Byte buffers of encoded frames, handed back once a frame has been sent, so the next frame is
// written into memory that is already there: a 1080p key frame of 100-150 KB would otherwise be
// a fresh mapping of the allocator (and its page faults) every time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace kestro {

class SamplePool : public std::enable_shared_from_this<SamplePool> {
 public:
  // The holder of one buffer while the pipeline owns it (its release callback's data).
  struct Lent {
    std::vector<std::uint8_t> bytes;
    std::shared_ptr<SamplePool> pool;
  };

  // keep: the buffers it holds at most (more than the frames ever in flight at once).
  static std::shared_ptr<SamplePool> make(std::size_t keep = 12) {
    return std::shared_ptr<SamplePool>(new SamplePool(keep));
  }

  // An empty buffer, with the room of one handed back when there is one.
  std::vector<std::uint8_t> take() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) {
      ++made_;
      return {};
    }
    std::vector<std::uint8_t> bytes = std::move(free_.back());
    free_.pop_back();
    return bytes;
  }

  // Takes a buffer back (kept while fewer than `keep` wait; otherwise freed).
  void give(std::vector<std::uint8_t> bytes) {
    if (bytes.capacity() == 0) return;
    bytes.clear();
    std::lock_guard lock(mutex_);
    if (free_.size() < keep_) free_.push_back(std::move(bytes));
  }

  // Moves the bytes into a holder for the time the pipeline owns them; give_back returns both.
  Lent* lend(std::vector<std::uint8_t> bytes) {
    std::unique_ptr<Lent> lent;
    {
      std::lock_guard lock(mutex_);
      if (!holders_.empty()) {
        lent = std::move(holders_.back());
        holders_.pop_back();
      }
    }
    if (!lent) lent = std::make_unique<Lent>();
    lent->bytes = std::move(bytes);
    lent->pool = shared_from_this();
    return lent.release();
  }
  static void give_back(Lent* lent) {
    std::shared_ptr<SamplePool> pool = std::move(lent->pool);
    pool->give(std::move(lent->bytes));
    std::lock_guard lock(pool->mutex_);
    if (pool->holders_.size() < pool->keep_) {
      pool->holders_.emplace_back(lent);
    } else {
      delete lent;
    }
  }

  // How many buffers take() had to start empty: the allocations the pool could not spare.
  std::uint64_t made() const {
    std::lock_guard lock(mutex_);
    return made_;
  }

 private:
  explicit SamplePool(std::size_t keep) : keep_(keep) {
    free_.reserve(keep);
    holders_.reserve(keep);
  }

  mutable std::mutex mutex_;
  std::size_t keep_;
  std::vector<std::vector<std::uint8_t>> free_;
  std::vector<std::unique_ptr<Lent>> holders_;
  std::uint64_t made_ = 0;
};

}  // namespace kestro
