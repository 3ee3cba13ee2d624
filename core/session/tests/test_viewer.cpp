/*
 * Plays the browser's part in session tests: a webrtcbin pipeline that answers an offer, decodes
 * the incoming video to count frames, and records what arrives on the data channels. GStreamer's
 * threads fill the shared state through signal handlers, while the test thread reads it through
 * the public methods, which find a channel by its label under the Impl mutex. The constructor
 * connects the handlers and starts the pipeline; after that a test calls answer() and passes ICE
 * candidates both ways. Stopping sets a flag under the mutex first, so that no decoder is added to
 * a pipeline that is going down.
 */
#include "test_viewer.hpp"

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>

#include <cstring>
#include <span>

#include "session/gst_util.hpp"
#include "session/rtcp_forwarder.hpp"
#include "session/webrtc_session.hpp"

namespace kestro::testing {

// One data channel announced by the host. The signal handlers keep a raw pointer to it, so it
// lives on the heap and its address holds when the list of channels grows. The label is set before
// the entry is listed and does not change afterwards.
struct TestViewer::Channel {
  GstWebRTCDataChannel* channel = nullptr;
  std::string label;
  std::atomic<bool> open{false};
  std::mutex mutex;  // guards the two lists
  std::vector<std::string> texts;
  std::vector<std::string> binaries;
};

struct TestViewer::Impl {
  TestViewer* owner = nullptr;
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  GstElement* decoder_sink = nullptr;  // the decoder's sink pad owner, for keyframe requests
  // Guards stopping, candidates and channels. Where a channel's own mutex is needed too, this one
  // is taken first; the message handlers take only the channel's.
  std::mutex mutex;
  // Set before the pipeline stops: a stream that arrives while it stops gets no decoder, whose
  // handoffs would otherwise go on after the viewer is gone.
  bool stopping = false;
  std::vector<std::string> candidates;
  std::vector<std::unique_ptr<Channel>> channels;
};

namespace {

// Drops the viewer's outgoing RTCP while muted, also inside buffer lists.
GstPadProbeReturn mute_probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* muted = static_cast<std::atomic<bool>*>(data);
  // Read for each buffer or list that passes, so muting and unmuting take effect with the next
  // one.
  if (!muted->load()) return GST_PAD_PROBE_OK;
  return gst::drop_buffers_where(info, [](GstBuffer* buffer) {
    std::uint8_t head[8];
    // Returns how many bytes were really copied, so a datagram shorter than 8 bytes gives a
    // shorter span.
    gsize n = gst_buffer_extract(buffer, 0, head, sizeof head);
    return is_rtcp_datagram(std::span<const std::uint8_t>(head, n));
  });
}

}  // namespace

