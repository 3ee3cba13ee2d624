/*
 * Checks the bitrate policy through the fields of `VideoSettings` and the lines logged to stderr.
 * The quality and estimate tests call the free functions directly, while the last test runs a
 * whole `Estimator` around a scripted bandwidth estimator.
 */
#include "rate/rate.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kestro::rate {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Returns whatever `bps` the test has set and records the calls it receives, so the policy is
// tested without a real congestion algorithm.
struct FixedEstimator : BandwidthEstimator {
  double bps = 0;
  std::chrono::nanoseconds elapsed{0};
  int feedbacks = 0;
  void on_feedback(const TwccFeedback&) override { ++feedbacks; }
  // Adds up the intervals, so time that is counted twice shows in the total.
  void on_elapsed(std::chrono::nanoseconds e) override { elapsed += e; }
  double estimate_bps() const override { return bps; }
};

TEST(Quality, Presets) {
  struct Case {
    const char* mode;
    std::uint32_t estimate;
    std::uint32_t max, fps, bitrate;
  };
  // Modes are compared exactly, so "High" falls back to the configured 8000 kbps and 25 fps. An
  // estimate of 250 under "low" is raised to the floor of 300.
  const Case cases[] = {
      {"high", 4000, 20000, 60, 4000},  {"low", 4000, 1500, 15, 1500},  {"low", 250, 1500, 15, 300},
      {"medium", 9000, 4000, 30, 4000}, {"auto", 9000, 8000, 25, 8000}, {"", 100, 8000, 25, 300},
      {"High", 5000, 8000, 25, 5000},
  };
  for (const Case& c : cases) {
    VideoSettings s(25, 8000);
    s.estimate_kbps = c.estimate;
    // Cleared first, so the check below proves that `set_quality` raised the flag.
    s.keyframe_requested = false;
    set_quality(s, c.mode);
    EXPECT_EQ(s.max_kbps, c.max) << c.mode;
    EXPECT_EQ(s.fps, c.fps) << c.mode;
    EXPECT_EQ(s.bitrate_kbps, c.bitrate) << c.mode << " " << c.estimate;
    EXPECT_TRUE(s.keyframe_requested);
  }
}

TEST(Quality, LogLinesAndKeyframeOnce) {
  VideoSettings s(30, 8000);
  s.keyframe_requested = false;
  CaptureStderr();
  set_quality(s, "high");
  set_quality(s, "low");
  std::string log = GetCapturedStderr();
  // The second change finds the flag still set, so the keyframe line appears only once.
  EXPECT_EQ(log,
            "[agent] keyframe requested by viewer\n"
            "[agent] quality high: up to 20000 kbps at 60 fps (now 4000 kbps)\n"
            "[agent] quality low: up to 1500 kbps at 15 fps (now 1500 kbps)\n");
}

// With a ceiling of 200, estimates of 5000 and 100 kbps both give 200, while the stored estimate
// stays unbounded.
TEST(Quality, ConfiguredCeilingBelowTheFloorWins) {
  VideoSettings s(30, 200);
  set_quality(s, "auto");
  EXPECT_EQ(s.bitrate_kbps, 200u);
  apply_estimate(s, 5'000'000);
  EXPECT_EQ(s.bitrate_kbps, 200u);
  apply_estimate(s, 100'000);
  EXPECT_EQ(s.bitrate_kbps, 200u);
  EXPECT_EQ(s.estimate_kbps, 100u);
}

TEST(Estimate, TenPercentRuleAndBounds) {
  struct Case {
    double bps;
    std::uint32_t before, after, estimate;
  };
  // A drop to 3601 differs by 399, just under a tenth of 4000, and is ignored; 3600 is applied. A
  // bitrate of 0 accepts any change, and 1e30 saturates the stored estimate.
  const Case cases[] = {
      {4'399'000, 4000, 4000, 4399},
      {4'400'000, 4000, 4400, 4400},
      {250'000, 4000, 300, 250},
      {50'000'000, 4000, 8000, 50000},
      {-5, 4000, 300, 0},
      {1e30, 4000, 8000, 4294967295u},
      {3'601'000, 4000, 4000, 3601},
      {3'600'000, 4000, 3600, 3600},
      {1'000'000, 0, 1000, 1000},
  };
  for (const Case& c : cases) {
    VideoSettings s(30, 8000);
    s.bitrate_kbps = c.before;
    apply_estimate(s, c.bps);
    EXPECT_EQ(s.estimate_kbps, c.estimate) << c.bps;
    EXPECT_EQ(s.bitrate_kbps, c.after) << c.bps;
  }
  VideoSettings s(30, 8000);
  CaptureStderr();
  apply_estimate(s, 4'400'000);
  EXPECT_EQ(GetCapturedStderr(), "[agent] bitrate 4000 -> 4400 kbps (estimate)\n");
}

TEST(Estimator, FeedbackAndTimer) {
  auto settings = std::make_shared<VideoSettings>(30, 20000);
  auto owned = std::make_unique<FixedEstimator>();
  // Taken before ownership moves into the `Estimator`, so the test can still change `bps`. It is
  // valid only while `estimator` lives.
  FixedEstimator* fixed = owned.get();
  auto start = std::chrono::steady_clock::now();
  Estimator estimator(std::move(owned), settings, start);
  fixed->bps = 6'000'000;
  estimator.on_feedback(TwccFeedback{});
  EXPECT_EQ(fixed->feedbacks, 1);
  EXPECT_EQ(settings->bitrate_kbps, 6000u);
  fixed->bps = 2'000'000;
  estimator_update(estimator, start + std::chrono::milliseconds(25));
  EXPECT_EQ(fixed->elapsed, std::chrono::milliseconds(25));
  EXPECT_EQ(settings->bitrate_kbps, 2000u);
  // Only the 15 ms since the previous tick may be added, giving 40 in all. Measuring from `start`
  // again would give 65.
  estimator_update(estimator, start + std::chrono::milliseconds(40));
  EXPECT_EQ(fixed->elapsed, std::chrono::milliseconds(40));
}

}  // namespace
}  // namespace kestro::rate
