#pragma once
// Per-address limits: token buckets (viewer connects per minute, new device IDs, wrong
// passwords per device) and counters of open sockets. Used from the server's one thread only.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kestro::server {

// A token bucket per key: capacity attempts at once, refilled evenly over one period.
class ConnectLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ConnectLimiter(unsigned per_minute) : ConnectLimiter(per_minute, std::chrono::minutes(1)) {}
  ConnectLimiter(unsigned capacity, Clock::duration refill_period) : capacity_(capacity), period_(refill_period) {}

  // Takes one attempt for key; false when its budget is spent.
  bool allow(const std::string& key, Clock::time_point now = Clock::now()) { return take(key, 1, now); }
  // Takes cost attempts for key at once; false (and nothing taken) when fewer are left.
  bool take(const std::string& key, unsigned cost, Clock::time_point now = Clock::now());
  // True while key has at least one attempt left; takes nothing.
  bool has_budget(const std::string& key, Clock::time_point now = Clock::now());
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

// A named rate: capacity attempts at once, refilled evenly over period.
struct Rate {
  std::string_view name;
  unsigned capacity;
  std::chrono::steady_clock::duration period;
};

// The budgets the server keeps by rate and key (an address, an account, a socket). Local to
// one process, or shared by several nodes (SharedRateLimits, on the bus).
class RateLimits {
 public:
  virtual ~RateLimits() = default;
  // Takes cost attempts from key's budget of rate; false (and nothing taken) when spent.
  virtual bool take(const Rate& rate, const std::string& key, unsigned cost = 1) = 0;
  // True while key has an attempt left of rate; takes nothing.
  virtual bool has_budget(const Rate& rate, const std::string& key) = 0;
  // Returns one attempt taken from key's budget of rate (up to its capacity).
  virtual void give_back(const Rate& rate, const std::string& key) = 0;
  // Gives key its whole budget of rate back.
  virtual void forgive(const Rate& rate, const std::string& key) = 0;
};

// Budgets in this process's memory, one set of token buckets per rate name.
class LocalRateLimits final : public RateLimits {
 public:
  bool take(const Rate& rate, const std::string& key, unsigned cost = 1) override;
  bool has_budget(const Rate& rate, const std::string& key) override;
  void give_back(const Rate& rate, const std::string& key) override;
  void forgive(const Rate& rate, const std::string& key) override;

 private:
  ConnectLimiter& buckets(const Rate& rate);
  std::unordered_map<std::string, std::unique_ptr<ConnectLimiter>> rates_;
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
