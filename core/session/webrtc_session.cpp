#include "session/webrtc_session.hpp"

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <fmt/format.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "channels/channels.hpp"
#include "common/crypto.hpp"
#include "common/log.hpp"
#include "rate/rate.hpp"
#include "session/connection_watch.hpp"
#include "session/gcc_estimator.hpp"
#include "session/gst_data_channel.hpp"
#include "session/gst_util.hpp"
#include "session/ice.hpp"
#include "session/pacer.hpp"
#include "session/path_stats.hpp"
#include "session/pipeline_stop.hpp"
#include "session/rtcp_forwarder.hpp"
#include "signalling/signalling.hpp"

namespace kestro {

namespace {

constexpr int kVideoPayloadType = 102;
// Samples the video source may hold, and how often a full source is looked at again.
constexpr guint64 kQueuedSampleLimit = 2;
constexpr auto kQueueDrainPoll = std::chrono::milliseconds(2);
// The data-channel message size advertised in the offer: what the host takes whole.
// webrtcbin's SCTP hands received messages above 64 KiB over in pieces of 64 KiB, so a
// browser must not send longer ones (it refuses to, given this); its longer texts come
// in parts. What the host sends is bounded by the browser's answer alone (256 KiB).
constexpr std::size_t kAdvertisedMaxMessageSize = 65'536;
// What the local description says instead: webrtcbin bounds its own sends by the
// smaller of the two descriptions, while the viewer's answer alone should bound them.
constexpr std::size_t kLocalMaxMessageSize = 16 << 20;
// What the channels of one connection may hold unread before the transport waits for
// the readers.
constexpr std::size_t kInboundHighMark = 4 << 20;
constexpr std::size_t kInboundLowMark = 1 << 20;
constexpr const char* kTwccExtension = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
// A playout delay of zero to zero asks the browser to show each frame as soon as it is decoded,
// without the render delay it otherwise adds for smoothness.
constexpr const char* kPlayoutDelayExtension = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
constexpr guint8 kPlayoutDelayExtensionId = 4;

bool add_playout_delay(GstBuffer* buffer) {
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(buffer, GST_MAP_READWRITE, &rtp)) return true;
  const guint8 zero_to_zero[3] = {0, 0, 0};  // 12 bits minimum, 12 bits maximum, in 10 ms
  gst_rtp_buffer_add_extension_onebyte_header(&rtp, kPlayoutDelayExtensionId, zero_to_zero, sizeof zero_to_zero);
  gst_rtp_buffer_unmap(&rtp);
  return true;
}

// Set while the pacer sends a frame's packets one by one: they pass both probes untouched.
thread_local bool t_pacer_forwarding = false;

GstPadProbeReturn on_payloaded(GstPad*, GstPadProbeInfo* info, gpointer) {
  if (t_pacer_forwarding) return GST_PAD_PROBE_OK;
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    add_playout_delay(buffer);
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
  } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    gst_buffer_list_foreach(
        list,
        [](GstBuffer** buffer, guint, gpointer) -> gboolean {
          *buffer = gst_buffer_make_writable(*buffer);
          return add_playout_delay(*buffer);
        },
        nullptr);
    GST_PAD_PROBE_INFO_DATA(info) = list;
  }
  return GST_PAD_PROBE_OK;
}

// The pacer on the payloader's output, on the video source's streaming thread: a frame's
// packets beyond the first few leave one by one at the pacing schedule's times.
struct PacerProbe {
  std::shared_ptr<VideoSettings> settings;
  PacingSchedule schedule;
  GstClockTime frame = GST_CLOCK_TIME_NONE;  // the time stamp of the frame being paced
};

GstPadProbeReturn on_pace(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  if (t_pacer_forwarding || !(info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST)) return GST_PAD_PROBE_OK;
  auto* pacer = static_cast<PacerProbe*>(data);
  GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
  const guint packets = gst_buffer_list_length(list);
  if (packets == 0) return GST_PAD_PROBE_OK;
  const std::size_t total = gst_buffer_list_calculate_size(list);
  // The payloader hands a frame over one NAL unit (one slice) at a time.
  const GstClockTime frame = GST_BUFFER_PTS(gst_buffer_list_get(list, 0));
  if (frame != GST_CLOCK_TIME_NONE && frame == pacer->frame) {
    pacer->schedule.add_to_frame(total);
  } else {
    pacer->frame = frame;
    pacer->schedule.start_frame(total, pacer->settings->bitrate_kbps.load(), std::chrono::steady_clock::now());
  }
  GstFlowReturn flow = GST_FLOW_OK;
  t_pacer_forwarding = true;
  for (guint i = 0; i < packets && flow == GST_FLOW_OK; ++i) {
    GstBuffer* packet = gst_buffer_list_get(list, i);
    std::this_thread::sleep_until(pacer->schedule.next(gst_buffer_get_size(packet)));
    flow = gst_pad_push(pad, gst_buffer_ref(packet));
  }
  t_pacer_forwarding = false;
  gst_buffer_list_unref(list);
  GST_PAD_PROBE_INFO_DATA(info) = nullptr;
  GST_PAD_PROBE_INFO_FLOW_RETURN(info) = flow;
  return GST_PAD_PROBE_HANDLED;
}

std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

PeerConnectionState state_from_gst(GstWebRTCPeerConnectionState state) {
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return PeerConnectionState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return PeerConnectionState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return PeerConnectionState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return PeerConnectionState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return PeerConnectionState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return PeerConnectionState::Closed;
  }
  return PeerConnectionState::Unspecified;
}

std::optional<std::uint64_t> structure_uint(const GstStructure* s, const char* field) {
  const GValue* v = gst_structure_get_value(s, field);
  if (!v) return std::nullopt;
  if (G_VALUE_HOLDS_UINT64(v)) return g_value_get_uint64(v);
  if (G_VALUE_HOLDS_UINT(v)) return g_value_get_uint(v);
  if (G_VALUE_HOLDS_INT(v)) return static_cast<std::uint64_t>(std::max(0, g_value_get_int(v)));
  if (G_VALUE_HOLDS_INT64(v)) return static_cast<std::uint64_t>(std::max<gint64>(0, g_value_get_int64(v)));
  if (G_VALUE_HOLDS_UCHAR(v)) return g_value_get_uchar(v);
  return std::nullopt;
}

std::string structure_text(const GstStructure* s, const char* field) {
  const gchar* text = gst_structure_get_string(s, field);
  return text ? text : "";
}

std::string candidate_type_name(const std::string& type) {
  if (type == "host") return "Host";
  if (type == "srflx") return "Srflx";
  if (type == "prflx") return "Prflx";
  if (type == "relay") return "Relay";
  return "Unspecified";
}

