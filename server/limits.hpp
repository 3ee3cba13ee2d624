#pragma once
// Per-address limits: token buckets (viewer connects per minute, new device IDs, wrong
// passwords per device) and counters of open sockets. Used from the server's one thread only.

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

namespace kestro::server {

// A token bucket per key: capacity attempts at once, refilled evenly over one period.
class ConnectLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ConnectLimiter(unsigned per_minute) : ConnectLimiter(per_minute, std::chrono::minutes(1)) {}
  ConnectLimiter(unsigned capacity, Clock::duration refill_period) : capacity_(capacity), period_(refill_period) {}

  // Takes one attempt for key; false when its budget is spent.
  bool allow(const std::string& key, Clock::time_point now = Clock::now());
  // Returns one attempt taken from key (up to its capacity).
  void give_back(const std::string& key, Clock::time_point now = Clock::now());
  // Gives key its whole budget back.
  void forgive(const std::string& key) { buckets_.erase(key); }
  std::size_t tracked() const { return buckets_.size(); }

 private:
  struct Bucket {
    double tokens;
    Clock::time_point updated;
  };
  Bucket& refilled(const std::string& key, Clock::time_point now);
  void forget_full(Clock::time_point now);

  unsigned capacity_;
  Clock::duration period_;
  std::unordered_map<std::string, Bucket> buckets_;
  Clock::time_point last_sweep_{};
};

class SocketCounter {
 public:
  explicit SocketCounter(unsigned per_address) : per_address_(per_address) {}
  // Counts one more socket for address; false (and nothing counted) when it is at its limit.
  bool acquire(const std::string& address);
  void release(const std::string& address);
  std::size_t total() const { return total_; }

 private:
  unsigned per_address_;
  std::unordered_map<std::string, unsigned> open_;
  std::size_t total_ = 0;
};

}  // namespace kestro::server
