#pragma once
// The send pacer: the RTP packets of one encoded frame leave spread over time instead of
// back to back, so a key frame of a hundred packets does not arrive as one burst that fills
// the path's queues (and the congestion estimate reads as delay). The first packets of a frame
// go at once, which keeps small frames (typing, a cursor) as fast as before; the rest at a
// multiple of the target bitrate, never spread over more than a bounded span, so pacing adds
// at most that much delay to a frame.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kestro {

class PacingSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr double kFactor = 2.5;             // pacing rate over the target bitrate
  static constexpr std::size_t kBurstBytes = 12000;  // sent at once at a frame's start
  static constexpr auto kLongestSpread = std::chrono::milliseconds(40);

  // A frame of total_bytes starts leaving at now, at the target bitrate_kbps.
  void start_frame(std::size_t total_bytes, std::uint32_t bitrate_kbps, Clock::time_point now);
  // More packets of the same frame (the payloader hands over one NAL unit at a time): the
  // frame keeps its start and its burst, and the whole of it stays within the span.
  void add_to_frame(std::size_t bytes);
  // When the frame's next packet of bytes may leave (never before the frame's start).
  Clock::time_point next(std::size_t bytes);

 private:
  Clock::time_point start_;
  double bytes_per_second_ = 1;
  std::size_t sent_ = 0;
  std::size_t total_ = 0;
};

}  // namespace kestro
