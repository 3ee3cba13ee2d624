#pragma once
// Two connected in-memory data channels, for tests of the channel handlers: what one
// end sends, the other receives, in order. Closing either end closes both; what was
// sent before the close is still received.

#include <atomic>
#include <memory>
#include <utility>

#include "session_types/data_channel.hpp"
#include "session_types/message_inbox.hpp"

namespace kestro {

class MemoryDataChannel final : public DataChannel {
 public:
  struct Shared {
    std::atomic<bool> open{true};
  };

  MemoryDataChannel(asio::any_io_executor ex, std::string label, std::shared_ptr<Shared> shared)
      : label_(std::move(label)), shared_(std::move(shared)) {
    (void)ex;
  }

  // Makes a connected pair: {host end, viewer end}.
  static std::pair<std::shared_ptr<MemoryDataChannel>, std::shared_ptr<MemoryDataChannel>> pair(
      asio::any_io_executor ex, const std::string& label) {
    auto shared = std::make_shared<Shared>();
    auto a = std::make_shared<MemoryDataChannel>(ex, label, shared);
    auto b = std::make_shared<MemoryDataChannel>(ex, label, shared);
    a->peer_ = b;
    b->peer_ = a;
    return {a, b};
  }

  const std::string& label() const override { return label_; }
  bool is_open() const override { return shared_->open.load(); }
  awaitable<bool> wait_open() override { co_return is_open(); }

  awaitable<Result<void>> send_text(std::string text) override { co_return deliver({false, std::move(text)}); }
  awaitable<Result<void>> send_binary(std::vector<std::uint8_t> bytes) override {
    co_return deliver({true, std::string(bytes.begin(), bytes.end())});
  }

  // Like a negotiated limit: longer sends from this end fail.
  void set_max_message_size(std::size_t size) { max_message_size_ = size; }
  std::size_t max_message_size() const override { return max_message_size_.load(); }

  std::size_t buffered_amount() const override { return 0; }
  awaitable<void> wait_buffered_at_most(std::size_t) override { co_return; }

  awaitable<std::optional<ChannelMessage>> receive() override { co_return co_await inbox_.receive(); }

  void close() override {
    shared_->open = false;
    inbox_.close();
    if (auto p = peer_.lock()) p->inbox_.close();
  }

  // Bytes sent by the other end and not yet received: what a connection's gate counts.
  std::size_t unread_bytes() const { return inbox_.bytes(); }

  // Messages sent so far by the other end and not yet received (for tests).
  bool try_receive(ChannelMessage& out) {
    auto message = inbox_.try_receive();
    if (!message) return false;
    out = std::move(*message);
    return true;
  }

 private:
  Result<void> deliver(ChannelMessage msg) {
    auto p = peer_.lock();
    if (!p || !is_open()) return fail("data channel closed");
    if (msg.data.size() > max_message_size()) return fail(message_too_large(msg.data.size(), max_message_size()));
    if (!p->inbox_.push(std::move(msg))) return fail("data channel closed");
    return {};
  }

  std::string label_;
  std::shared_ptr<Shared> shared_;
  std::weak_ptr<MemoryDataChannel> peer_;
  std::atomic<std::size_t> max_message_size_{std::numeric_limits<std::size_t>::max()};
  MessageInbox inbox_;
};

}  // namespace kestro