// The per-packet reports of one transport-wide feedback, as the RTP session hands them
// upstream.
std::optional<rate::TwccFeedback> twcc_feedback_from_event(GstEvent* event) {
  const GstStructure* s = gst_event_get_structure(event);
  if (!s || !gst_structure_has_name(s, "RTPTWCCPackets")) return std::nullopt;
  const GValue* packets = gst_structure_get_value(s, "packets");
  // The RTP session still hands these over as a GValueArray.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (!packets || !G_VALUE_HOLDS(packets, g_value_array_get_type())) return std::nullopt;
  auto* array = static_cast<GValueArray*>(g_value_get_boxed(packets));
  rate::TwccFeedback feedback;
  feedback.received_at = std::chrono::steady_clock::now();
  for (guint i = 0; array && i < array->n_values; ++i) {
    const GValue* item = g_value_array_get_nth(array, i);
    if (!GST_VALUE_HOLDS_STRUCTURE(item)) continue;
    const GstStructure* p = gst_value_get_structure(item);
    rate::TwccPacketReport report;
    report.seqnum = static_cast<std::uint16_t>(structure_uint(p, "seqnum").value_or(0));
    auto local = structure_uint(p, "local-ts");
    if (!local || *local == GST_CLOCK_TIME_NONE) continue;  // not one of ours
    report.send_time_ns = static_cast<std::int64_t>(*local);
    gboolean lost = FALSE;
    gst_structure_get_boolean(p, "lost", &lost);
    auto remote = structure_uint(p, "remote-ts");
    if (!lost && remote && *remote != GST_CLOCK_TIME_NONE) report.arrival_time_ns = static_cast<std::int64_t>(*remote);
    report.size_bytes = static_cast<std::uint32_t>(structure_uint(p, "size").value_or(0));
    feedback.packets.push_back(report);
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  return feedback;
}

std::string default_perms_message(const CaptureTarget& target) {
  return channels::to_text(
      channels::control_to_viewer::Perms{!target.input_blocked.load(), target.files.load(), target.clipboard.load()});
}

// ---------------------------------------------------------------------------------
// The GStreamer side of one session. Signal and probe handlers hold it weakly and do
// nothing but store state, post work or try_send.

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  Peer(SessionContext ctx, SessionModules modules, SessionTuning tuning)
      : ctx_(std::move(ctx)),
        modules_(std::move(modules)),
        tuning_(tuning),
        estimator_strand_(asio::make_strand(ctx_.executor)),
        forwarder_(0),
        inbound_gate_(std::make_shared<InboundGate>(kInboundHighMark, kInboundLowMark)) {}

  ~Peer() {
    // Tearing a pipeline down joins its threads: never on a GStreamer thread, the
    // executor or the blocking pool, and a stop that hangs is never asked for twice.
    if (pipeline_) release_pipeline(pipeline_, pipeline_stop_started_.load());
  }

  SessionContext& ctx() { return ctx_; }
  const std::string& transceiver_name() const { return transceiver_name_; }
  const std::shared_ptr<InboundGate>& inbound_gate() const { return inbound_gate_; }

  Result<void> build(const std::vector<IceServer>& ice_servers, RtcpForwarder forwarder,
                     std::shared_ptr<SessionEventHandler> handler, std::shared_ptr<ConnectedNotifier> connected);
  Result<std::shared_ptr<GstDataChannel>> create_data_channel(const char* label);
  awaitable<Result<GstWebRTCSessionDescription*>> create_offer();
  awaitable<Result<void>> set_local_description(GstWebRTCSessionDescription* offer);
  awaitable<Result<void>> set_remote_answer(const std::string& sdp);
  Result<void> add_remote_candidate(const RemoteCandidate& candidate);
  awaitable<PathReport> path_report();
  std::optional<int> negotiated_payload_type();
  Result<void> push_sample(EncodedSample sample);
  bool offer_sample(EncodedSample& sample, EncodedFrameChannel& frames);

  awaitable<void> close();
  awaitable<void> stop_pipeline(GstElement* pipeline);
  awaitable<void> video_stream_task();
  awaitable<void> rtcp_watch_task();
  awaitable<void> estimator_tick_task();
  awaitable<void> open_after(std::shared_ptr<GstDataChannel> first, std::shared_ptr<GstDataChannel> second);

  std::shared_ptr<ConnectedNotifier> connected() const { return connected_; }
  std::shared_ptr<SessionEventHandler> handler() const { return handler_; }

 private:
  static void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer data);
  static void on_connection_state(GObject*, GParamSpec*, gpointer data);
  static void on_deep_element_added(GstBin*, GstBin*, GstElement* element, gpointer data);
  static GstPadProbeReturn on_upstream_event(GstPad*, GstPadProbeInfo* info, gpointer data);
  static GstPadProbeReturn on_outgoing_datagram(GstPad*, GstPadProbeInfo* info, gpointer data);
  static GstPadProbeReturn on_incoming_datagram(GstPad*, GstPadProbeInfo* info, gpointer data);
  static GstBusSyncReply on_bus_message(GstBus*, GstMessage* message, gpointer data);
  void handle_feedback(rate::TwccFeedback feedback);
  void apply_message_size_limit();

  SessionContext ctx_;
  SessionModules modules_;
  SessionTuning tuning_;
  GstElement* pipeline_ = nullptr;  // owned
  std::atomic<bool> pipeline_stop_started_{false};
  GstElement* webrtc_ = nullptr;  // owned by the pipeline
  GstElement* appsrc_ = nullptr;  // owned by the pipeline
  std::string transceiver_name_;
  std::shared_ptr<SessionEventHandler> handler_;
  std::shared_ptr<ConnectedNotifier> connected_;

  // Congestion control: feedback and ticks are serialised on the strand.
  asio::strand<asio::any_io_executor> estimator_strand_;
  std::unique_ptr<rate::Estimator> estimator_;

  // Outgoing packet drop test mode; touched only by the transport's streaming thread.
  RtcpForwarder forwarder_;

  std::shared_ptr<InboundGate> inbound_gate_;
  std::atomic<std::int64_t> last_rtcp_ns_{0};
  // Samples reach the source from two threads: the capture's encoder pushes them itself while
  // nothing waits in the frame channel, and this task pushes those that had to wait there.
  std::mutex push_mutex_;
  std::optional<GstClockTime> last_pts_;  // under push_mutex_
  std::size_t queued_ = 0;                // sent through the channel, not yet pushed
  std::optional<Error> offered_error_;    // a failed push of the encoder's own
  std::atomic<bool> closed_{false};
  // Set once the capture thread has let go of what it was started with (true: no thread).
  // Its frame channel belongs to our executor, so close() waits for this: a release after
  // the executor is gone would reach a destroyed channel service.
  std::shared_ptr<std::atomic<bool>> capture_released_ = std::make_shared<std::atomic<bool>>(true);
};

