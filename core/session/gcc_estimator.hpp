#pragma once
// A delay- and loss-based bandwidth estimator fed by transport-wide feedback, after the
// design of Google's congestion control: a trendline of the one-way delay gradient
// detects queues building up (overuse) and an AIMD controller follows it; a loss
// controller backs off on heavy loss; the estimate is the smaller of the two.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "rate/bandwidth_estimator.hpp"

namespace kestro {

class GccEstimator final : public rate::BandwidthEstimator {
 public:
  enum class Usage { Normal, Overuse, Underuse };

  GccEstimator(double initial_bps, double min_bps, double max_bps);

  void on_feedback(const rate::TwccFeedback& feedback) override;
  void on_elapsed(std::chrono::nanoseconds elapsed) override;
  double estimate_bps() const override;

  // For tests and the log.
  Usage usage() const { return usage_; }
  double delay_based_bps() const { return delay_bps_; }
  double loss_based_bps() const { return loss_bps_; }
  std::optional<double> acknowledged_bps() const;

 private:
  struct Group {
    std::int64_t first_send_ns = 0;
    std::int64_t last_send_ns = 0;
    std::int64_t last_arrival_ns = 0;
    std::int64_t first_arrival_ns = 0;
  };
  bool arrived_in_burst(std::int64_t send_ns, std::int64_t arrival_ns) const;
  void add_arrival(std::int64_t send_ns, std::int64_t arrival_ns, std::uint32_t size);
  void finish_group(const Group& group);
  void update_trend(double delay_delta_ms, std::int64_t arrival_ns);
  void detect(double trend, double delta_ms, std::int64_t now_ms);
  void update_delay_rate(double seconds);
  void update_loss_rate(std::size_t lost, std::size_t total);
  double clamp(double bps) const;

  double min_bps_;
  double max_bps_;
  double delay_bps_;
  double loss_bps_;

  // Packet groups (sent within 5 ms, or let go at once after a stall).
  std::optional<Group> current_group_;
  std::optional<Group> previous_group_;

  // Trendline over the last samples of accumulated, smoothed delay.
  std::deque<std::pair<double, double>> trend_samples_;  // (arrival ms, smoothed delay ms)
  double accumulated_delay_ms_ = 0;
  double smoothed_delay_ms_ = 0;
  std::optional<std::int64_t> first_arrival_ms_;
  double threshold_ms_ = 12.5;
  std::optional<std::int64_t> last_threshold_update_ms_;
  double overuse_time_ms_ = 0;
  int overuse_count_ = 0;
  double previous_trend_ = 0;
  Usage usage_ = Usage::Normal;

  // Received-rate window (arrival time ns, bytes).
  std::deque<std::pair<std::int64_t, std::uint32_t>> received_;

  // The AIMD controller's last decrease level, for the additive-increase region.
  std::optional<double> last_decrease_bps_;
  bool pending_decrease_ = false;

  std::size_t loss_window_lost_ = 0;
  std::size_t loss_window_total_ = 0;
};

}  // namespace kestro
