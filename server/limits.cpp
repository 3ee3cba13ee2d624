/*
 * Keeps token buckets and socket counts in memory. A rate's name picks its limiter and the key
 * picks the bucket in it, which is topped up when it is looked at, by the time since its last
 * update. A missing bucket stands for a full one, so full and forgiven keys can simply be erased.
 */
#include "limits.hpp"

#include <algorithm>

namespace kestro::server {

ConnectLimiter::Bucket& ConnectLimiter::refilled(const std::string& key, Clock::time_point now) {
  // The sweep comes first, as it may erase this very key and leave a reference to its bucket
  // dangling.
  forget_full(now);
  const double capacity = capacity_;
  auto [it, inserted] = buckets_.try_emplace(key, Bucket{capacity, now});
  auto& bucket = it->second;
  if (!inserted) {
    const double elapsed = std::chrono::duration<double>(now - bucket.updated).count();
    const double period = std::chrono::duration<double>(period_).count();
    // With a capacity of 6 and a period of 60 s, 10 s bring 10 * 6 / 60 = 1 token. Fractions are
    // kept.
    bucket.tokens = std::min(capacity, bucket.tokens + elapsed * capacity / period);
    bucket.updated = now;
  }
  return bucket;
}

bool ConnectLimiter::take(const std::string& key, unsigned cost, Clock::time_point now) {
  auto& bucket = refilled(key, now);
  if (bucket.tokens < cost) return false;
  bucket.tokens -= cost;
  return true;
}

bool ConnectLimiter::has_budget(const std::string& key, Clock::time_point now) {
  if (!buckets_.contains(key)) return capacity_ > 0;
  return refilled(key, now).tokens >= 1.0;
}

void ConnectLimiter::give_back(const std::string& key, Clock::time_point now) {
  if (!buckets_.contains(key)) return;
  auto& bucket = refilled(key, now);
  bucket.tokens = std::min<double>(capacity_, bucket.tokens + 1.0);
}

void ConnectLimiter::forget_full(Clock::time_point now) {
  // A bucket untouched for a whole period is full again and need not be kept.
  if (now - last_sweep_ < period_) return;
  last_sweep_ = now;
  std::erase_if(buckets_, [&](const auto& entry) { return now - entry.second.updated >= period_; });
}

ConnectLimiter& LocalRateLimits::buckets(const Rate& rate) {
  // The first call for a name fixes its capacity and period; later ones get the same limiter
  // whatever their numbers.
  auto& limiter = rates_[std::string(rate.name)];
  if (!limiter) limiter = std::make_unique<ConnectLimiter>(rate.capacity, rate.period);
  return *limiter;
}

bool LocalRateLimits::take(const Rate& rate, const std::string& key, unsigned cost) {
  return buckets(rate).take(key, cost);
}

bool LocalRateLimits::has_budget(const Rate& rate, const std::string& key) { return buckets(rate).has_budget(key); }

void LocalRateLimits::give_back(const Rate& rate, const std::string& key) { buckets(rate).give_back(key); }

void LocalRateLimits::forgive(const Rate& rate, const std::string& key) { buckets(rate).forgive(key); }

bool SocketCounter::acquire(const std::string& address) {
  auto& count = open_[address];
  if (count >= per_address_) {
    // With a limit of zero, operator[] has just made an entry that must not stay behind.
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