Result<void> Peer::build(const std::vector<IceServer>& ice_servers, RtcpForwarder forwarder,
                         std::shared_ptr<SessionEventHandler> handler, std::shared_ptr<ConnectedNotifier> connected) {
  handler_ = std::move(handler);
  connected_ = std::move(connected);
  forwarder_ = forwarder;
  const auto& settings = *ctx_.video_settings;
  // Initial rate bitrate_kbps, floor 300 kbit/s, ceiling max(configured, 20000) kbit/s.
  estimator_ = std::make_unique<rate::Estimator>(
      std::make_unique<GccEstimator>(
          static_cast<double>(settings.bitrate_kbps.load()) * 1000.0, 300'000.0,
          static_cast<double>(std::max<std::uint32_t>(settings.configured_max_kbps.load(), 20'000)) * 1000.0),
      ctx_.video_settings);

  pipeline_ = gst_pipeline_new(nullptr);
  gst_object_ref_sink(pipeline_);
  webrtc_ = gst_element_factory_make("webrtcbin", "webrtc");
  appsrc_ = gst_element_factory_make("appsrc", "video");
  GstElement* pay = gst_element_factory_make("rtph264pay", "pay");
  if (!webrtc_ || !appsrc_ || !pay) return fail("cannot create the WebRTC pipeline");
  gst_bin_add_many(GST_BIN(pipeline_), appsrc_, pay, webrtc_, nullptr);

  std::weak_ptr<Peer> weak = weak_from_this();
  gst::connect_weak(pipeline_, "deep-element-added", G_CALLBACK(&on_deep_element_added), weak);
  gst_bus_set_sync_handler(gst::ObjectPtr<GstBus>(gst_element_get_bus(pipeline_)).get(), &on_bus_message, pipeline_,
                           nullptr);

  g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  auto servers = ice_agent_servers(ice_servers);
  if (servers.stun) g_object_set(webrtc_, "stun-server", servers.stun->c_str(), nullptr);
  for (const auto& turn : servers.turn) {
    gboolean added = FALSE;
    g_signal_emit_by_name(webrtc_, "add-turn-server", turn.c_str(), &added);
    // Logged without its credentials.
    if (!added) {
      agent_log("ICE server {}://{} not used: the ICE agent refused it", turn.substr(0, turn.find(':')),
                turn.substr(turn.rfind('@') + 1));
    }
  }
  for (const auto& unused : servers.unused) agent_log("ICE server {} not used: {}", unused.url, unused.reason);
  if (auto ice = gst::object_property(webrtc_, "ice-agent")) {
    // Only UDP; UPnP discovery delays gathering and finds nothing useful here.
    const auto has = [&](const char* name) {
      return g_object_class_find_property(G_OBJECT_GET_CLASS(ice.get()), name);
    };
    if (has("ice-tcp")) g_object_set(ice.get(), "ice-tcp", FALSE, nullptr);
    if (has("agent")) {
      if (auto agent = gst::object_property(ice.get(), "agent")) g_object_set(agent.get(), "upnp", FALSE, nullptr);
    }
  }
  gst::connect_weak(webrtc_, "on-ice-candidate", G_CALLBACK(&on_ice_candidate), weak);
  gst::connect_weak(webrtc_, "notify::connection-state", G_CALLBACK(&on_connection_state), weak);

  // The encoder's access units, Annex B. The level must match what the codec offers or
  // the payloader refuses the caps; the browser decodes higher-level streams anyway.
  GstCaps* src_caps = gst_caps_from_string(
      "video/x-h264,stream-format=byte-stream,alignment=au,profile=constrained-baseline,level=(string)3.1");
  // The video task keeps the queue short itself (see video_stream_task), so pushing never blocks.
  g_object_set(appsrc_, "caps", src_caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, "block",
               FALSE, "emit-signals", FALSE, nullptr);
  gst_caps_unref(src_caps);
  const std::uint32_t ssrc = ctx_.ssrc;
  // 1200-byte payloads leave room for SRTP, header extensions and TURN framing on
  // paths with an MTU below 1500.
  g_object_set(pay, "pt", kVideoPayloadType, "config-interval", -1, "ssrc", ssrc, "mtu", 1200u, nullptr);
  if (!gst_element_link(appsrc_, pay)) return fail("cannot link the video source");

  gst::ObjectPtr<GstPad> sink(gst_element_request_pad_simple(webrtc_, "sink_%u"));
  if (!sink) return fail("cannot add the video track");
  auto transceiver = gst::object_property<GstWebRTCRTPTransceiver>(sink.get(), "transceiver");
  if (!transceiver) return fail("cannot add the video track");
  GstCaps* codec = gst_caps_from_string(video_codec_caps(ssrc).c_str());
  g_object_set(transceiver.get(), "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, "codec-preferences",
               codec, "do-nack", TRUE, nullptr);
  gst_caps_unref(codec);
  gchar* name = gst_object_get_name(GST_OBJECT(transceiver.get()));
  transceiver_name_ = name ? name : "";
  g_free(name);
  transceiver.reset();
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink.get()), "msid")) {
    g_object_set(sink.get(), "msid", "kestro", nullptr);
  }
  gst::ObjectPtr<GstPad> pay_src(gst_element_get_static_pad(pay, "src"));
  gst_pad_add_probe(pay_src.get(),
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    &on_payloaded, nullptr, nullptr);
  gst_pad_add_probe(pay_src.get(), GST_PAD_PROBE_TYPE_BUFFER_LIST, &on_pace, new PacerProbe{ctx_.video_settings, {}},
                    [](gpointer d) { delete static_cast<PacerProbe*>(d); });
  const GstPadLinkReturn linked = gst_pad_link(pay_src.get(), sink.get());
  pay_src.reset();
  sink.reset();
  if (linked != GST_PAD_LINK_OK) return fail("cannot add the video track");

  // Keyframe requests (PLI/FIR become upstream force-key-unit events) and transport-wide
  // feedback both travel upstream to the source pad.
  gst_pad_add_probe(gst::ObjectPtr<GstPad>(gst_element_get_static_pad(appsrc_, "src")).get(),
                    GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, &on_upstream_event, new gst::WeakRef<Peer>{weak},
                    [](gpointer d) { delete static_cast<gst::WeakRef<Peer>*>(d); });

  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return fail("cannot start the WebRTC pipeline");
  }
  return {};
}

