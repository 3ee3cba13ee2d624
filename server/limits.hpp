#pragma once
// Per-address limits: viewer connects per minute (a token bucket refilled evenly over a
// minute) and open sockets. Used from the server's one thread only.

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

namespace kestro::server {

class ConnectLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ConnectLimiter(unsigned per_minute) : per_minute_(per_minute) {}

  // Takes one attempt for address; false when its budget for the last minute is spent.
  bool allow(const std::string& address, Clock::time_point now = Clock::now());
  std::size_t tracked() const { return buckets_.size(); }

 private:
  struct Bucket {
    double tokens;
    Clock::time_point updated;
  };
  void forget_full(Clock::time_point now);

  unsigned per_minute_;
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
