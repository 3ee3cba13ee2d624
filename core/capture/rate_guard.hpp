#pragma once
// Holds what the capture thread lets out to the target bitrate whatever the encoder writes,
// and chooses the encoder's mode from what it writes.
//
// The software encoder's own rate control keeps nowhere near its target on content where the
// whole screen moves: in its screen-content mode such frames come out as IDRs, many times the
// bitrate. Two things bound it here:
// - a leaky bucket: each sample's bits go in, the target bitrate drains them, and no new frame
//   is encoded while the bucket is over its burst allowance. The frame rate falls by as much
//   as the frames are too large; a frame not encoded leaves no gap in the encoder's reference
//   chain, so it never turns into an IDR.
// - the mode: screen content for still, typed and scrolled text; the motion (camera) mode
//   while the encoder keeps writing frames far above their share of the bitrate, or makes
//   IDRs of its own. Each change of mode costs one IDR, so it is held for a while and the
//   hold grows when the content keeps flipping between the two.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kestro::capture {

enum class EncoderMode { Screen, Motion };

class RateGuard {
 public:
  using Clock = std::chrono::steady_clock;

  // Bits the bucket may hold beyond what has drained, in seconds of the target bitrate.
  static constexpr double kBurstSeconds = 0.25;
  // The bucket drains a little faster than the target: content the encoder carries at about
  // its target (a pan of 1.5 Mbit/s under an estimate of 1.1) is never held back, since
  // every frame held back makes the next one larger, and any 2 s still stay within 1.5x.
  static constexpr double kHeadroom = 1.25;
  // A frame's share of the bitrate is target / fps; screen frames above kStrain times that,
  // over the last kStrainWindow, switch to the motion mode. (A scroll runs at 1.4 times its
  // share in the screen mode and is best left there: in the motion mode it showed a fifth of
  // the frames.)
  static constexpr double kStrain = 6.0;
  static constexpr auto kStrainWindow = std::chrono::seconds(1);
  // Motion frames below kEase times their share over kEaseWindow (or a screen found unchanged
  // for kEaseWindow) switch back, once the mode has been held for at least the current hold.
  // The motion mode codes a steady pan or diagonal drag at 0.22-0.54 times its share (4 and
  // 8 Mbit/s, 30 and 60 fps), where the screen mode makes IDRs of it again: easing at half the
  // share flipped such content every few seconds (22-25 key frames a minute). Typing and a
  // blinking cursor stay far below.
  static constexpr double kEase = 0.15;
  static constexpr auto kEaseWindow = std::chrono::seconds(2);
  // Nor do they while their changed rows span more than kSettled of the picture on average: a
  // pan at 8 Mbit/s and 30 fps came out at 0.1-0.2 of its share, eased back, and the screen
  // mode made IDRs of it again (17 key frames in 45 s, 26 frames shown a second of 30).
  static constexpr double kSettled = 0.5;
  static constexpr auto kFirstHold = std::chrono::seconds(3);
  // IDRs of the library's own that switch to the motion mode, within kOwnIdrWindow. One alone
  // is often the first frame after a long start (a pan switched on it and then showed a fifth
  // of its frames); where the mode fails, every frame is one.
  static constexpr int kOwnIdrs = 2;
  static constexpr auto kOwnIdrWindow = std::chrono::seconds(2);
  static constexpr auto kLongestHold = std::chrono::seconds(30);
  // A periodic key frame (one nobody asked for) is repaid over this span out of the bitrate of
  // the frames after it, instead of all at once: a detailed one in the motion mode is several
  // bursts of the bucket, and holding every capture until it had drained cost about 30 frames
  // of a pan at 30 fps each time. Within 2 s, any 2 s stay where they are without key frames.
  static constexpr auto kKeyframeSpread = std::chrono::seconds(2);

  explicit RateGuard(Clock::time_point now = Clock::now());

  void set_target(std::uint32_t kbps, std::uint32_t fps);

  // How long from now until a new frame may be encoded: zero when it may be now.
  Clock::duration wait(Clock::time_point now);

  // A sample left: its size, whether it is an IDR, whether the capture thread asked for that
  // (a requested keyframe or a new encoder), whether it came from a newly captured frame, and
  // the rows that frame changed as a share of the picture's (0 to 1; 0 where not known).
  void on_sample(std::size_t bytes, bool idr, bool requested, bool new_frame, Clock::time_point now,
                 double changed_rows = 0);

  // A periodic key frame left: a frame's share goes into the bucket, the rest is repaid over
  // kKeyframeSpread (or faster when the bucket is empty).
  void on_periodic_keyframe(std::size_t bytes, bool new_frame, Clock::time_point now, double changed_rows = 0);

  // A capture found the screen unchanged (frames the bucket held back are not that).
  void on_no_change(Clock::time_point now);

  // The mode the encoder should use; changes only in on_sample and wait.
  EncoderMode mode() const { return mode_; }
  // The level of the bucket in bits (for tests and benchmarks).
  double level_bits() const { return level_bits_; }
  // What is left to repay of periodic key frames, in bits.
  double keyframe_debt_bits() const { return debt_bits_; }

 private:
  void drain(Clock::time_point now);
  void switch_to(EncoderMode mode, Clock::time_point now);
  double frame_share_bits() const;

  double rate_bps_ = 4'000'000;
  std::uint32_t fps_ = 30;
  double level_bits_ = 0;
  double debt_bits_ = 0;
  double debt_bps_ = 0;  // how fast the debt is repaid before the bucket drains
  Clock::time_point drained_at_;

  EncoderMode mode_ = EncoderMode::Screen;
  Clock::time_point mode_since_;
  Clock::duration hold_ = kFirstHold;
  bool moved_before_ = false;
  // The window of new frames the mode decision looks at.
  Clock::time_point window_start_;
  double window_bits_ = 0;
  double window_changed_rows_ = 0;  // summed over window_frames_
  std::uint32_t window_frames_ = 0;
  std::optional<Clock::time_point> still_since_;
  std::optional<Clock::time_point> own_idr_at_;  // the last IDR of the library's own
};

}  // namespace kestro::capture