Result<std::shared_ptr<GstDataChannel>> Peer::create_data_channel(const char* label) {
  GstWebRTCDataChannel* created = nullptr;
  g_signal_emit_by_name(webrtc_, "create-data-channel", label, nullptr, &created);
  gst::ObjectPtr<GstWebRTCDataChannel> channel(created);
  if (!channel) return fail(fmt::format("cannot create the data channel \"{}\"", label));
  return GstDataChannel::wrap(ctx_.executor, channel.get(), inbound_gate_);
}

awaitable<Result<GstWebRTCSessionDescription*>> Peer::create_offer() {
  GstElement* webrtc = webrtc_;
  auto reply = co_await gst::await_promise(
      [webrtc](GstPromise* promise) { g_signal_emit_by_name(webrtc, "create-offer", nullptr, promise); });
  if (!reply) co_return fail(std::move(reply.error()).context("creating the offer"));
  GstWebRTCSessionDescription* offer = nullptr;
  if (!*reply || !gst_structure_get(reply->get(), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr) ||
      !offer) {
    co_return fail("no offer was created");
  }
  advertise_max_message_size(offer->sdp, kLocalMaxMessageSize);
  co_return offer;
}

awaitable<Result<void>> Peer::set_local_description(GstWebRTCSessionDescription* offer) {
  GstElement* webrtc = webrtc_;
  auto reply = co_await gst::await_promise(
      [webrtc, offer](GstPromise* promise) { g_signal_emit_by_name(webrtc, "set-local-description", offer, promise); });
  if (!reply) co_return fail(std::move(reply.error()).context("applying the offer"));
  co_return Result<void>{};
}

awaitable<Result<void>> Peer::set_remote_answer(const std::string& sdp) {
  GstSDPMessage* message = nullptr;
  if (gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK || !message) {
    co_return fail("the answer is not valid SDP");
  }
  if (gst_sdp_message_medias_len(message) == 0) {
    gst_sdp_message_free(message);
    co_return fail("the answer has no media section");
  }
  GstWebRTCSessionDescription* answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message);
  GstElement* webrtc = webrtc_;
  auto reply = co_await gst::await_promise([webrtc, answer](GstPromise* promise) {
    g_signal_emit_by_name(webrtc, "set-remote-description", answer, promise);
  });
  gst_webrtc_session_description_free(answer);
  if (!reply) co_return fail(std::move(reply.error()).context("applying the answer"));
  apply_message_size_limit();
  co_return Result<void>{};
}

void Peer::apply_message_size_limit() {
  // The transport now holds the size both ends take: the smaller of the two
  // advertised, the protocol's default for an end that advertised none.
  auto sctp = gst::object_property(webrtc_, "sctp-transport");
  if (!sctp) return;
  guint64 size = 0;
  g_object_get(sctp.get(), "max-message-size", &size, nullptr);
  sctp.reset();
  if (size == 0) return;
  for (const auto& channel : {ctx_.control, ctx_.files}) {
    if (auto* gst_channel = dynamic_cast<GstDataChannel*>(channel.get())) {
      gst_channel->set_max_message_size(static_cast<std::size_t>(size));
    }
  }
}

Result<void> Peer::add_remote_candidate(const RemoteCandidate& candidate) {
  // Everything is bundled on the first section.
  g_signal_emit_by_name(webrtc_, "add-ice-candidate", candidate.mline_index, candidate.candidate.c_str());
  return {};
}

std::optional<int> Peer::negotiated_payload_type() {
  GstWebRTCSessionDescription* remote = nullptr;
  g_object_get(webrtc_, "current-remote-description", &remote, nullptr);
  if (!remote) return std::nullopt;
  std::optional<int> pt;
  for (guint i = 0; i < gst_sdp_message_medias_len(remote->sdp) && !pt; ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(remote->sdp, i);
    if (std::strcmp(gst_sdp_media_get_media(media), "video") != 0 || gst_sdp_media_get_port(media) == 0) continue;
    if (gst_sdp_media_formats_len(media) > 0) pt = std::atoi(gst_sdp_media_get_format(media, 0));
  }
  gst_webrtc_session_description_free(remote);
  return pt;
}

// On the capture's encode thread: the sample goes into the source at once when nothing waits
// before it (no hop through the runtime's threads on the way), else into the frame channel
// behind the ones waiting there. Never waits; false when the sample was dropped.
bool Peer::offer_sample(EncodedSample& sample, EncodedFrameChannel& frames) {
  {
    std::lock_guard lock(push_mutex_);
    if (ctx_.stop_flag->load() || closed_ || !frames.is_open()) return false;
    if (queued_ == 0 && gst_app_src_get_current_level_buffers(GST_APP_SRC(appsrc_)) < kQueuedSampleLimit) {
      if (auto written = push_sample(std::move(sample)); !written) {
        // As a failed write of the video task's own: the stream ends with it.
        if (!ctx_.stop_flag->load() && !closed_ && !offered_error_) offered_error_ = std::move(written.error());
        frames.close();
        return false;
      }
      return true;
    }
    ++queued_;
  }
  if (frames.try_send(boost::system::error_code{}, std::move(sample))) return true;
  std::lock_guard lock(push_mutex_);
  --queued_;
  return false;
}

// Under push_mutex_.
Result<void> Peer::push_sample(EncodedSample sample) {
  if (sample.data.empty()) return {};
  // Each sample is stamped with the running time at which it was captured: a gap before it
  // shows as a gap, so the viewer's playout delay doesn't grow by it. The stamp lies in the
  // past by the encoding time, never ahead of the clock, or a sink in the pipeline that
  // synchronises would hold the sample back until its time came.
  GstClockTime running = 0;
  if (gst::ObjectPtr<GstClock> clock{gst_element_get_clock(pipeline_)}) {
    running = gst_clock_get_time(clock.get()) - gst_element_get_base_time(pipeline_);
  }
  const auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::max(std::chrono::steady_clock::now() - sample.captured_at, std::chrono::steady_clock::duration{}));
  GstClockTime pts =
      running > static_cast<GstClockTime>(age.count()) ? running - static_cast<GstClockTime>(age.count()) : 0;
  if (last_pts_ && pts <= *last_pts_) pts = *last_pts_ + 1;
  last_pts_ = pts;
  GstBuffer* buffer = nullptr;
  if (sample.pool) {
    // The bytes go back to the capture's pool once the payloader is done with them.
    SamplePool::Lent* lent = sample.pool->lend(std::move(sample.data));
    buffer = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, lent->bytes.data(), lent->bytes.size(), 0,
                                         lent->bytes.size(), lent,
                                         [](gpointer d) { SamplePool::give_back(static_cast<SamplePool::Lent*>(d)); });
  } else {
    auto* bytes = new std::vector<std::uint8_t>(std::move(sample.data));
    buffer = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, bytes->data(), bytes->size(), 0, bytes->size(),
                                         bytes, [](gpointer d) { delete static_cast<std::vector<std::uint8_t>*>(d); });
  }
  GST_BUFFER_PTS(buffer) = pts;
  GST_BUFFER_DTS(buffer) = pts;
  GST_BUFFER_DURATION(buffer) = static_cast<GstClockTime>(std::max<std::int64_t>(0, sample.duration.count()));
  GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buffer);
  if (flow != GST_FLOW_OK) return fail(fmt::format("writing the video sample: {}", gst_flow_get_name(flow)));
  return {};
}

