#pragma once
// The session's target bitrate: the viewer's quality choice and the congestion
// estimate both move VideoSettings, lock-free, and the capture thread follows.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "rate/bandwidth_estimator.hpp"
#include "session_types/session_types.hpp"

namespace kestro::rate {

inline constexpr std::uint32_t kFloorKbps = 300;

// kbps bounded to [300, ceiling]; a ceiling below the floor wins, so the rule is total.
std::uint32_t bounded_target(std::uint32_t kbps, std::uint32_t ceiling);

// Applies a "quality" mode: "low", "medium", "high", anything else = configured values.
void set_quality(VideoSettings& settings, std::string_view mode);

// Sets keyframe_requested; logs only when it was clear.
void request_keyframe(VideoSettings& settings);

// Turns an estimate in bit/s into the target, with the 10 % rule.
void apply_estimate(VideoSettings& settings, double estimate_bps);

// The bitrate policy plugged into the transport-wide congestion control.
class Estimator {
 public:
  Estimator(std::unique_ptr<BandwidthEstimator> estimator, std::shared_ptr<VideoSettings> settings,
            std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now());

  // A batch of transport-wide feedback: feed the estimator, then apply its estimate.
  void on_feedback(const TwccFeedback& feedback);
  // Timer tick: advance the estimator by the time since the last update, then apply.
  void update(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  BandwidthEstimator& estimator() { return *estimator_; }
  VideoSettings& settings() { return *settings_; }

 private:
  std::unique_ptr<BandwidthEstimator> estimator_;
  std::shared_ptr<VideoSettings> settings_;
  std::chrono::steady_clock::time_point last_update_;
};

void apply_estimate(Estimator& estimator, double estimate_bps);
void estimator_update(Estimator& estimator,
                      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace kestro::rate
