#pragma once
// A WebRTC data channel as the session's tasks see it. The WebRTC stack provides the
// real one; tests use the in-memory pair of memory_data_channel.hpp.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async.hpp"
#include "common/error.hpp"

namespace kestro {

struct ChannelMessage {
  bool binary = false;
  std::string data;  // text (UTF-8) or raw bytes
};

class DataChannel {
 public:
  virtual ~DataChannel() = default;

  virtual const std::string& label() const = 0;
  virtual bool is_open() const = 0;

  // Completes when the channel is open (true) or closed before opening (false).
  virtual awaitable<bool> wait_open() = 0;

  // Complete once the message is handed to the transport; fail when the channel is
  // closed or the message cannot be queued.
  virtual awaitable<Result<void>> send_text(std::string text) = 0;
  virtual awaitable<Result<void>> send_binary(std::vector<std::uint8_t> bytes) = 0;

  // The largest message the other end takes; a longer send fails. Both ends agree on
  // it when the connection is negotiated.
  virtual std::size_t max_message_size() const { return std::numeric_limits<std::size_t>::max(); }

  // Bytes queued in the transport but not yet sent.
  virtual std::size_t buffered_amount() const = 0;
  // Completes when buffered_amount() is at or below threshold, or the channel closed.
  virtual awaitable<void> wait_buffered_at_most(std::size_t threshold) = 0;

  // The next incoming message in order; none once the channel has closed.
  virtual awaitable<std::optional<ChannelMessage>> receive() = 0;

  virtual void close() = 0;
};

// The failure of a send that is longer than the other end takes.
inline std::string message_too_large(std::size_t size, std::size_t limit) {
  return "a message of " + std::to_string(size) + " bytes is longer than the " + std::to_string(limit) +
         " bytes the viewer takes";
}

}  // namespace kestro