awaitable<PathReport> Peer::path_report() {
  GstElement* webrtc = webrtc_;
  auto reply = co_await gst::await_promise(
      [webrtc](GstPromise* promise) { g_signal_emit_by_name(webrtc, "get-stats", nullptr, promise); });
  PathReport report;
  if (!reply || !*reply) co_return report;
  // In this stack the pair carries neither a nominated flag nor figures: the transport
  // has one pair in use, the round-trip time comes from the viewer's receiver reports
  // and the bytes from the outbound RTP streams (video and retransmissions).
  struct Walk {
    PathReport* report;
    std::optional<CandidatePair> pair;
    double rtt = 0;
    std::uint64_t bytes = 0;
  } walk{&report};
  gst_structure_foreach(
      reply->get(),
      [](GQuark, const GValue* value, gpointer data) -> gboolean {
        auto* w = static_cast<Walk*>(data);
        if (!GST_VALUE_HOLDS_STRUCTURE(value)) return TRUE;
        const GstStructure* s = gst_value_get_structure(value);
        GstWebRTCStatsType type{};
        if (!gst_structure_get(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)) return TRUE;
        switch (type) {
          case GST_WEBRTC_STATS_CANDIDATE_PAIR:
            w->pair = CandidatePair{structure_text(s, "local-candidate-id"), structure_text(s, "remote-candidate-id")};
            break;
          case GST_WEBRTC_STATS_LOCAL_CANDIDATE:
          case GST_WEBRTC_STATS_REMOTE_CANDIDATE: {
            CandidateEntry entry;
            entry.id = structure_text(s, "id");
            entry.type_name = candidate_type_name(structure_text(s, "candidate-type"));
            std::string address = structure_text(s, "address");
            if (!address.empty()) entry.address = address;
            entry.port = static_cast<std::uint16_t>(structure_uint(s, "port").value_or(0));
            entry.protocol = structure_text(s, "protocol");
            w->report->candidates.push_back(std::move(entry));
            break;
          }
          case GST_WEBRTC_STATS_OUTBOUND_RTP:
            w->bytes += structure_uint(s, "bytes-sent").value_or(0);
            break;
          case GST_WEBRTC_STATS_REMOTE_INBOUND_RTP: {
            double rtt = 0;
            if (gst_structure_get_double(s, "round-trip-time", &rtt)) w->rtt = rtt;
            break;
          }
          default:
            break;
        }
        return TRUE;
      },
      &walk);
  if (walk.pair) {
    walk.pair->rtt_seconds = walk.rtt;
    walk.pair->bytes_sent = walk.bytes;
    report.nominated_pairs.push_back(*walk.pair);
  }
  co_return report;
}

void Peer::on_ice_candidate(GstElement*, guint, gchar* candidate, gpointer data) {
  auto self = gst::lock_weak<Peer>(data);
  if (!self || !candidate) return;
  if (auto message = ice_candidate_message(self->ctx_.sid, candidate)) self->ctx_.signal.send(*message);
}

void Peer::on_connection_state(GObject* object, GParamSpec*, gpointer data) {
  auto self = gst::lock_weak<Peer>(data);
  if (!self) return;
  GstWebRTCPeerConnectionState state{};
  g_object_get(object, "connection-state", &state, nullptr);
  self->handler_->on_connection_state_change(state_from_gst(state));
}

void Peer::on_deep_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
  auto self = gst::lock_weak<Peer>(data);
  if (!self) return;
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory) return;
  const gchar* name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
  std::weak_ptr<Peer> weak = self;
  auto destroy = [](gpointer d) { delete static_cast<gst::WeakRef<Peer>*>(d); };
  if (std::strcmp(name, "nicesink") == 0) {
    // Packets leave as soon as they are made: a sink that waits for each buffer's
    // running time (plus the receive side's jitter-buffer latency) would hold the video.
    g_object_set(element, "sync", FALSE, "async", FALSE, nullptr);
  }
  if (std::strcmp(name, "nicesink") == 0 && self->forwarder_.drop_every() > 0) {
    gst::ObjectPtr<GstPad> pad(gst_element_get_static_pad(element, "sink"));
    gst_pad_add_probe(pad.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      &on_outgoing_datagram, new gst::WeakRef<Peer>{weak}, destroy);
  } else if (std::strcmp(name, "sctpdec") == 0) {
    // Every received SCTP packet passes the gate: while the channels hold too much
    // unread, the association stops taking data and the viewer's sending waits.
    gst::ObjectPtr<GstPad> pad(gst_element_get_static_pad(element, "sink"));
    gst_pad_add_probe(
        pad.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo*, gpointer d) -> GstPadProbeReturn {
          (*static_cast<std::shared_ptr<InboundGate>*>(d))->pass();
          return GST_PAD_PROBE_OK;
        },
        new std::shared_ptr<InboundGate>(self->inbound_gate_),
        [](gpointer d) { delete static_cast<std::shared_ptr<InboundGate>*>(d); });
  } else if (std::strcmp(name, "nicesrc") == 0) {
    gst::ObjectPtr<GstPad> pad(gst_element_get_static_pad(element, "src"));
    gst_pad_add_probe(pad.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      &on_incoming_datagram, new gst::WeakRef<Peer>{weak}, destroy);
  }
}

