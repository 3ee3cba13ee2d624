#pragma once
// The seam between the WebRTC stack's transport-wide feedback and the session's
// bitrate policy: a bandwidth estimator fed per-packet reports.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace kestro::rate {

// One sent packet as the viewer's transport-wide feedback reports it.
struct TwccPacketReport {
  std::uint16_t seqnum = 0;
  std::int64_t send_time_ns = 0;                // our clock
  std::optional<std::int64_t> arrival_time_ns;  // the viewer's clock; none = lost
  std::uint32_t size_bytes = 0;
};

struct TwccFeedback {
  std::vector<TwccPacketReport> packets;
  std::chrono::steady_clock::time_point received_at;
};

class BandwidthEstimator {
 public:
  virtual ~BandwidthEstimator() = default;
  virtual void on_feedback(const TwccFeedback& feedback) = 0;
  // Advances the estimator's own clock by the time since its last update.
  virtual void on_elapsed(std::chrono::nanoseconds elapsed) = 0;
  // Current estimate in bit/s, within the bounds the estimator was created with.
  virtual double estimate_bps() const = 0;
};

}  // namespace kestro::rate
