/*
 * Joins a webrtcbin data channel, which reports through signals, to coroutines that wait for its
 * state and messages. Open, close and error signals go through set_state, messages go into inbox_,
 * and a drained send buffer only wakes changed_, whose waiters then test their condition again.
 * channel_ changes once, from null to an owned pointer, and stays until the destructor, so methods
 * may load it without a lock.
 */
#include "session/gst_data_channel.hpp"

#include <boost/asio/redirect_error.hpp>

namespace kestro {

std::shared_ptr<GstDataChannel> GstDataChannel::wrap(asio::any_io_executor ex, GstWebRTCDataChannel* channel,
                                                     std::shared_ptr<InboundGate> gate) {
  gchar* label = nullptr;
  g_object_get(channel, "label", &label, nullptr);
  auto self = std::make_shared<GstDataChannel>(ex, label ? label : "", std::move(gate));
  g_free(label);
  // Attaching has to wait until make_shared is done: connect_signals takes weak_from_this(), which
  // is still empty inside a constructor.
  self->attach(channel);
  return self;
}

std::shared_ptr<GstDataChannel> GstDataChannel::pending(asio::any_io_executor ex, std::string label,
                                                        std::shared_ptr<InboundGate> gate) {
  return std::make_shared<GstDataChannel>(ex, std::move(label), std::move(gate));
}

GstDataChannel::GstDataChannel(asio::any_io_executor, std::string label, std::shared_ptr<InboundGate> gate)
    : label_(std::move(label)), inbox_(std::move(gate)) {}

GstDataChannel::~GstDataChannel() {
  GstWebRTCDataChannel* channel = channel_.load();
  if (!channel) return;
  // Handlers are found by callback address alone, so a signal added to connect_signals needs its
  // callback in this list too. They go before the reference does, while the channel is sure to
  // exist.
  for (auto fn : {reinterpret_cast<gpointer>(&on_open), reinterpret_cast<gpointer>(&on_close),
                  reinterpret_cast<gpointer>(&on_error), reinterpret_cast<gpointer>(&on_message_string),
                  reinterpret_cast<gpointer>(&on_message_data), reinterpret_cast<gpointer>(&on_buffered_amount_low)}) {
    g_signal_handlers_disconnect_matched(channel, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, fn, nullptr);
  }
  gst_object_unref(channel);
}

void GstDataChannel::attach(GstWebRTCDataChannel* channel) {
  GstWebRTCDataChannel* expected = nullptr;
  auto* ref = GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel));
  // Only the first attach takes effect. The reference is taken before the exchange, so a thread
  // that sees the pointer sees an owned one; a later call gives its reference back and connects
  // nothing.
  if (!channel_.compare_exchange_strong(expected, ref)) {
    gst_object_unref(ref);
    return;
  }
  connect_signals();
  // close() on a pending channel has no transport channel to act on and only sets the state, so
  // its request is carried out here.
  if (state_.load() == State::Closed) gst_webrtc_data_channel_close(ref);
}

void GstDataChannel::connect_signals() {
  GstWebRTCDataChannel* channel = channel_.load();
  std::weak_ptr<GstDataChannel> weak = weak_from_this();
  gst::connect_weak(channel, "on-open", G_CALLBACK(&on_open), weak);
  gst::connect_weak(channel, "on-close", G_CALLBACK(&on_close), weak);
  gst::connect_weak(channel, "on-error", G_CALLBACK(&on_error), weak);
  gst::connect_weak(channel, "on-message-string", G_CALLBACK(&on_message_string), weak);
  gst::connect_weak(channel, "on-message-data", G_CALLBACK(&on_message_data), weak);
  gst::connect_weak(channel, "on-buffered-amount-low", G_CALLBACK(&on_buffered_amount_low), weak);
  // The channel may have opened before the handlers were in place.
  GstWebRTCDataChannelState state{};
  // Read after connecting the handlers: an opening in between is then caught by the signal, by
  // this read or by both, and setting Open twice does no harm.
  g_object_get(channel, "ready-state", &state, nullptr);
  if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) set_state(State::Open);
  if (state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) set_state(State::Closed);
}

void GstDataChannel::set_state(State state) {
  State current = state_.load();
  // Closed is final.
  while (current != State::Closed && !state_.compare_exchange_weak(current, state)) {
  }
  // A local close() followed by the on-close signal comes through here twice, so closing the inbox
  // must be repeatable.
  if (state == State::Closed) inbox_.close();
  changed_.notify_all();
}