GstPadProbeReturn Peer::on_upstream_event(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (!event) return GST_PAD_PROBE_OK;
  auto self = gst::lock_weak<Peer>(data);
  if (!self) return GST_PAD_PROBE_OK;
  if (gst_video_event_is_force_key_unit(event)) {
    rate::request_keyframe(*self->ctx_.video_settings);
  } else if (GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_UPSTREAM) {
    if (auto feedback = twcc_feedback_from_event(event)) self->handle_feedback(std::move(*feedback));
  }
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn Peer::on_outgoing_datagram(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto self = gst::lock_weak<Peer>(data);
  if (!self) return GST_PAD_PROBE_OK;
  auto is_rtp = [](GstBuffer* buffer) {
    std::uint8_t head[12];
    gsize n = gst_buffer_extract(buffer, 0, head, sizeof head);
    return is_rtp_datagram(std::span<const std::uint8_t>(head, n));
  };
  return gst::drop_buffers_where(
      info, [&](GstBuffer* buffer) { return is_rtp(buffer) && self->forwarder_.drop_outgoing_rtp(); });
}

GstPadProbeReturn Peer::on_incoming_datagram(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto self = gst::lock_weak<Peer>(data);
  if (!self) return GST_PAD_PROBE_OK;
  auto seen_rtcp = [](GstBuffer* buffer) {
    std::uint8_t head[8];
    gsize n = gst_buffer_extract(buffer, 0, head, sizeof head);
    return is_rtcp_datagram(std::span<const std::uint8_t>(head, n));
  };
  bool rtcp = false;
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
    rtcp = seen_rtcp(GST_PAD_PROBE_INFO_BUFFER(info));
  } else if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info)) {
    for (guint i = 0; i < gst_buffer_list_length(list) && !rtcp; ++i) rtcp = seen_rtcp(gst_buffer_list_get(list, i));
  }
  if (rtcp) self->last_rtcp_ns_.store(steady_now_ns());
  return GST_PAD_PROBE_OK;
}

GstBusSyncReply Peer::on_bus_message(GstBus*, GstMessage* message, gpointer pipeline) {
  // Elements join while the pipeline plays (the transport, the decoders of the receive
  // side): the latency is distributed again, off the posting thread.
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_LATENCY) {
    auto* bin = GST_BIN(gst_object_ref(pipeline));
    asio::post(blocking_pool(), [bin] {
      gst_bin_recalculate_latency(bin);
      gst_object_unref(bin);
    });
  }
  // Errors of single elements are not fatal: after the viewer closes, the SCTP element
  // reports an error while the connection state tells the real story.
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    agent_log("webrtc: {}", error ? error->message : "unknown error");
    if (error) g_error_free(error);
  }
  // A sync handler that drops a message owns it. Every message holds its source, so a
  // message left alive here would keep webrtcbin, its ICE thread and sockets alive.
  gst_message_unref(message);
  return GST_BUS_DROP;
}

void Peer::handle_feedback(rate::TwccFeedback feedback) {
  asio::post(estimator_strand_, [weak = weak_from_this(), feedback = std::move(feedback)] {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    self->estimator_->on_feedback(feedback);
  });
}

awaitable<void> Peer::estimator_tick_task() {
  while (!ctx_.stop_flag->load()) {
    asio::steady_timer timer(ctx_.executor, tuning_.estimator_tick);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    asio::post(estimator_strand_, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self || self->closed_) return;
      self->estimator_->update();
    });
  }
}

awaitable<void> Peer::rtcp_watch_task() {
  // Runs once connected. The ICE layer keeps reporting "connected" long after a viewer
  // died, while its RTCP stops at once: silence counts as "disconnected", and RTCP
  // coming back counts as "connected" again.
  bool silent = false;
  const auto period = std::min<std::chrono::nanoseconds>(tuning_.rtcp_silence / 4, std::chrono::milliseconds(500));
  while (!ctx_.stop_flag->load()) {
    asio::steady_timer timer(ctx_.executor, period);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ctx_.stop_flag->load()) break;
    std::int64_t last = last_rtcp_ns_.load();
    if (last == 0) continue;  // armed by the viewer's first RTCP
    // While the inbound gate holds the transport back, the viewer's RTCP waits with
    // everything else it sent: that is not silence.
    bool quiet =
        steady_now_ns() - last > tuning_.rtcp_silence.count() && !inbound_gate_->held_within(tuning_.rtcp_silence);
    auto state = handler_->state();
    if (quiet && !silent && state == PeerConnectionState::Connected) {
      silent = true;
      agent_log("no RTCP from the viewer for {} ms",
                std::chrono::duration_cast<std::chrono::milliseconds>(tuning_.rtcp_silence).count());
      handler_->on_connection_state_change(PeerConnectionState::Disconnected);
    } else if (!quiet && silent) {
      silent = false;
      if (state == PeerConnectionState::Disconnected) {
        handler_->on_connection_state_change(PeerConnectionState::Connected);
      }
    }
  }
}

