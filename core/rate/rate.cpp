/*
 * Turns two inputs, the viewer's quality mode and the bandwidth estimate, into one target bitrate
 * in the shared `VideoSettings`. Each path leaves behind what the other needs: `set_quality`
 * stores the ceiling that `apply_estimate` clamps to, and `apply_estimate` stores the estimate
 * that `set_quality` starts from. `Estimator` drives the second path from feedback and timer
 * ticks.
 */
#include "rate/rate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "common/log.hpp"

namespace kestro::rate {
namespace {

// The range is checked before the cast, because converting a double that does not fit the integer
// type is undefined. Fractions are cut off.
std::uint32_t to_kbps(double bps) {
  double kbps = bps / 1000.0;
  if (!(kbps > 0)) return 0;  // negatives and NaN
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
  if (kbps >= kMax) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(kbps);
}

}  // namespace

std::uint32_t bounded_target(std::uint32_t kbps, std::uint32_t ceiling) {
  // `std::clamp` requires its lower bound not to exceed the upper one, so a ceiling of 200 must
  // leave here.
  if (ceiling < kFloorKbps) return ceiling;
  return std::clamp(kbps, kFloorKbps, ceiling);
}

void request_keyframe(VideoSettings& settings) {
  // `exchange` returns the old flag, so repeated requests log once until the flag is cleared.
  if (!settings.keyframe_requested.exchange(true)) agent_log("keyframe requested by viewer");
}

void set_quality(VideoSettings& settings, std::string_view mode) {
  std::uint32_t ceiling = 0, fps = 0;
  if (mode == "low") {
    ceiling = 1500, fps = 15;
  } else if (mode == "medium") {
    ceiling = 4000, fps = 30;
  } else if (mode == "high") {
    ceiling = 20000, fps = 60;
  } else {
    ceiling = settings.configured_max_kbps.load();
    fps = settings.configured_fps.load();
  }
  settings.max_kbps.store(ceiling);
  settings.fps.store(fps);
  // Starts from the last estimate, not the current bitrate, so a higher ceiling takes effect at
  // once and without the 10 % rule.
  std::uint32_t bitrate = bounded_target(settings.estimate_kbps.load(), ceiling);
  settings.bitrate_kbps.store(bitrate);
  request_keyframe(settings);
  agent_log("quality {}: up to {} kbps at {} fps (now {} kbps)", mode, ceiling, fps, bitrate);
}

void apply_estimate(VideoSettings& settings, double estimate_bps) {
  std::uint32_t kbps = to_kbps(estimate_bps);
  // Stored even when the target stays as it is, so a later quality change sees the newest
  // estimate.
  settings.estimate_kbps.store(kbps);
  std::uint32_t target = bounded_target(kbps, settings.max_kbps.load());
  std::uint32_t current = settings.bitrate_kbps.load();
  std::uint64_t change = target > current ? target - current : current - target;
  // From 4000, a target of 4399 gives 3990 and is ignored, while 4400 gives 4000 and is applied.
  // The 64-bit type keeps the product from overflowing.
  if (change * 10 < current) return;
  if (target == current) return;  // nothing to apply (only possible when current is 0)
  settings.bitrate_kbps.store(target);
  agent_log("bitrate {} -> {} kbps (estimate)", current, target);
}

Estimator::Estimator(std::unique_ptr<BandwidthEstimator> estimator, std::shared_ptr<VideoSettings> settings,
                     std::chrono::steady_clock::time_point start)
    : estimator_(std::move(estimator)), settings_(std::move(settings)), last_update_(start) {}

void Estimator::on_feedback(const TwccFeedback& feedback) {
  estimator_->on_feedback(feedback);
  apply_estimate(*settings_, estimator_->estimate_bps());
}

void Estimator::update(std::chrono::steady_clock::time_point now) {
  // A time at or before the last update counts as zero, and `last_update_` never moves back, so no
  // interval is counted twice.
  auto elapsed = now > last_update_ ? now - last_update_ : std::chrono::steady_clock::duration::zero();
  last_update_ = std::max(now, last_update_);
  estimator_->on_elapsed(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
  apply_estimate(*settings_, estimator_->estimate_bps());
}

void apply_estimate(Estimator& estimator, double estimate_bps) { apply_estimate(estimator.settings(), estimate_bps); }

void estimator_update(Estimator& estimator, std::chrono::steady_clock::time_point now) { estimator.update(now); }

}  // namespace kestro::rate