TestViewer::TestViewer() : impl_(std::make_unique<Impl>()) {
  (void)gst::ensure_initialized();
  impl_->owner = this;
  impl_->pipeline = gst_pipeline_new("viewer");
  impl_->webrtc = gst_element_factory_make("webrtcbin", "viewer-webrtc");
  g_object_set(impl_->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency", 50, nullptr);
  // The bin takes over the new element's floating reference: webrtc is a borrowed pointer that
  // lives as long as the pipeline, and the destructor does not release it.
  gst_bin_add(GST_BIN(impl_->pipeline), impl_->webrtc);
  // Payload type 102, the profile and extension id 3 are the values the host puts in its offer
  // (video_codec_caps), so a change there needs the same change here.
  GstCaps* caps = gst_caps_from_string(
      "application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000,packetization-mode=(string)1,"
      "profile-level-id=(string)42e01f,level-asymmetry-allowed=(string)1,rtcp-fb-nack=(boolean)true,"
      "rtcp-fb-nack-pli=(boolean)true,rtcp-fb-ccm-fir=(boolean)true,rtcp-fb-transport-cc=(boolean)true,"
      "extmap-3=(string)http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01");
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_signal_emit_by_name(impl_->webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps,
                        &transceiver);
  if (transceiver) {
    g_object_set(transceiver, "do-nack", TRUE, nullptr);
    gst_object_unref(transceiver);
  }
  gst_caps_unref(caps);

  g_signal_connect(impl_->webrtc, "on-ice-candidate", G_CALLBACK(+[](GstElement*, guint, gchar* c, gpointer d) {
                     auto* impl = static_cast<Impl*>(d);
                     std::lock_guard lock(impl->mutex);
                     impl->candidates.push_back(c);
                   }),
                   impl_.get());
  g_signal_connect(
      impl_->webrtc, "on-data-channel", G_CALLBACK(+[](GstElement*, GstWebRTCDataChannel* channel, gpointer d) {
        auto* impl = static_cast<Impl*>(d);
        auto entry = std::make_unique<Channel>();
        // A reference of our own keeps the channel usable after this callback returns; the
        // destructor gives it back.
        entry->channel = GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel));
        gchar* label = nullptr;
        g_object_get(channel, "label", &label, nullptr);
        entry->label = label ? label : "";
        g_free(label);
        Channel* raw = entry.get();
        g_signal_connect(channel, "on-open",
                         G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer c) { static_cast<Channel*>(c)->open = true; }),
                         raw);
        // The channel may have opened before the handler above was connected, and that signal does
        // not come again. Connecting first and reading the state second leaves no gap between the
        // two, and setting the flag twice does no harm.
        GstWebRTCDataChannelState state{};
        g_object_get(channel, "ready-state", &state, nullptr);
        if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) raw->open = true;
        g_signal_connect(channel, "on-message-string", G_CALLBACK(+[](GstWebRTCDataChannel*, gchar* text, gpointer c) {
                           auto* ch = static_cast<Channel*>(c);
                           std::lock_guard lock(ch->mutex);
                           ch->texts.push_back(text ? text : "");
                         }),
                         raw);
        g_signal_connect(channel, "on-message-data", G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* bytes, gpointer c) {
                           gsize size = 0;
                           auto* p = static_cast<const char*>(g_bytes_get_data(bytes, &size));
                           auto* ch = static_cast<Channel*>(c);
                           std::lock_guard lock(ch->mutex);
                           // Built from pointer and size, because binary messages may contain zero
                           // bytes.
                           ch->binaries.emplace_back(p, size);
                         }),
                         raw);
        // The entry is listed only now, with its label and handlers in place, so a lookup by label
        // can't meet a half-made one.
        std::lock_guard lock(impl->mutex);
        impl->channels.push_back(std::move(entry));
      }),
      impl_.get());
  g_signal_connect(impl_->webrtc, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer d) {
                     auto* impl = static_cast<Impl*>(d);
                     // Only source pads carry received media.
                     if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
                     std::lock_guard lock(impl->mutex);
                     // The lock is held until the decoder is linked, so vanish() either comes
                     // first and no decoder is made, or waits and then stops the decoder with the
                     // rest of the pipeline.
                     if (impl->stopping) return;
                     // TRUE gives the bin a ghost pad for the depayloader's unlinked input, which
                     // is the "sink" pad fetched below. The handoff signal is emitted only with
                     // signal-handoffs on, and sync=false lets frames be counted as soon as they
                     // are decoded.
                     GstElement* bin = gst_parse_bin_from_description(
                         "rtph264depay wait-for-keyframe=true request-keyframe=true ! h264parse ! openh264dec name=dec "
                         "! fakesink name=out signal-handoffs=true "
                         "sync=false",
                         TRUE, nullptr);
                     GstElement* out = gst_bin_get_by_name(GST_BIN(bin), "out");
                     g_signal_connect(out, "handoff", G_CALLBACK(+[](GstElement*, GstBuffer*, GstPad*, gpointer o) {
                                        ++static_cast<TestViewer*>(o)->frames_;
                                      }),
                                      impl->owner);
                     impl->decoder_sink = gst_bin_get_by_name(GST_BIN(bin), "dec");
                     gst_object_unref(out);
                     gst_bin_add(GST_BIN(impl->pipeline), bin);
                     // The elements are brought to the pipeline's state before the link is made;
                     // data pushed into pads that are not yet active would be refused and could
                     // end the stream.
                     gst_element_sync_state_with_parent(bin);
                     GstPad* sink = gst_element_get_static_pad(bin, "sink");
                     gst_pad_link(pad, sink);
                     gst_object_unref(sink);
                   }),
                   impl_.get());
  // webrtcbin creates its network sinks internally, so the mute probe is attached when one appears
  // at any depth. The factory name identifies it whatever the instance is called.
  g_signal_connect(impl_->pipeline, "deep-element-added",
                   G_CALLBACK(+[](GstBin*, GstBin*, GstElement* element, gpointer d) {
                     GstElementFactory* factory = gst_element_get_factory(element);
                     if (!factory) return;
                     if (std::strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "nicesink") != 0) return;
                     GstPad* pad = gst_element_get_static_pad(element, "sink");
                     gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                                       &mute_probe, d, nullptr);
                     gst_object_unref(pad);
                   }),
                   &rtcp_muted_);
  // Started last, so the handlers are connected before anything can be signalled.
  gst_element_set_state(impl_->pipeline, GST_STATE_PLAYING);
}

TestViewer::~TestViewer() {
  // The streaming threads must be stopped before the references and the channel entries their
  // handlers use are released. Calling this again after a test has already done so is harmless.
  vanish();
  for (auto& c : impl_->channels) gst_object_unref(c->channel);
  if (impl_->decoder_sink) gst_object_unref(impl_->decoder_sink);
  gst_object_unref(impl_->pipeline);
}

void TestViewer::vanish() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  // Done outside the lock: the change to NULL waits for the streaming threads, and one of them may
  // be waiting for the mutex in the pad-added handler.
  if (impl_->pipeline) gst_element_set_state(impl_->pipeline, GST_STATE_NULL);
}

