/*
 * Wraps both ends of an in-memory channel so that tests can watch how many bytes are in flight and
 * hold the channel in a connecting state. The two ends share one set of counters and flags: a send
 * adds its size to the counter for its direction before passing the message on, and the other
 * end's receive subtracts it. Opening or closing either end therefore takes effect on both at
 * once.
 */
#pragma once
// A data channel pair for file tests and the benchmark: the memory pair, plus a
// buffered amount (bytes the host end sent that the viewer end has not taken yet),
// a channel state that can start as "connecting", and the largest buffered amount
// seen.

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <memory>

#include "session_types/memory_data_channel.hpp"

namespace kestro::testing {

class TestChannel final : public DataChannel {
 public:
  struct Shared {
    std::atomic<std::size_t> buffered{0};          // host to viewer
    std::atomic<std::size_t> buffered_to_host{0};  // viewer to host
    std::atomic<std::size_t> peak{0};
    std::atomic<bool> connecting{false};
    std::atomic<bool> closed{false};
  };

  // {host end, viewer end}
  static std::pair<std::shared_ptr<TestChannel>, std::shared_ptr<TestChannel>> pair(asio::any_io_executor ex,
                                                                                    bool connecting = false) {
    auto [a, b] = MemoryDataChannel::pair(ex, "files");
    auto shared = std::make_shared<Shared>();
    shared->connecting = connecting;
    return {std::make_shared<TestChannel>(a, shared, true), std::make_shared<TestChannel>(b, shared, false)};
  }

  TestChannel(std::shared_ptr<MemoryDataChannel> inner, std::shared_ptr<Shared> shared, bool host)
      : inner_(std::move(inner)), shared_(std::move(shared)), host_(host) {}

  void open() { shared_->connecting = false; }
  // Like a negotiated limit: longer sends from this end fail.
  void set_max_message_size(std::size_t size) { inner_->set_max_message_size(size); }
  std::size_t max_message_size() const override { return inner_->max_message_size(); }
  std::size_t peak_buffered() const { return shared_->peak.load(); }

  const std::string& label() const override { return inner_->label(); }
  bool is_open() const override { return !shared_->connecting && !shared_->closed && inner_->is_open(); }
  awaitable<bool> wait_open() override {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Polls every 5 ms. A close also ends the wait, and the result is then false because is_open()
    // is evaluated afresh.
    while (shared_->connecting && !shared_->closed) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return is_open();
  }
  awaitable<Result<void>> send_text(std::string text) override {
    if (!is_open()) co_return fail("data channel closed");
    // Counted before the message is handed over: a receiver that took it first would subtract from
    // a counter not yet raised, and the unsigned value would wrap.
    account(text.size());
    co_return co_await inner_->send_text(std::move(text));
  }
  awaitable<Result<void>> send_binary(std::vector<std::uint8_t> bytes) override {
    if (!is_open()) co_return fail("data channel closed");
    account(bytes.size());
    co_return co_await inner_->send_binary(std::move(bytes));
  }
  std::size_t buffered_amount() const override {
    return host_ ? shared_->buffered.load() : shared_->buffered_to_host.load();
  }
  awaitable<void> wait_buffered_at_most(std::size_t threshold) override {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // A closed channel ends the wait too, so returning does not prove that the amount fell to the
    // threshold. A threshold of 0 waits until everything has been taken.
    while (buffered_amount() > threshold && is_open()) {
      timer.expires_after(std::chrono::microseconds(200));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  awaitable<std::optional<ChannelMessage>> receive() override {
    auto message = co_await inner_->receive();
    // An end receives what the other one sent, so the counter here is the opposite of the one
    // buffered_amount() reads.
    if (message) (host_ ? shared_->buffered_to_host : shared_->buffered) -= message->data.size();
    co_return message;
  }
  void close() override {
    shared_->closed = true;
    inner_->close();
  }

 private:
  void account(std::size_t n) {
    if (!host_) {
      shared_->buffered_to_host += n;
      return;
    }
    // The atomic += yields the new total, so each caller compares the sum its own addition
    // produced.
    std::size_t now = shared_->buffered += n;
    std::size_t peak = shared_->peak.load();
    // A failed exchange reloads peak, so the loop stops once a larger value is stored. With peak
    // 300, a total of 500 replaces it and 200 leaves it alone.
    while (now > peak && !shared_->peak.compare_exchange_weak(peak, now)) {
    }
  }

  std::shared_ptr<MemoryDataChannel> inner_;
  std::shared_ptr<Shared> shared_;
  bool host_;
};

}  // namespace kestro::testing
