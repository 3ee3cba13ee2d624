#pragma once
// Two connected in-memory data channels, for tests of the channel handlers: what one
// end sends, the other receives, in order. Closing either end closes both.

#include <atomic>
#include <boost/asio/redirect_error.hpp>
#include <memory>
#include <utility>

#include "session_types/data_channel.hpp"

namespace kestro {

class MemoryDataChannel final : public DataChannel {
 public:
  struct Shared {
    std::atomic<bool> open{true};
  };

  MemoryDataChannel(asio::any_io_executor ex, std::string label, std::shared_ptr<Shared> shared)
      : label_(std::move(label)), shared_(std::move(shared)), inbox_(ex, kUnbounded) {}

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

  std::size_t buffered_amount() const override { return 0; }
  awaitable<void> wait_buffered_at_most(std::size_t) override { co_return; }

  awaitable<std::optional<ChannelMessage>> receive() override {
    boost::system::error_code ec;
    auto msg = co_await inbox_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    co_return msg;
  }

  void close() override {
    shared_->open = false;
    inbox_.close();
    if (auto p = peer_.lock()) p->inbox_.close();
  }

  // Messages sent so far by the other end and not yet received (for tests).
  bool try_receive(ChannelMessage& out) {
    bool got = false;
    inbox_.try_receive([&](boost::system::error_code ec, ChannelMessage m) {
      if (!ec) {
        out = std::move(m);
        got = true;
      }
    });
    return got;
  }

 private:
  Result<void> deliver(ChannelMessage msg) {
    auto p = peer_.lock();
    if (!p || !is_open()) return fail("data channel closed");
    if (!p->inbox_.try_send(boost::system::error_code{}, std::move(msg))) return fail("data channel closed");
    return {};
  }

  std::string label_;
  std::shared_ptr<Shared> shared_;
  std::weak_ptr<MemoryDataChannel> peer_;
  Channel<ChannelMessage> inbox_;
};

}  // namespace kestro
