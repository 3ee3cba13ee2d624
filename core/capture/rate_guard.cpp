/*
 * Meters sent bits through a leaky bucket and picks the encoder mode from how large new frames
 * come out. Samples and wait() first call drain(), so the level and the key frame debt are current
 * before use; wait() then turns the excess over the burst allowance into a delay. Samples of new
 * frames also fill a window whose averages decide the mode, and switch_to() restarts it so that
 * frames of two modes don't mix. There is no locking.
 */
#include "capture/rate_guard.hpp"

#include <algorithm>

namespace kestro::capture {

RateGuard::RateGuard(Clock::time_point now) : drained_at_(now), mode_since_(now), window_start_(now) {}

void RateGuard::on_no_change(Clock::time_point now) {
  if (!still_since_) still_since_ = now;
}

void RateGuard::set_target(std::uint32_t kbps, std::uint32_t fps) {
  // Both values end up in divisors, so 0 kbit/s counts as 1 bit/s and 0 fps as 1.
  rate_bps_ = std::max(1.0, kbps * 1000.0);
  fps_ = std::max<std::uint32_t>(fps, 1);
}

double RateGuard::frame_share_bits() const { return rate_bps_ / fps_; }

void RateGuard::drain(Clock::time_point now) {
  if (now <= drained_at_) return;
  const double seconds = std::chrono::duration<double>(now - drained_at_).count();
  double budget = seconds * rate_bps_ * kHeadroom;
  // At 4 Mbit/s, 0.1 s gives a budget of 500,000 bits. A debt of 1,000,000 repaid at 500,000 bit/s
  // takes 50,000 of it, a level of 200,000 is drained next, and the 250,000 left over bring the
  // debt down to 700,000.
  if (debt_bits_ > 0) {
    const double repaid = std::min({debt_bits_, seconds * debt_bps_, budget});
    debt_bits_ -= repaid;
    budget -= repaid;
  }
  const double drained = std::min(level_bits_, budget);
  level_bits_ -= drained;
  // What the bucket did not need repays the debt further.
  debt_bits_ = std::max(0.0, debt_bits_ - (budget - drained));
  drained_at_ = now;
}

RateGuard::Clock::duration RateGuard::wait(Clock::time_point now) {
  drain(now);
  // A screen that stopped moving goes back to the screen-content mode.
  if (mode_ == EncoderMode::Motion && still_since_ && now - *still_since_ >= kEaseWindow &&
      now - mode_since_ >= hold_) {
    switch_to(EncoderMode::Screen, now);
  }
  // At 4 Mbit/s the allowance is 1,000,000 bits, so a level of 1,500,000 waits 500,000 / 5,000,000
  // = 0.1 s.
  const double over = level_bits_ - kBurstSeconds * rate_bps_;
  if (over <= 0) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(over / (rate_bps_ * kHeadroom)));
}

void RateGuard::switch_to(EncoderMode mode, Clock::time_point now) {
  if (mode == EncoderMode::Motion) {
    // Motion again soon after it ended: the content flips between the two, hold it longer.
    if (moved_before_ && now - mode_since_ < 2 * hold_) {
      hold_ = std::min<Clock::duration>(2 * hold_, kLongestHold);
    } else {
      hold_ = kFirstHold;
    }
    moved_before_ = true;
  }
  mode_ = mode;
  mode_since_ = now;
  window_start_ = now;
  window_bits_ = 0;
  window_changed_rows_ = 0;
  window_frames_ = 0;
}

void RateGuard::on_periodic_keyframe(std::size_t bytes, bool new_frame, Clock::time_point now, double changed_rows) {
  drain(now);
  const double bits = static_cast<double>(bytes) * 8;
  const double share = std::min(bits, frame_share_bits());
  // At 4 Mbit/s and 30 fps a share is 133,333 bits, so a key frame of 100,000 bytes leaves a debt
  // of 666,667, repaid at 333,333 bit/s. Older debt is spread anew with it.
  debt_bits_ += bits - share;
  const double spread_s = std::chrono::duration<double>(kKeyframeSpread).count();
  debt_bps_ = std::min(debt_bits_ / spread_s, rate_bps_ * kHeadroom);
  // Passed on as a requested IDR, so it counts neither as one of the library's own nor in the
  // window.
  on_sample(static_cast<std::size_t>(share / 8), true, true, new_frame, now, changed_rows);
}

void RateGuard::on_sample(std::size_t bytes, bool idr, bool requested, bool new_frame, Clock::time_point now,
                          double changed_rows) {
  drain(now);
  const double bits = static_cast<double>(bytes) * 8;
  level_bits_ += bits;
  // Repeats of an unchanged screen fill the bucket but neither sway the mode nor end the still
  // time.
  if (!new_frame) return;
  still_since_.reset();
  if (mode_ == EncoderMode::Screen && idr && !requested) {
    static_assert(kOwnIdrs == 2);
    const bool again = own_idr_at_ && now - *own_idr_at_ <= kOwnIdrWindow;
    own_idr_at_ = now;
    if (again) {
      switch_to(EncoderMode::Motion, now);
      return;
    }
  }
  // Requested IDRs are as large as the picture is detailed, whatever moves: not counted.
  if (!idr) {
    window_bits_ += bits;
    window_changed_rows_ += std::clamp(changed_rows, 0.0, 1.0);
    window_frames_ += 1;
  }
  const auto age = now - window_start_;
  const auto span = mode_ == EncoderMode::Screen ? Clock::duration(kStrainWindow) : Clock::duration(kEaseWindow);
  if (age < span) return;
  // A window that saw only IDRs has no counted frames and gives 0, which passes for calm in the
  // motion mode.
  const double ratio = window_frames_ ? window_bits_ / (window_frames_ * frame_share_bits()) : 0;
  if (mode_ == EncoderMode::Screen && window_frames_ >= 3 && ratio > kStrain) {
    switch_to(EncoderMode::Motion, now);
    return;
  }
  const double changed = window_frames_ ? window_changed_rows_ / window_frames_ : 0;
  if (mode_ == EncoderMode::Motion && ratio < kEase && changed <= kSettled && now - mode_since_ >= hold_) {
    switch_to(EncoderMode::Screen, now);
    return;
  }
  window_start_ = now;
  window_bits_ = 0;
  window_changed_rows_ = 0;
  window_frames_ = 0;
}

}  // namespace kestro::capture
