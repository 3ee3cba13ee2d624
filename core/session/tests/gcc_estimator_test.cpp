#include "session/gcc_estimator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace kestro {
namespace {

using namespace std::chrono_literals;

// A sender at a fixed rate through a bottleneck link of some capacity, with optional
// random loss; the viewer reports every 60 ms, and the estimator's clock ticks with it.
struct Link {
  double send_bps;
  double capacity_bps;
  double loss = 0;
  std::int64_t propagation_ns = 20'000'000;
  // The receiver stops reading for the last stall_ns of every stall_every_ns, then takes in what waited
  // at once (a loaded machine: recorded in a session on an idle path, 127 ms of nothing,
  // then every held packet within 0.5 ms).
  std::int64_t stall_every_ns = 0;
  std::int64_t stall_ns = 0;

  std::int64_t now_ns = 0;
  std::int64_t link_free_ns = 0;
  std::uint16_t seq = 0;
  std::uint32_t rng = 0;

  // Evenly spread loss: every (1/loss)th packet.
  bool lose() {
    if (loss <= 0) return false;
    auto period = static_cast<std::uint32_t>(1.0 / loss + 0.5);
    return ++rng % period == 0;
  }

  // Runs for the given time, feeding the estimator.
  void run(GccEstimator& estimator, std::chrono::milliseconds duration) {
    constexpr std::uint32_t kSize = 1200;
    const std::int64_t interval = static_cast<std::int64_t>(kSize * 8 * 1e9 / send_bps);
    const std::int64_t end = now_ns + duration.count() * 1'000'000;
    std::int64_t next_send = now_ns;
    while (now_ns < end) {
      rate::TwccFeedback feedback;
      const std::int64_t report_end = now_ns + 60'000'000;
      for (; next_send < report_end; next_send += interval) {
        rate::TwccPacketReport p;
        p.seqnum = seq++;
        p.send_time_ns = next_send;
        p.size_bytes = kSize;
        if (!lose()) {
          std::int64_t start = std::max(next_send + propagation_ns, link_free_ns);
          link_free_ns = start + static_cast<std::int64_t>(kSize * 8 * 1e9 / capacity_bps);
          p.arrival_time_ns = link_free_ns;
          if (stall_every_ns > 0 && link_free_ns % stall_every_ns >= stall_every_ns - stall_ns) {
            p.arrival_time_ns =
                link_free_ns - link_free_ns % stall_every_ns + stall_every_ns + (p.seqnum % 16) * 20'000;
          }
        }
        feedback.packets.push_back(p);
      }
      now_ns = report_end;
      estimator.on_feedback(feedback);
      estimator.on_elapsed(60ms);
    }
  }
};

TEST(GccEstimator, StartsClampedIntoItsBounds) {
  EXPECT_DOUBLE_EQ(GccEstimator(200'000, 300'000, 20'000'000).estimate_bps(), 300'000);
  EXPECT_DOUBLE_EQ(GccEstimator(3'000'000, 300'000, 20'000'000).estimate_bps(), 3'000'000);
  EXPECT_DOUBLE_EQ(GccEstimator(90'000'000, 300'000, 50'000'000).estimate_bps(), 50'000'000);
}

TEST(GccEstimator, GrowsOnAnIdleLinkButStaysNearWhatGotThrough) {
  GccEstimator estimator(1'000'000, 300'000, 20'000'000);
  Link link{2'000'000, 50'000'000};
  link.run(estimator, 10s);
  EXPECT_EQ(estimator.usage(), GccEstimator::Usage::Normal);
  EXPECT_GT(estimator.estimate_bps(), 1'500'000);
  // Capped near 1.5x the received rate.
  EXPECT_LT(estimator.estimate_bps(), 3'200'000);
}

TEST(GccEstimator, BacksOffWhenTheQueueGrows) {
  GccEstimator estimator(4'000'000, 300'000, 20'000'000);
  Link link{4'000'000, 2'000'000};  // the link carries half of what is sent
  link.run(estimator, 3s);
  EXPECT_LT(estimator.estimate_bps(), 2'000'000);  // at or below what gets through
  EXPECT_GT(estimator.estimate_bps(), 1'000'000);  // about 0.85 of it, not a collapse
}

TEST(GccEstimator, RecoversAfterTheQueueDrains) {
  GccEstimator estimator(4'000'000, 300'000, 20'000'000);
  Link congested{4'000'000, 2'000'000};
  congested.run(estimator, 3s);
  double low = estimator.estimate_bps();
  Link clear{1'500'000, 50'000'000};
  clear.now_ns = congested.now_ns + 1'000'000'000;
  clear.link_free_ns = clear.now_ns;
  clear.run(estimator, 10s);
  EXPECT_GT(estimator.estimate_bps(), low);
}

// A receiver that stalls now and then on an idle path is no queue: the held packets come
// in faster than they were sent, and the estimate must not fall to what the sender happened
// to send (in a session it fell from 5.9 to 1.8 Mbit/s at the first such stall, and the
// capture's frame rate with it).
TEST(GccEstimator, ReceiverStallsOnAnIdlePathAreNoCongestion) {
  GccEstimator estimator(4'000'000, 300'000, 20'000'000);
  Link link{2'200'000, 100'000'000};
  link.stall_every_ns = 3'000'000'000;
  link.stall_ns = 127'000'000;
  link.run(estimator, 20s);
  EXPECT_GE(estimator.estimate_bps(), 4'000'000);
  EXPECT_NE(estimator.usage(), GccEstimator::Usage::Overuse);
}

// The same stalls on a path that carries half of what is sent: still backed off.
TEST(GccEstimator, StallsDoNotHideARealQueue) {
  GccEstimator estimator(4'000'000, 300'000, 20'000'000);
  Link link{4'000'000, 2'000'000};
  link.stall_every_ns = 400'000'000;
  link.stall_ns = 127'000'000;
  link.run(estimator, 3s);
  EXPECT_LT(estimator.estimate_bps(), 2'000'000);
  EXPECT_GT(estimator.estimate_bps(), 1'000'000);
}

TEST(GccEstimator, LossReactions) {
  {
    GccEstimator estimator(4'000'000, 300'000, 20'000'000);
    Link link{4'000'000, 50'000'000, 0.20};
    link.run(estimator, 2s);
    EXPECT_LT(estimator.estimate_bps(), 3'000'000) << "heavy loss backs off";
    EXPECT_LT(estimator.loss_based_bps(), estimator.delay_based_bps());
  }
  {
    GccEstimator estimator(4'000'000, 300'000, 20'000'000);
    Link link{4'000'000, 50'000'000, 0.05};
    link.run(estimator, 5s);
    EXPECT_DOUBLE_EQ(estimator.estimate_bps(), 4'000'000) << "moderate loss holds";
  }
  {
    GccEstimator estimator(300'000, 300'000, 20'000'000);
    Link link{300'000, 50'000'000, 0.5};
    link.run(estimator, 5s);
    EXPECT_DOUBLE_EQ(estimator.estimate_bps(), 300'000) << "never below the floor";
  }
}

TEST(GccEstimator, NeverAboveTheCeiling) {
  GccEstimator estimator(1'900'000, 300'000, 2'000'000);
  Link link{3'000'000, 100'000'000};
  link.run(estimator, 20s);
  EXPECT_LE(estimator.estimate_bps(), 2'000'000);
  EXPECT_GT(estimator.estimate_bps(), 1'900'000);
}

TEST(GccEstimator, EmptyAndAllLostFeedbackIsHarmless) {
  GccEstimator estimator(1'000'000, 300'000, 20'000'000);
  estimator.on_feedback(rate::TwccFeedback{});
  rate::TwccFeedback lost;
  for (int i = 0; i < 10; ++i)
    lost.packets.push_back({static_cast<std::uint16_t>(i), i * 1'000'000, std::nullopt, 1200});
  estimator.on_feedback(lost);
  estimator.on_elapsed(0ns);
  EXPECT_TRUE(std::isfinite(estimator.estimate_bps()));
  EXPECT_GE(estimator.estimate_bps(), 300'000);
}

}  // namespace
}  // namespace kestro
