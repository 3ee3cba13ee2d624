#pragma once
// DataChannel over webrtcbin's data channels. The channel's signals arrive on
// GStreamer threads; they only store state and wake waiting tasks.

#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <memory>

#include "session/gst_util.hpp"
#include "session_types/async_event.hpp"
#include "session_types/data_channel.hpp"
#include "session_types/message_inbox.hpp"

namespace kestro {

// What a peer takes when it says nothing else (RFC 8841).
inline constexpr std::size_t kDefaultMaxMessageSize = 65536;

class GstDataChannel final : public DataChannel, public std::enable_shared_from_this<GstDataChannel> {
 public:
  // Takes a reference of its own on channel. gate: bounds what the connection's
  // channels hold unread (none: unbounded).
  static std::shared_ptr<GstDataChannel> wrap(asio::any_io_executor ex, GstWebRTCDataChannel* channel,
                                              std::shared_ptr<InboundGate> gate = nullptr);
  // A channel whose transport channel is made later (attach); until then it is connecting.
  static std::shared_ptr<GstDataChannel> pending(asio::any_io_executor ex, std::string label,
                                                 std::shared_ptr<InboundGate> gate = nullptr);
  // Gives a pending channel its transport channel (a reference of its own is taken); a
  // channel closed meanwhile closes it at once.
  void attach(GstWebRTCDataChannel* channel);
  ~GstDataChannel() override;

  const std::string& label() const override { return label_; }
  bool is_open() const override { return state_.load() == State::Open; }
  awaitable<bool> wait_open() override;
  awaitable<Result<void>> send_text(std::string text) override;
  awaitable<Result<void>> send_binary(std::vector<std::uint8_t> bytes) override;
  std::size_t max_message_size() const override { return max_message_size_.load(); }
  // The size both ends agreed on, once the answer is applied.
  void set_max_message_size(std::size_t size) { max_message_size_.store(size); }
  std::size_t buffered_amount() const override;
  awaitable<void> wait_buffered_at_most(std::size_t threshold) override;
  awaitable<std::optional<ChannelMessage>> receive() override;
  void close() override;

  // Bytes received and not read yet.
  std::size_t unread_bytes() const { return inbox_.bytes(); }

  // The peer connection is gone: the channel counts as closed.
  void mark_closed();

  GstDataChannel(asio::any_io_executor ex, std::string label, std::shared_ptr<InboundGate> gate);

 private:
  enum class State { Connecting, Open, Closed };
  void connect_signals();
  static void on_open(GstWebRTCDataChannel*, gpointer data);
  static void on_close(GstWebRTCDataChannel*, gpointer data);
  static void on_error(GstWebRTCDataChannel*, GError*, gpointer data);
  static void on_message_string(GstWebRTCDataChannel*, const gchar* text, gpointer data);
  static void on_message_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data);
  static void on_buffered_amount_low(GstWebRTCDataChannel*, gpointer data);
  void set_state(State state);

  std::atomic<GstWebRTCDataChannel*> channel_{nullptr};  // owned reference once attached
  std::string label_;
  std::atomic<State> state_{State::Connecting};
  std::atomic<std::size_t> max_message_size_{kDefaultMaxMessageSize};
  AsyncEvent changed_;
  MessageInbox inbox_;
};

}  // namespace kestro