void GstDataChannel::on_open(GstWebRTCDataChannel*, gpointer data) {
  if (auto self = gst::lock_weak<GstDataChannel>(data)) self->set_state(State::Open);
}
void GstDataChannel::on_close(GstWebRTCDataChannel*, gpointer data) {
  if (auto self = gst::lock_weak<GstDataChannel>(data)) self->set_state(State::Closed);
}
void GstDataChannel::on_error(GstWebRTCDataChannel*, GError*, gpointer data) {
  // An error is as final as a close: waiters wake and later sends are refused.
  if (auto self = gst::lock_weak<GstDataChannel>(data)) self->set_state(State::Closed);
}
void GstDataChannel::on_message_string(GstWebRTCDataChannel*, const gchar* text, gpointer data) {
  if (auto self = gst::lock_weak<GstDataChannel>(data)) {
    self->inbox_.push(ChannelMessage{false, text ? text : ""});
  }
}
void GstDataChannel::on_message_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  if (auto self = gst::lock_weak<GstDataChannel>(data)) {
    gsize size = 0;
    const char* p = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
    // An empty GBytes may give a null pointer, and size is then 0. The explicit length keeps zero
    // bytes inside binary data.
    self->inbox_.push(ChannelMessage{true, std::string(p ? p : "", size)});
  }
}
void GstDataChannel::on_buffered_amount_low(GstWebRTCDataChannel*, gpointer data) {
  if (auto self = gst::lock_weak<GstDataChannel>(data)) self->changed_.notify_all();
}

awaitable<bool> GstDataChannel::wait_open() {
  // A pending channel waits here through attach as well; closing it before it opens ends the wait
  // with false.
  co_await changed_.wait_until([this] { return state_.load() != State::Connecting; });
  co_return is_open();
}

awaitable<Result<void>> GstDataChannel::send_text(std::string text) {
  // Open is only set once channel_ is stored, so passing this check also means the pointer below
  // isn't null.
  if (!is_open()) co_return fail("data channel closed");
  // The limit counts bytes, not characters, and is inclusive: by default 65536 bytes pass and
  // 65537 are refused.
  if (text.size() > max_message_size()) co_return fail(message_too_large(text.size(), max_message_size()));
  GError* error = nullptr;
  if (!gst_webrtc_data_channel_send_string_full(channel_.load(), text.c_str(), &error)) {
    std::string message = error ? error->message : "data channel send failed";
    if (error) g_error_free(error);
    co_return fail(message);
  }
  co_return Result<void>{};
}

awaitable<Result<void>> GstDataChannel::send_binary(std::vector<std::uint8_t> bytes) {
  if (!is_open()) co_return fail("data channel closed");
  if (bytes.size() > max_message_size()) co_return fail(message_too_large(bytes.size(), max_message_size()));
  // g_bytes_new copies the data. Our reference is dropped right after the send, before the result
  // is looked at, so success and failure both release it.
  GBytes* data = g_bytes_new(bytes.data(), bytes.size());
  GError* error = nullptr;
  gboolean ok = gst_webrtc_data_channel_send_data_full(channel_.load(), data, &error);
  g_bytes_unref(data);
  if (!ok) {
    std::string message = error ? error->message : "data channel send failed";
    if (error) g_error_free(error);
    co_return fail(message);
  }
  co_return Result<void>{};
}

std::size_t GstDataChannel::buffered_amount() const {
  guint64 amount = 0;
  if (auto* channel = channel_.load()) g_object_get(channel, "buffered-amount", &amount, nullptr);
  return static_cast<std::size_t>(amount);
}

awaitable<void> GstDataChannel::wait_buffered_at_most(std::size_t threshold) {
  if (auto* channel = channel_.load()) {
    // Set before the first check of the amount, so a buffer that drains in between is either
    // signalled or seen. Closing also ends the wait, so a return doesn't prove that the data went
    // out.
    g_object_set(channel, "buffered-amount-low-threshold", static_cast<guint64>(threshold), nullptr);
  }
  co_await changed_.wait_until(
      [this, threshold] { return state_.load() == State::Closed || buffered_amount() <= threshold; });
}

awaitable<std::optional<ChannelMessage>> GstDataChannel::receive() { co_return co_await inbox_.receive(); }

void GstDataChannel::close() {
  auto* channel = channel_.load();
  // The state is tested before mark_closed() changes it; in the other order the transport channel
  // would never be closed. Waiters are released at once, without waiting for on-close.
  if (channel && state_.load() != State::Closed) gst_webrtc_data_channel_close(channel);
  mark_closed();
}

void GstDataChannel::mark_closed() { set_state(State::Closed); }

}  // namespace kestro
