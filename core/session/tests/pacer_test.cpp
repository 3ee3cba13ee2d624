#include "session/pacer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace kestro {
namespace {

using namespace std::chrono_literals;
using Clock = PacingSchedule::Clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The send times of a frame of packets of 1200 bytes, relative to its start.
std::vector<Clock::duration> schedule(std::size_t packets, std::uint32_t kbps) {
  PacingSchedule pacer;
  const Clock::time_point start = Clock::time_point{} + 1h;
  pacer.start_frame(packets * 1200, kbps, start);
  std::vector<Clock::duration> at;
  for (std::size_t i = 0; i < packets; ++i) at.push_back(pacer.next(1200) - start);
  return at;
}

TEST(PacingSchedule, SmallFramesLeaveAtOnce) {
  for (auto at : schedule(10, 4000)) EXPECT_EQ(at, Clock::duration::zero());
}

TEST(PacingSchedule, LargeFramesAreSpreadAtTheRateAndWithinTheSpan) {
  // 30 packets at 4 Mbit/s: 10 at once, then 1200 bytes every 0.96 ms (2.5 x 4 Mbit/s).
  auto at = schedule(30, 4000);
  EXPECT_EQ(at[9], Clock::duration::zero());
  EXPECT_NEAR(ms(at[11] - at[10]), 0.96, 0.01);
  for (std::size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i], at[i - 1]);
  EXPECT_NEAR(ms(at.back()), 19 * 0.96, 0.1);
  // A key frame of 150 KB at a low bitrate is still out within the span.
  auto key = schedule(125, 1000);
  EXPECT_LE(key.back(), PacingSchedule::kLongestSpread);
  EXPECT_GT(key.back(), PacingSchedule::kLongestSpread * 9 / 10);
}

}  // namespace
}  // namespace kestro
