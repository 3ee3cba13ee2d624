#include "session/gcc_estimator.hpp"

#include <algorithm>
#include <cmath>

namespace kestro {

namespace {

constexpr std::int64_t kBurstNs = 5'000'000;  // packets sent within 5 ms form one group
// Packets that arrive within 5 ms of the group's last, faster than they were sent, join it:
// the receiver (or a link) held them and let them go at once, a stall and not a queue.
constexpr std::int64_t kArrivalBurstNs = 5'000'000;
constexpr std::int64_t kLongestBurstNs = 100'000'000;
constexpr std::size_t kTrendWindow = 20;  // samples in the trendline regression
constexpr double kSmoothing = 0.9;        // of the accumulated delay
constexpr double kThresholdGain = 4.0;    // trend -> comparable with the threshold
constexpr double kOveruseTimeMs = 10.0;   // sustained this long before acting
constexpr double kThresholdUp = 0.0087;   // adaptive threshold rates (per ms)
constexpr double kThresholdDown = 0.039;
constexpr double kBeta = 0.85;                   // decrease to this share of the received rate
constexpr double kIncreasePerSecond = 0.08;      // multiplicative increase far from the last decrease
constexpr double kAdditivePerSecond = 48'000.0;  // additive increase near it (about one packet per 200 ms)
constexpr std::int64_t kReceivedWindowNs = 1'000'000'000;
constexpr std::size_t kLossWindowPackets = 50;
constexpr double kLossHigh = 0.10;
constexpr double kLossLow = 0.02;

}  // namespace

GccEstimator::GccEstimator(double initial_bps, double min_bps, double max_bps)
    : min_bps_(min_bps), max_bps_(std::max(min_bps, max_bps)) {
  delay_bps_ = clamp(initial_bps);
  loss_bps_ = delay_bps_;
}

double GccEstimator::clamp(double bps) const {
  if (std::isnan(bps)) return min_bps_;
  return std::clamp(bps, min_bps_, max_bps_);
}

double GccEstimator::estimate_bps() const { return clamp(std::min(delay_bps_, loss_bps_)); }

std::optional<double> GccEstimator::acknowledged_bps() const {
  if (received_.size() < 2) return std::nullopt;
  std::int64_t span = received_.back().first - received_.front().first;
  if (span < 200'000'000) return std::nullopt;
  // What arrived after the window's first instant, over the span: packets a stall let in at
  // once at the front would otherwise count without their time.
  double bytes = 0;
  for (const auto& r : received_) {
    if (r.first > received_.front().first) bytes += r.second;
  }
  return bytes * 8.0 * 1e9 / static_cast<double>(span);
}

void GccEstimator::on_feedback(const rate::TwccFeedback& feedback) {
  std::vector<rate::TwccPacketReport> packets = feedback.packets;
  // Arrival order is what the queue did; send order is what we did. Groups follow send
  // order, as the sender knows it.
  std::sort(packets.begin(), packets.end(),
            [](const auto& a, const auto& b) { return a.send_time_ns < b.send_time_ns; });
  std::size_t lost = 0;
  for (const auto& p : packets) {
    if (!p.arrival_time_ns) {
      ++lost;
      continue;
    }
    add_arrival(p.send_time_ns, *p.arrival_time_ns, p.size_bytes);
  }
  update_loss_rate(lost, packets.size());

  if (usage_ == Usage::Overuse && pending_decrease_) {
    pending_decrease_ = false;
    double base = acknowledged_bps().value_or(delay_bps_);
    double target = kBeta * base;
    if (target < delay_bps_) {
      delay_bps_ = clamp(target);
      last_decrease_bps_ = delay_bps_;
    }
  }
}

void GccEstimator::add_arrival(std::int64_t send_ns, std::int64_t arrival_ns, std::uint32_t size) {
  received_.emplace_back(arrival_ns, size);
  while (!received_.empty() && arrival_ns - received_.front().first > kReceivedWindowNs) received_.pop_front();

  if (!current_group_) {
    current_group_ = Group{send_ns, send_ns, arrival_ns, arrival_ns};
    return;
  }
  if (send_ns - current_group_->first_send_ns <= kBurstNs || arrived_in_burst(send_ns, arrival_ns)) {
    current_group_->last_send_ns = std::max(current_group_->last_send_ns, send_ns);
    current_group_->last_arrival_ns = std::max(current_group_->last_arrival_ns, arrival_ns);
    return;
  }
  finish_group(*current_group_);
  current_group_ = Group{send_ns, send_ns, arrival_ns, arrival_ns};
}

bool GccEstimator::arrived_in_burst(std::int64_t send_ns, std::int64_t arrival_ns) const {
  const std::int64_t arrival_delta = arrival_ns - current_group_->last_arrival_ns;
  const std::int64_t send_delta = send_ns - current_group_->last_send_ns;
  return arrival_delta - send_delta < 0 && arrival_delta <= kArrivalBurstNs &&
         arrival_ns - current_group_->first_arrival_ns < kLongestBurstNs;
}

void GccEstimator::finish_group(const Group& group) {
  if (previous_group_) {
    double send_delta = static_cast<double>(group.last_send_ns - previous_group_->last_send_ns);
    double arrival_delta = static_cast<double>(group.last_arrival_ns - previous_group_->last_arrival_ns);
    update_trend((arrival_delta - send_delta) / 1e6, group.last_arrival_ns);
  }
  previous_group_ = group;
}

void GccEstimator::update_trend(double delay_delta_ms, std::int64_t arrival_ns) {
  std::int64_t arrival_ms = arrival_ns / 1'000'000;
  if (!first_arrival_ms_) first_arrival_ms_ = arrival_ms;
  accumulated_delay_ms_ += delay_delta_ms;
  smoothed_delay_ms_ = kSmoothing * smoothed_delay_ms_ + (1 - kSmoothing) * accumulated_delay_ms_;
  trend_samples_.emplace_back(static_cast<double>(arrival_ms - *first_arrival_ms_), smoothed_delay_ms_);
  if (trend_samples_.size() > kTrendWindow) trend_samples_.pop_front();
  double trend = previous_trend_;
  if (trend_samples_.size() == kTrendWindow) {
    // Least-squares slope of smoothed delay over arrival time.
    double mx = 0, my = 0;
    for (const auto& [x, y] : trend_samples_) {
      mx += x;
      my += y;
    }
    mx /= static_cast<double>(trend_samples_.size());
    my /= static_cast<double>(trend_samples_.size());
    double num = 0, den = 0;
    for (const auto& [x, y] : trend_samples_) {
      num += (x - mx) * (y - my);
      den += (x - mx) * (x - mx);
    }
    if (den > 0) trend = num / den;
  }
  detect(trend, delay_delta_ms, arrival_ms);
}

void GccEstimator::detect(double trend, double delta_ms, std::int64_t now_ms) {
  (void)delta_ms;
  double modified = static_cast<double>(std::min<std::size_t>(trend_samples_.size(), 60)) * trend * kThresholdGain;
  double since_ms = last_threshold_update_ms_ ? static_cast<double>(now_ms - *last_threshold_update_ms_) : 0.0;
  if (modified > threshold_ms_) {
    overuse_time_ms_ += since_ms > 0 ? since_ms : 5.0;
    ++overuse_count_;
    if (overuse_time_ms_ > kOveruseTimeMs && overuse_count_ > 1 && trend >= previous_trend_) {
      if (usage_ != Usage::Overuse) pending_decrease_ = true;
      usage_ = Usage::Overuse;
      overuse_time_ms_ = 0;
      overuse_count_ = 0;
    }
  } else if (modified < -threshold_ms_) {
    overuse_time_ms_ = 0;
    overuse_count_ = 0;
    usage_ = Usage::Underuse;
  } else {
    overuse_time_ms_ = 0;
    overuse_count_ = 0;
    usage_ = Usage::Normal;
  }
  previous_trend_ = trend;

  // The threshold follows the trend slowly, so competing flows don't starve us, but a
  // sudden spike (a route change) does not drag it.
  double magnitude = std::abs(modified);
  if (!(magnitude > threshold_ms_ + 15.0)) {
    double k = magnitude < threshold_ms_ ? kThresholdDown : kThresholdUp;
    double dt = std::min(since_ms, 100.0);
    threshold_ms_ = std::clamp(threshold_ms_ + k * (magnitude - threshold_ms_) * dt, 6.0, 600.0);
  }
  last_threshold_update_ms_ = now_ms;
}

void GccEstimator::update_delay_rate(double seconds) {
  if (seconds <= 0 || usage_ != Usage::Normal) return;  // hold while queues drain or grow
  double next = delay_bps_;
  bool near_last_decrease = last_decrease_bps_ && delay_bps_ < *last_decrease_bps_ * 1.5;
  if (near_last_decrease) {
    next += kAdditivePerSecond * seconds;
  } else {
    next *= std::pow(1.0 + kIncreasePerSecond, seconds);
  }
  // Never run far ahead of what actually got through.
  if (auto acked = acknowledged_bps()) next = std::min(next, std::max(delay_bps_, 1.5 * *acked + 10'000.0));
  delay_bps_ = clamp(next);
}

void GccEstimator::update_loss_rate(std::size_t lost, std::size_t total) {
  loss_window_lost_ += lost;
  loss_window_total_ += total;
  if (loss_window_total_ < kLossWindowPackets) return;
  double loss = static_cast<double>(loss_window_lost_) / static_cast<double>(loss_window_total_);
  loss_window_lost_ = 0;
  loss_window_total_ = 0;
  if (loss > kLossHigh) {
    loss_bps_ = clamp(estimate_bps() * (1.0 - 0.5 * loss));
  } else if (loss < kLossLow) {
    // Low loss: the loss bound steps aside for the delay-based rate.
    loss_bps_ = clamp(std::max(loss_bps_ * 1.08, delay_bps_));
  }
  // In between: hold.
}

void GccEstimator::on_elapsed(std::chrono::nanoseconds elapsed) {
  update_delay_rate(std::chrono::duration<double>(elapsed).count());
}

}  // namespace kestro
