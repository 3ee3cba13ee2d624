#pragma once
// Received data-channel messages on their way to the task that reads them.
//
// MessageInbox keeps every message it took until it is read, also after the channel
// closed: what arrived before the close (the last chunks of an upload, its "end") is
// still handled. InboundGate bounds what all channels of one connection hold: the
// transport's receiving thread waits at the gate while too much is unread, so the
// peer's sending slows down to the pace of the readers (a slow disk slows the channel)
// instead of growing memory without limit.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "common/async.hpp"
#include "session_types/async_event.hpp"
#include "session_types/data_channel.hpp"

namespace kestro {

class InboundGate {
 public:
  // The gate closes above high bytes unread and opens again at low.
  InboundGate(std::size_t high, std::size_t low) : high_(high), low_(low) {}

  void add(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    unread_ += bytes;
  }
  void remove(std::size_t bytes) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      unread_ -= std::min(bytes, unread_);
      wake = unread_ <= low_;
    }
    if (wake) opened_.notify_all();
  }

  // Called on the transport's receiving thread before each packet: waits while more
  // than the high mark is unread, until the low mark is reached or the gate is
  // released for good. Returns whether it waited.
  bool pass() {
    std::unique_lock lock(mutex_);
    if (released_ || unread_ <= high_) return false;
    holding_ = true;
    opened_.wait(lock, [this] { return released_ || unread_ <= low_; });
    holding_ = false;
    last_hold_end_ = std::chrono::steady_clock::now();
    return true;
  }

  // The connection is closing: nothing waits any more.
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    opened_.notify_all();
  }

  // Whether the receiving thread waits now or stopped waiting less than `within` ago:
  // meanwhile the peer's packets (its RTCP too) are held back by us, not lost.
  bool held_within(std::chrono::nanoseconds within) const {
    std::lock_guard lock(mutex_);
    return holding_ || (last_hold_end_ && std::chrono::steady_clock::now() - *last_hold_end_ < within);
  }

  std::size_t unread() const {
    std::lock_guard lock(mutex_);
    return unread_;
  }

 private:
  const std::size_t high_, low_;
  mutable std::mutex mutex_;
  std::condition_variable opened_;
  std::size_t unread_ = 0;
  bool released_ = false;
  bool holding_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_hold_end_;
};

class MessageInbox {
 public:
  explicit MessageInbox(std::shared_ptr<InboundGate> gate = nullptr) : gate_(std::move(gate)) {}
  ~MessageInbox() {
    if (gate_) gate_->remove(bytes_);
  }
  MessageInbox(const MessageInbox&) = delete;
  MessageInbox& operator=(const MessageInbox&) = delete;

  // Any thread. False once the inbox is closed (the message is dropped).
  bool push(ChannelMessage message) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      bytes_ += message.data.size();
      if (gate_) gate_->add(message.data.size());
      messages_.push_back(std::move(message));
    }
    changed_.notify_all();
    return true;
  }

  // No more messages come; those already taken are still read.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }

  // The next message in order; none once the inbox is closed and empty.
  awaitable<std::optional<ChannelMessage>> receive() {
    co_await changed_.wait_until([this] {
      std::lock_guard lock(mutex_);
      return closed_ || !messages_.empty();
    });
    co_return try_receive();
  }

  // Without waiting: the next message, if one is there.
  std::optional<ChannelMessage> try_receive() {
    std::optional<ChannelMessage> message;
    {
      std::lock_guard lock(mutex_);
      if (messages_.empty()) return std::nullopt;
      message = std::move(messages_.front());
      messages_.pop_front();
      bytes_ -= message->data.size();
    }
    if (gate_) gate_->remove(message->data.size());
    return message;
  }

  std::size_t bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

 private:
  std::shared_ptr<InboundGate> gate_;
  mutable std::mutex mutex_;
  std::deque<ChannelMessage> messages_;
  std::size_t bytes_ = 0;
  bool closed_ = false;
  AsyncEvent changed_;
};

}  // namespace kestro