std::string TestViewer::answer(const std::string& offer_sdp, std::optional<std::size_t> max_message_size) {
  GstSDPMessage* sdp = nullptr;
  gst_sdp_message_new_from_text(offer_sdp.c_str(), &sdp);
  // The description takes over the parsed SDP, so freeing the offer frees both.
  GstWebRTCSessionDescription* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
  GstPromise* p = gst_promise_new();
  g_signal_emit_by_name(impl_->webrtc, "set-remote-description", offer, p);
  gst_promise_wait(p);
  gst_promise_unref(p);
  gst_webrtc_session_description_free(offer);

  p = gst_promise_new();
  g_signal_emit_by_name(impl_->webrtc, "create-answer", nullptr, p);
  gst_promise_wait(p);
  GstWebRTCSessionDescription* answer = nullptr;
  const GstStructure* reply = gst_promise_get_reply(p);
  // This hands out a copy of the answer, so it outlives the promise released next and has to be
  // freed on its own.
  if (reply) gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
  gst_promise_unref(p);
  if (!answer) return {};
  // Added before the answer is applied, so the local description and the returned text state the
  // same limit.
  if (max_message_size) advertise_max_message_size(answer->sdp, *max_message_size);
  p = gst_promise_new();
  g_signal_emit_by_name(impl_->webrtc, "set-local-description", answer, p);
  gst_promise_wait(p);
  gst_promise_unref(p);
  gchar* text = gst_sdp_message_as_text(answer->sdp);
  std::string out = text;
  g_free(text);
  gst_webrtc_session_description_free(answer);
  return out;
}

void TestViewer::add_remote_candidate(unsigned mline, const std::string& candidate) {
  g_signal_emit_by_name(impl_->webrtc, "add-ice-candidate", mline, candidate.c_str());
}

std::vector<std::string> TestViewer::take_candidates() {
  std::lock_guard lock(impl_->mutex);
  // Taken and emptied under one lock, so a candidate gathered meanwhile is either in this batch or
  // in the next, never lost or returned twice.
  return std::exchange(impl_->candidates, {});
}

std::vector<std::string> TestViewer::channel_labels() {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> out;
  for (auto& c : impl_->channels) out.push_back(c->label);
  return out;
}

// False both for a channel that is not open yet and for a label the host has not announced, so a
// test can poll it from the start. With duplicate labels the first one announced is used.
bool TestViewer::channel_open(const std::string& label) {
  std::lock_guard lock(impl_->mutex);
  for (auto& c : impl_->channels) {
    if (c->label == label) return c->open.load();
  }
  return false;
}

bool TestViewer::send_text(const std::string& label, const std::string& text) {
  std::lock_guard lock(impl_->mutex);
  for (auto& c : impl_->channels) {
    if (c->label == label) return gst_webrtc_data_channel_send_string_full(c->channel, text.c_str(), nullptr);
  }
  return false;
}

bool TestViewer::send_binary(const std::string& label, const std::vector<std::uint8_t>& bytes) {
  std::lock_guard lock(impl_->mutex);
  for (auto& c : impl_->channels) {
    if (c->label == label) {
      // Copies the bytes, so the caller's vector need not outlive the call.
      GBytes* data = g_bytes_new(bytes.data(), bytes.size());
      bool ok = gst_webrtc_data_channel_send_data_full(c->channel, data, nullptr);
      g_bytes_unref(data);
      return ok;
    }
  }
  return false;
}

// Returns a copy of all texts received so far and leaves them in place, so repeated calls see a
// growing list, unlike take_candidates().
std::vector<std::string> TestViewer::texts(const std::string& label) {
  std::lock_guard lock(impl_->mutex);
  for (auto& c : impl_->channels) {
    if (c->label == label) {
      std::lock_guard inner(c->mutex);
      return c->texts;
    }
  }
  return {};
}

std::vector<std::string> TestViewer::binaries(const std::string& label) {
  std::lock_guard lock(impl_->mutex);
  for (auto& c : impl_->channels) {
    if (c->label == label) {
      std::lock_guard inner(c->mutex);
      return c->binaries;
    }
  }
  return {};
}

// Zero also stands for an unknown label, so it proves a drained queue only once the channel
// exists.
std::size_t TestViewer::buffered_amount(const std::string& label) {
  std::lock_guard lock(impl_->mutex);
  for (auto& c : impl_->channels) {
    if (c->label == label) {
      guint64 amount = 0;
      g_object_get(c->channel, "buffered-amount", &amount, nullptr);
      return static_cast<std::size_t>(amount);
    }
  }
  return 0;
}

void TestViewer::request_keyframe() {
  // There is no decoder until the host's video pad has appeared; a request before that does
  // nothing.
  if (!impl_->decoder_sink) return;
  GstPad* pad = gst_element_get_static_pad(impl_->decoder_sink, "sink");
  // Pushed from the decoder's sink pad, the event travels upstream through the parser and
  // depayloader to webrtcbin. No running time is given, so the keyframe is wanted as soon as
  // possible, and TRUE asks for the stream headers with it.
  gst_pad_push_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
  gst_object_unref(pad);
}

}  // namespace kestro::testing
