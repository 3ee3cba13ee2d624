#include "session/pacer.hpp"

#include <algorithm>

namespace kestro {

void PacingSchedule::start_frame(std::size_t total_bytes, std::uint32_t bitrate_kbps, Clock::time_point now) {
  start_ = now;
  sent_ = 0;
  total_ = 0;
  bytes_per_second_ = std::max(kFactor * bitrate_kbps * 1000.0 / 8, 1.0);
  add_to_frame(total_bytes);
}

void PacingSchedule::add_to_frame(std::size_t bytes) {
  total_ += bytes;
  const double paced = static_cast<double>(total_ > kBurstBytes ? total_ - kBurstBytes : 0);
  const double spread_s = std::chrono::duration<double>(kLongestSpread).count();
  // The multiple of the target, or faster when the frame would take longer than the span.
  bytes_per_second_ = std::max(bytes_per_second_, paced / spread_s);
}

PacingSchedule::Clock::time_point PacingSchedule::next(std::size_t bytes) {
  const std::size_t before = sent_;
  sent_ += bytes;
  if (before < kBurstBytes) return start_;
  const double seconds = static_cast<double>(before - kBurstBytes) / bytes_per_second_;
  return start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace kestro
