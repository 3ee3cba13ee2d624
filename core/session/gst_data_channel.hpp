#pragma once
// DataChannel over webrtcbin's data channels. The channel's signals arrive on
// GStreamer threads; they only store state and wake waiting tasks.

#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <memory>

#include "session/async_event.hpp"
#include "session/gst_util.hpp"
#include "session_types/data_channel.hpp"

namespace kestro {

// Larger messages are refused: the stack advertises no max-message-size and the
// browser drops what exceeds its default.
inline constexpr std::size_t kMaxDataChannelMessage = 65536;

class GstDataChannel final : public DataChannel, public std::enable_shared_from_this<GstDataChannel> {
 public:
  // Takes a reference of its own on channel.
  static std::shared_ptr<GstDataChannel> wrap(asio::any_io_executor ex, GstWebRTCDataChannel* channel);
  // A channel whose transport channel is made later (attach); until then it is connecting.
  static std::shared_ptr<GstDataChannel> pending(asio::any_io_executor ex, std::string label);
  // Gives a pending channel its transport channel (a reference of its own is taken); a
  // channel closed meanwhile closes it at once.
  void attach(GstWebRTCDataChannel* channel);
  ~GstDataChannel() override;

  const std::string& label() const override { return label_; }
  bool is_open() const override { return state_.load() == State::Open; }
  awaitable<bool> wait_open() override;
  awaitable<Result<void>> send_text(std::string text) override;
  awaitable<Result<void>> send_binary(std::vector<std::uint8_t> bytes) override;
  std::size_t buffered_amount() const override;
  awaitable<void> wait_buffered_at_most(std::size_t threshold) override;
  awaitable<std::optional<ChannelMessage>> receive() override;
  void close() override;

  // The peer connection is gone: the channel counts as closed.
  void mark_closed();

  GstDataChannel(asio::any_io_executor ex, std::string label);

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
  AsyncEvent changed_;
  Channel<ChannelMessage> inbox_;
};

}  // namespace kestro
