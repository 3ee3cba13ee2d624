#include "capture/rate_guard.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace kestro::capture {
namespace {

using namespace std::chrono_literals;
using Clock = RateGuard::Clock;

// A capture side that takes a frame whenever the guard lets it, every interval at most, each
// frame of the given size: returns the bits let out over the span.
struct CaptureSide {
  RateGuard guard;
  Clock::time_point now;
  Clock::duration interval;
  double changed_rows = 0;  // of each frame, as a share of the picture's
  explicit CaptureSide(std::uint32_t kbps, std::uint32_t fps, Clock::time_point start = Clock::time_point{} + 1h)
      : guard(start), now(start), interval(std::chrono::nanoseconds(1s) / fps) {
    guard.set_target(kbps, fps);
  }
  // Returns the samples let out; sizes from size_of(mode).
  template <typename SizeOf>
  int frames_for(Clock::duration span, SizeOf size_of, double* bits = nullptr, bool idr = false) {
    int sent = 0;
    const auto end = now + span;
    while (now < end) {
      if (auto hold = guard.wait(now); hold > Clock::duration::zero()) {
        now += std::min(hold, interval);
        continue;
      }
      const std::size_t bytes = size_of(guard.mode());
      guard.on_sample(bytes, idr, false, true, now, changed_rows);
      if (bits) *bits += bytes * 8.0;
      ++sent;
      now += interval;
    }
    return sent;
  }
};

TEST(RateGuard, FramesWithinTheirShareAllPass) {
  CaptureSide run(4000, 30);
  // 4 Mbit/s at 30 fps: a share of 16,666 bytes a frame.
  double bits = 0;
  EXPECT_NEAR(run.frames_for(10s, [](EncoderMode) { return 15000; }, &bits), 300, 1);
  EXPECT_EQ(run.guard.mode(), EncoderMode::Screen);
}

TEST(RateGuard, OversizedFramesLowerTheFrameRateAndHoldTheBitrate) {
  // Frames from 2x to 18x their share, at low and usual bitrates.
  struct Case {
    std::uint32_t kbps, fps;
    double times_share;
  };
  for (const Case c : {Case{4000, 60, 18}, Case{4000, 30, 2}, Case{1000, 30, 6}, Case{8000, 60, 10}}) {
    CaptureSide run(c.kbps, c.fps);
    const auto bytes = static_cast<std::size_t>(c.kbps * 1000.0 / 8 / c.fps * c.times_share);
    // Any 2 s after the first: what left stays within 1.5x of the target.
    run.frames_for(2s, [&](EncoderMode) { return bytes; });
    for (int window = 0; window < 5; ++window) {
      double bits = 0;
      const int sent = run.frames_for(2s, [&](EncoderMode) { return bytes; }, &bits);
      EXPECT_LE(bits, 1.5 * 2 * c.kbps * 1000) << c.kbps << " kbps, " << c.times_share << "x";
      EXPECT_GE(bits, 0.7 * 2 * c.kbps * 1000) << "the budget is used, not starved";
      // The frame rate gives way by about as much as the frames are too large.
      EXPECT_NEAR(sent, 2.0 * c.fps / c.times_share, 2.0 * c.fps / c.times_share * 0.3 + 1);
    }
  }
}

TEST(RateGuard, LibraryIdrsOrLargeFramesSwitchToMotionAndCalmSwitchesBack) {
  CaptureSide run(4000, 60);
  // The library making IDRs of its own: one alone changes nothing, a second within 2 s does.
  run.guard.on_sample(200000, true, false, true, run.now);
  EXPECT_EQ(run.guard.mode(), EncoderMode::Screen);
  run.guard.on_sample(200000, true, false, true, run.now + 3s);
  EXPECT_EQ(run.guard.mode(), EncoderMode::Screen);
  run.guard.on_sample(200000, true, false, true, run.now + 4s);
  EXPECT_EQ(run.guard.mode(), EncoderMode::Motion);
  // An IDR that was asked for changes nothing.
  CaptureSide asked(4000, 60);
  asked.guard.on_sample(200000, true, true, true, asked.now);
  EXPECT_EQ(asked.guard.mode(), EncoderMode::Screen);

  // P frames of 2x their share (a scroll) stay in the screen mode; 8x for a second: motion.
  CaptureSide large(4000, 60);
  const std::size_t share = 4000 * 1000 / 8 / 60;
  large.frames_for(3s, [&](EncoderMode) { return 2 * share; });
  EXPECT_EQ(large.guard.mode(), EncoderMode::Screen);
  large.frames_for(2s, [&](EncoderMode) { return 8 * share; });
  EXPECT_EQ(large.guard.mode(), EncoderMode::Motion);
  // Still large in motion mode: it stays there.
  large.frames_for(10s, [&](EncoderMode) { return 2 * share; });
  EXPECT_EQ(large.guard.mode(), EncoderMode::Motion);
  // Small frames (typing after the drag): back to screen content once the hold is over.
  large.frames_for(2 * RateGuard::kEaseWindow + 500ms, [&](EncoderMode) { return share / 10; });
  EXPECT_EQ(large.guard.mode(), EncoderMode::Screen);

  // A still screen also ends the motion mode; frames held back by the bucket are not that.
  CaptureSide still(4000, 60);
  still.guard.on_sample(1'500'000, true, false, true, still.now);
  still.guard.on_sample(1'500'000, true, false, true, still.now);
  EXPECT_GT(still.guard.wait(still.now + 3s), Clock::duration::zero());
  EXPECT_EQ(still.guard.mode(), EncoderMode::Motion);
  still.guard.on_no_change(still.now + 3s);
  still.guard.wait(still.now + 4s);
  EXPECT_EQ(still.guard.mode(), EncoderMode::Motion);
  EXPECT_EQ(still.guard.wait(still.now + 5500ms), Clock::duration::zero());
  EXPECT_EQ(still.guard.mode(), EncoderMode::Screen);
}

TEST(RateGuard, APanOrDragTheMotionModeCodesCheaplyStaysInIt) {
  // What the motion mode wrote for a steady pan and a diagonal drag of a detailed page,
  // against the frame's share: easing back would have the screen mode make IDRs of it again.
  struct Case {
    std::uint32_t kbps, fps;
    double times_share;
  };
  for (const Case c : {Case{4000, 30, 0.54}, Case{4000, 60, 0.37}, Case{8000, 60, 0.30}, Case{8000, 30, 0.22}}) {
    CaptureSide run(c.kbps, c.fps);
    run.guard.on_sample(200000, true, false, true, run.now);
    run.guard.on_sample(200000, true, false, true, run.now + 1s);
    ASSERT_EQ(run.guard.mode(), EncoderMode::Motion);
    const auto bytes = static_cast<std::size_t>(c.kbps * 1000.0 / 8 / c.fps * c.times_share);
    run.frames_for(RateGuard::kLongestHold + 5s, [&](EncoderMode) { return bytes; });
    EXPECT_EQ(run.guard.mode(), EncoderMode::Motion) << c.kbps << " kbit/s, " << c.fps << " fps";
  }
}

TEST(RateGuard, MotionFarBelowItsShareStaysWhileMostOfThePictureChanges) {
  // A pan at 8 Mbit/s and 30 fps: the motion mode writes a tenth of the share, over all rows.
  CaptureSide run(8000, 30);
  run.guard.on_sample(200000, true, false, true, run.now);
  run.guard.on_sample(200000, true, false, true, run.now + 1s);
  ASSERT_EQ(run.guard.mode(), EncoderMode::Motion);
  const std::size_t tenth = 8000 * 1000 / 8 / 30 / 10;
  run.changed_rows = 1.0;
  run.frames_for(RateGuard::kLongestHold + 5s, [&](EncoderMode) { return tenth; });
  EXPECT_EQ(run.guard.mode(), EncoderMode::Motion);
  // Rows of a window over a still page: still moving more than half the picture, still motion.
  run.changed_rows = 0.6;
  run.frames_for(2 * RateGuard::kEaseWindow + 500ms, [&](EncoderMode) { return tenth; });
  EXPECT_EQ(run.guard.mode(), EncoderMode::Motion);
  // Typing after it: a few rows, back to screen content.
  run.changed_rows = 0.02;
  run.frames_for(2 * RateGuard::kEaseWindow + 500ms, [&](EncoderMode) { return tenth; });
  EXPECT_EQ(run.guard.mode(), EncoderMode::Screen);
}

TEST(RateGuard, ContentThatKeepsFlippingIsHeldLongerEachTime) {
  CaptureSide run(4000, 60);
  const std::size_t share = 4000 * 1000 / 8 / 60;
  std::vector<Clock::duration> held;
  for (int round = 0; round < 4; ++round) {
    run.guard.on_sample(100000, true, false, true, run.now);  // motion starts
    run.guard.on_sample(100000, true, false, true, run.now);
    ASSERT_EQ(run.guard.mode(), EncoderMode::Motion);
    const auto from = run.now;
    while (run.guard.mode() == EncoderMode::Motion) run.frames_for(100ms, [&](EncoderMode) { return share / 10; });
    held.push_back(run.now - from);
    run.frames_for(200ms, [&](EncoderMode) { return share / 10; });
  }
  EXPECT_GE(held[0], RateGuard::kFirstHold);
  EXPECT_LT(held[0], RateGuard::kFirstHold + RateGuard::kEaseWindow + 1s);
  for (std::size_t i = 1; i < held.size(); ++i) EXPECT_GT(held[i], held[i - 1]) << i;
}

TEST(RateGuard, PeriodicKeyframeIsRepaidByTheFramesAfterItInsteadOfHoldingThem) {
  // 4 Mbit/s at 30 fps, a pan at about half its share, a key frame of four bursts (4 Mbit).
  const auto pan = [](EncoderMode) { return std::size_t{8000}; };
  CaptureSide periodic(4000, 30), requested(4000, 30);
  periodic.frames_for(2s, pan);
  requested.frames_for(2s, pan);
  periodic.guard.on_periodic_keyframe(500'000, true, periodic.now);
  requested.guard.on_sample(500'000, true, true, true, requested.now);
  periodic.now += periodic.interval;
  requested.now += requested.interval;
  EXPECT_GT(periodic.guard.keyframe_debt_bits(), 3'500'000);

  double bits = 0;
  EXPECT_GE(periodic.frames_for(2s, pan, &bits), 59);  // every capture
  EXPECT_LT(requested.frames_for(2s, pan), 50);        // a requested one still holds them
  // The key frame and the frames of the 2 s after it: within 1.5x of the target.
  EXPECT_LE(500'000 * 8.0 + bits, 1.5 * 4'000'000 * 2);
  EXPECT_LT(periodic.guard.keyframe_debt_bits(), 1);
}

TEST(RateGuard, PeriodicKeyframeAmongFramesAboveTheirShareKeepsAnyTwoSecondsWithinBounds) {
  for (const double times_share : {1.0, 2.0, 6.0}) {
    CaptureSide run(4000, 30);
    const auto bytes = static_cast<std::size_t>(4000 * 1000.0 / 8 / 30 * times_share);
    const auto frames = [&](EncoderMode) { return bytes; };
    run.frames_for(3s, frames);
    run.guard.on_periodic_keyframe(500'000, true, run.now);
    run.now += run.interval;
    double bits = 0;
    run.frames_for(2s, frames, &bits);
    EXPECT_LE(500'000 * 8.0 + bits, 1.5 * 4'000'000 * 2) << times_share;
  }
}

TEST(RateGuard, PeriodicKeyframeLargerThanTwoSecondsOfTheTargetHoldsCapturesUntilRepaid) {
  CaptureSide run(4000, 30);
  run.guard.on_periodic_keyframe(2'000'000, true, run.now);  // 16 Mbit: 3.2 s of the drain
  run.now += run.interval;
  double bits = 0;
  run.frames_for(2s, [](EncoderMode) { return std::size_t{8000}; }, &bits);
  // The whole drain repays it: what follows is no more than one burst of the bucket.
  EXPECT_LE(bits, RateGuard::kBurstSeconds * 4'000'000 + 8000 * 8);
  EXPECT_GT(run.guard.wait(run.now), Clock::duration::zero());
  EXPECT_GT(run.guard.keyframe_debt_bits(), 0);
}

}  // namespace
}  // namespace kestro::capture
