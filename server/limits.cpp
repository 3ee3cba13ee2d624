#include "limits.hpp"

#include <algorithm>

namespace kestro::server {

bool ConnectLimiter::allow(const std::string& address, Clock::time_point now) {
  forget_full(now);
  const double capacity = per_minute_;
  auto [it, inserted] = buckets_.try_emplace(address, Bucket{capacity, now});
  auto& bucket = it->second;
  if (!inserted) {
    const double elapsed = std::chrono::duration<double>(now - bucket.updated).count();
    bucket.tokens = std::min(capacity, bucket.tokens + elapsed * capacity / 60.0);
    bucket.updated = now;
  }
  if (bucket.tokens < 1.0) return false;
  bucket.tokens -= 1.0;
  return true;
}

void ConnectLimiter::forget_full(Clock::time_point now) {
  // A bucket untouched for a minute is full again and need not be kept.
  if (now - last_sweep_ < std::chrono::minutes(1)) return;
  last_sweep_ = now;
  std::erase_if(buckets_, [&](const auto& entry) { return now - entry.second.updated >= std::chrono::minutes(1); });
}

bool SocketCounter::acquire(const std::string& address) {
  auto& count = open_[address];
  if (count >= per_address_) {
    if (count == 0) open_.erase(address);
    return false;
  }
  ++count;
  ++total_;
  return true;
}

void SocketCounter::release(const std::string& address) {
  auto it = open_.find(address);
  if (it == open_.end()) return;
  --total_;
  if (--it->second == 0) open_.erase(it);
}

}  // namespace kestro::server