awaitable<void> Peer::video_stream_task() {
  // Also ends when the session stops before it ever connected.
  if (!co_await connected_->wait() || ctx_.stop_flag->load()) co_return;
  auto self = shared_from_this();
  std::weak_ptr<Peer> weak = self;
  asio::co_spawn(ctx_.executor,
                 path_stats_task(
                     [weak]() -> awaitable<PathReport> {
                       auto peer = weak.lock();
                       if (!peer) co_return PathReport{};
                       co_return co_await peer->path_report();
                     },
                     ctx_.stop_flag, ctx_.session_events, ctx_.sid, tuning_.stats_period),
                 asio::detached);
  asio::co_spawn(ctx_.executor, [self] { return self->rtcp_watch_task(); }, asio::detached);

  Result<void> outcome;
  auto pt = negotiated_payload_type();
  if (!pt) {
    outcome = fail("no negotiated video codec");
  } else {
    auto frames = std::make_shared<EncodedFrameChannel>(ctx_.executor, kEncodedFrameChannelCapacity);
    bool started = false;
    if (modules_.capture_thread_main) {
      try {
        capture_released_->store(false);
        std::thread(
            [main = modules_.capture_thread_main, released = capture_released_](CaptureThreadArgs args) {
              main(std::move(args));
              released->store(true);
            },
            CaptureThreadArgs{ctx_.video, ctx_.stop_flag, ctx_.video_settings, ctx_.capture_target, frames,
                              [weak, frames = std::weak_ptr<EncodedFrameChannel>(frames)](EncodedSample& sample) {
                                // close() waits for the capture thread, so the peer outlives it.
                                auto peer = weak.lock();
                                auto channel = frames.lock();
                                return peer && channel && peer->offer_sample(sample, *channel);
                              }})
            .detach();
        started = true;
      } catch (const std::system_error& e) {
        capture_released_->store(true);
        agent_log("video stream stopped: failed to spawn thread: {}", e.what());
        co_return;
      }
    }
    while (started) {
      boost::system::error_code ec;
      EncodedSample sample = co_await frames->async_receive(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;  // the capture thread ended and everything was taken
      if (ctx_.stop_flag->load()) break;
      // The source holds at most a couple of samples: while the network side is behind,
      // this task stops taking samples, the capture channel fills and the capture thread
      // drops frames and asks for a keyframe, instead of latency piling up here.
      while (gst_app_src_get_current_level_buffers(GST_APP_SRC(appsrc_)) >= kQueuedSampleLimit &&
             !ctx_.stop_flag->load() && !closed_) {
        asio::steady_timer drain(ctx_.executor, kQueueDrainPoll);
        co_await drain.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      std::lock_guard lock(push_mutex_);
      if (queued_ > 0) --queued_;
      if (auto written = push_sample(std::move(sample)); !written) {
        outcome = std::move(written);
        break;
      }
    }
    frames->close();
    std::lock_guard lock(push_mutex_);
    if (outcome && offered_error_) outcome = fail(std::move(*offered_error_));
  }
  if (!outcome) agent_log("video stream stopped: {}", outcome.error().to_string());
  if (!ctx_.stop_flag->load()) {
    // The capture (or the track) ended for good while the session was still on: the
    // session ends, so the viewer is told instead of keeping a frozen picture.
    agent_log("video stream ended; closing the session");
    ctx_.session_events.send(SessionEvent{ctx_.sid, session_event::Closed{ctx_.sid}});
  }
}

awaitable<void> Peer::open_after(std::shared_ptr<GstDataChannel> first, std::shared_ptr<GstDataChannel> second) {
  if (!co_await first->wait_open() || closed_) {
    second->mark_closed();
    co_return;
  }
  // "open" is reported as soon as the first channel's open request is queued on its own
  // streaming thread; give it time to leave before the second one is made.
  asio::steady_timer settle(ctx_.executor, std::chrono::milliseconds(100));
  boost::system::error_code ec;
  co_await settle.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (closed_) {
    second->mark_closed();
    co_return;
  }
  GstWebRTCDataChannel* created = nullptr;
  g_signal_emit_by_name(webrtc_, "create-data-channel", second->label().c_str(), nullptr, &created);
  gst::ObjectPtr<GstWebRTCDataChannel> channel(created);
  if (!channel) {
    agent_log("cannot create the data channel \"{}\"", second->label());
    second->mark_closed();
    co_return;
  }
  second->attach(channel.get());
}

awaitable<void> Peer::stop_pipeline(GstElement* pipeline) {
  // webrtcbin can block for good in its change to NULL when the association is torn down
  // under it; the session must end anyway, so the change is waited for a bounded time.
  pipeline_stop_started_.store(true);
  if (!co_await stop_pipeline_within(pipeline, tuning_.stop_timeout)) {
    agent_log("the peer connection did not stop within {} ms; it is left to stop on its own",
              std::chrono::duration_cast<std::chrono::milliseconds>(tuning_.stop_timeout).count());
  }
}

awaitable<void> Peer::close() {
  if (closed_.exchange(true)) co_return;
  ctx_.stop_flag->store(true);
  connected_->cancel();
  inbound_gate_->release();  // a transport thread waiting there would hold up the stop
  if (GstElement* pipeline = pipeline_) co_await stop_pipeline(pipeline);
  if (auto* control = dynamic_cast<GstDataChannel*>(ctx_.control.get())) control->mark_closed();
  if (auto* files = dynamic_cast<GstDataChannel*>(ctx_.files.get())) files->mark_closed();
  if (ctx_.file_requests) ctx_.file_requests->close();
  // The capture thread ends within a frame of the stop flag.
  const auto deadline = std::chrono::steady_clock::now() + tuning_.stop_timeout;
  while (!capture_released_->load() && std::chrono::steady_clock::now() < deadline) {
    asio::steady_timer poll(ctx_.executor, std::chrono::milliseconds(10));
    boost::system::error_code ec;
    co_await poll.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (!capture_released_->load()) agent_log("the capture thread did not end with the session");
}

// ---------------------------------------------------------------------------------

class WebRtcPeerSession final : public PeerSession {
 public:
  WebRtcPeerSession(std::shared_ptr<Peer> peer, SessionModules modules)
      : peer_(std::move(peer)), modules_(std::move(modules)), sid_(peer_->ctx().sid) {}
  ~WebRtcPeerSession() override = default;

  const std::string& sid() const override { return sid_; }

  awaitable<void> close() override { co_await peer_->close(); }

  awaitable<void> set_permissions(Permissions perms) override {
    auto& target = *peer_->ctx().capture_target;
    target.input_blocked.store(!perms.input);
    target.files.store(perms.files);
    target.clipboard.store(perms.clipboard);
    std::string text = modules_.perms_message ? modules_.perms_message(target) : default_perms_message(target);
    (void)co_await peer_->ctx().control->send_text(std::move(text));
  }

  bool queue_file(std::filesystem::path path) override {
    auto& requests = peer_->ctx().file_requests;
    return requests && requests->is_open() && requests->try_send(boost::system::error_code{}, std::move(path));
  }

  awaitable<Result<void>> send_chat(std::string text) override {
    co_return co_await peer_->ctx().control->send_text(
        channels::to_text(channels::control_to_viewer::Chat{std::move(text)}));
  }

  awaitable<Result<void>> apply_answer(std::string sdp) override { co_return co_await peer_->set_remote_answer(sdp); }

  awaitable<Result<void>> add_ice_candidate(nlohmann::json candidate) override {
    auto parsed = remote_candidate_from_json(candidate);
    if (!parsed) co_return fail("the candidate has no candidate text");
    if (parsed->candidate.empty()) co_return Result<void>{};  // end of candidates
    co_return peer_->add_remote_candidate(*parsed);
  }

 private:
  std::shared_ptr<Peer> peer_;
  SessionModules modules_;
  std::string sid_;
};

class WebRtcSessionFactory final : public SessionFactory {
 public:
  WebRtcSessionFactory(asio::any_io_executor ex, SessionModules modules, SessionTuning tuning)
      : executor_(ex), modules_(std::move(modules)), tuning_(tuning) {}

  awaitable<Result<std::shared_ptr<PeerSession>>> create_peer_session(PeerSessionParams params) override;

 private:
  asio::any_io_executor executor_;
  SessionModules modules_;
  SessionTuning tuning_;
};

awaitable<Result<std::shared_ptr<PeerSession>>> WebRtcSessionFactory::create_peer_session(PeerSessionParams params) {
  if (auto ready = gst::ensure_initialized(); !ready) co_return fail(std::move(ready.error()));
  // 1-2. The initial monitor and the capture target; nothing is built when it fails.
  if (!modules_.monitor_rect) co_return fail("no monitor source");
  auto rect = modules_.monitor_rect(params.video.monitor_index);
  if (!rect) co_return fail(std::move(rect.error()));

  SessionContext ctx;
  ctx.executor = executor_;
  ctx.sid = params.sid;
  ctx.signal = params.signal;
  ctx.video = params.video;
  ctx.capture_target = std::make_shared<CaptureTarget>(params.video.monitor_index, *rect, params.perms);
  // 4. VideoSettings from the configured frame rate and bitrate.
  ctx.video_settings = std::make_shared<VideoSettings>(params.video.fps, params.video.bitrate_kbps);
  ctx.stop_flag = std::make_shared<StopFlag>(false);
  ctx.last_clip_text = std::make_shared<LastClipText>();
  ctx.session_events = params.session_events;
  ctx.ssrc = random_u32();

  // 3, 5-14. Codec, estimator, interceptors, ICE servers, handler and the track.
  auto connected = std::make_shared<ConnectedNotifier>(executor_);
  auto handler = std::make_shared<SessionEventHandler>(executor_, params.sid, params.session_events, connected,
                                                       tuning_.disconnect_grace);
  auto peer = std::make_shared<Peer>(ctx, modules_, tuning_);
  auto ice_servers = parse_ice_servers(params.ice_servers);
  auto forwarder = rtcp_forwarder_from_env();
  auto built = co_await run_blocking([&] { return peer->build(ice_servers, forwarder, handler, connected); });
  if (!built) co_return fail(std::move(built.error()));

  // From here on tasks run: a failure stops them and closes the peer connection, so
  // nothing keeps polling for a session that never started.
  auto abandon = [peer](Error error) -> awaitable<Result<std::shared_ptr<PeerSession>>> {
    co_await peer->close();
    co_return fail(std::move(error));
  };

  // 16-18. "input" and the control-side tasks.
  auto control = peer->create_data_channel("input");
  if (!control) co_return co_await abandon(std::move(control.error()));
  peer->ctx().control = *control;
  if (modules_.start_control_tasks) modules_.start_control_tasks(peer->ctx());

  // 19-21. "files", the file queues and their tasks, the video task.
  // Channels made together reach the viewer in no fixed order (each sends from a
  // streaming thread of its own), so "files" gets its transport channel once "input" is
  // open: the viewer sees "input" first.
  auto files = GstDataChannel::pending(executor_, "files", peer->inbound_gate());
  peer->ctx().files = files;
  asio::co_spawn(
      executor_, [peer, control = *control, files] { return peer->open_after(control, files); }, asio::detached);
  peer->ctx().file_requests = std::make_shared<FileRequestQueue>(executor_, kUnbounded);
  peer->ctx().file_events = std::make_shared<FileEventQueue>(executor_, kUnbounded);
  if (modules_.start_file_tasks) modules_.start_file_tasks(peer->ctx());
  asio::co_spawn(executor_, [peer] { return peer->video_stream_task(); }, asio::detached);
  asio::co_spawn(executor_, [peer] { return peer->estimator_tick_task(); }, asio::detached);

  // 22-24. The offer goes out before it is applied, so it precedes every candidate.
  auto offer = co_await peer->create_offer();
  if (!offer) co_return co_await abandon(std::move(offer.error()));
  gchar* sdp_text = gst_sdp_message_as_text((*offer)->sdp);
  std::string sdp = rewrite_track_id(sdp_text ? sdp_text : "", peer->transceiver_name());
  g_free(sdp_text);
  sdp = replace_max_message_size(std::move(sdp), kLocalMaxMessageSize, kAdvertisedMaxMessageSize);
  if (!params.signal.send(signalling::to_value(signalling::to_server::Offer{params.sid, std::move(sdp)}))) {
    gst_webrtc_session_description_free(*offer);
    co_return co_await abandon(Error("channel closed"));
  }
  auto applied = co_await peer->set_local_description(*offer);
  gst_webrtc_session_description_free(*offer);
  if (!applied) co_return co_await abandon(std::move(applied.error()));

  co_return std::make_shared<WebRtcPeerSession>(peer, modules_);
}

}  // namespace

std::string rewrite_track_id(std::string sdp, const std::string& transceiver_name) {
  if (transceiver_name.empty()) return sdp;
  const std::string from = "msid:kestro " + transceiver_name;
  const std::string to = "msid:kestro screen";
  for (std::size_t at = sdp.find(from); at != std::string::npos; at = sdp.find(from, at + to.size())) {
    // Only a whole token: the name must not continue (transceiver1 vs transceiver10).
    std::size_t end = at + from.size();
    if (end < sdp.size() && sdp[end] != '\r' && sdp[end] != '\n' && sdp[end] != ' ') {
      at += 1;
      continue;
    }
    sdp.replace(at, from.size(), to);
  }
  return sdp;
}

void advertise_max_message_size(GstSDPMessage* sdp, std::size_t size) {
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, i));
    if (std::strcmp(gst_sdp_media_get_media(media), "application") != 0) continue;
    if (gst_sdp_media_get_attribute_val(media, "max-message-size")) continue;
    gst_sdp_media_add_attribute(media, "max-message-size", std::to_string(size).c_str());
  }
}

std::string replace_max_message_size(std::string sdp, std::size_t from, std::size_t to) {
  const std::string old_line = "a=max-message-size:" + std::to_string(from) + "\r\n";
  const std::string new_line = "a=max-message-size:" + std::to_string(to) + "\r\n";
  for (std::size_t at = sdp.find(old_line); at != std::string::npos; at = sdp.find(old_line, at + new_line.size())) {
    sdp.replace(at, old_line.size(), new_line);
  }
  return sdp;
}

std::string video_codec_caps(std::uint32_t ssrc) {
  // Field order is SDP order: the fmtp parameters, then the feedback types.
  return fmt::format(
      "application/x-rtp,media=(string)video,encoding-name=(string)H264,payload=(int){},clock-rate=(int)90000,"
      "level-asymmetry-allowed=(string)1,packetization-mode=(string)1,profile-level-id=(string)42e01f,"
      "rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true,rtcp-fb-ccm-fir=(boolean)true,"
      "rtcp-fb-transport-cc=(boolean)true,extmap-3=(string){},extmap-{}=(string){},ssrc=(uint){}",
      kVideoPayloadType, kTwccExtension, kPlayoutDelayExtensionId, kPlayoutDelayExtension, ssrc);
}

std::shared_ptr<SessionFactory> make_webrtc_session_factory(asio::any_io_executor ex, SessionModules modules,
                                                            SessionTuning tuning) {
  return std::make_shared<WebRtcSessionFactory>(ex, std::move(modules), tuning);
}

}  // namespace kestro
