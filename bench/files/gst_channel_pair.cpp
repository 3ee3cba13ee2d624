/*
 * Builds two webrtcbin pipelines in one process and plays the signalling server between them, so
 * that a data channel opens over a real peer connection. The calling thread carries the offer, the
 * answer and the ICE candidates across by hand, while GStreamer's callbacks fill in the candidates
 * and the viewer's end of the channel under mutexes. The order matters: channel first, then offer,
 * answer and candidates. The finished pair owns both pipelines and stops them when it is
 * destroyed.
 */
#include "gst_channel_pair.hpp"

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "session/gst_data_channel.hpp"
#include "session/gst_util.hpp"

namespace kestro::bench {

using namespace std::chrono_literals;

// The pipeline owns the webrtc element once it has been added to the bin, so only the pipeline is
// released later. The mutex guards candidates, which a callback appends to while connect() drains
// them.
struct Peer {
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  std::mutex mutex;
  std::vector<std::pair<guint, std::string>> candidates;  // gathered, not yet passed on
};

// Signal handlers hold raw pointers to this object and to its peers, so it must stay at one
// address for as long as the pipelines run. The viewer's channel has a mutex because a callback
// sets it; the host's is set by connect() itself.
struct GstChannelPair::Impl {
  asio::any_io_executor ex;
  Peer host, viewer;
  std::shared_ptr<GstDataChannel> host_channel;
  std::mutex viewer_mutex;
  std::shared_ptr<GstDataChannel> viewer_channel;

  // Stops the pipelines before the members that their callbacks use are destroyed. A peer that was
  // never made has a null pipeline and is skipped, which covers an early failure in connect().
  ~Impl() {
    for (Peer* p : {&host, &viewer}) {
      if (p->pipeline) {
        gst_element_set_state(p->pipeline, GST_STATE_NULL);
        gst_object_unref(p->pipeline);
      }
    }
  }
};

namespace {

// Copies the text into a std::string, because the signal's argument is valid only during the call.
void on_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  auto* peer = static_cast<Peer*>(data);
  std::lock_guard lock(peer->mutex);
  peer->candidates.emplace_back(mline, candidate);
}

// On failure the peer keeps what was already made, and Impl's destructor releases the pipeline.
// The candidate handler is connected before the start so that it misses none.
Result<void> make_peer(Peer& peer, const char* name) {
  peer.pipeline = gst_pipeline_new(name);
  peer.webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!peer.pipeline || !peer.webrtc) return fail("webrtcbin is not available");
  g_object_set(peer.webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  gst_bin_add(GST_BIN(peer.pipeline), peer.webrtc);
  g_signal_connect(peer.webrtc, "on-ice-candidate", G_CALLBACK(on_candidate), &peer);
  if (gst_element_set_state(peer.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return fail("the pipeline did not start");
  }
  return {};
}

// Runs a promise-based webrtcbin action and returns the description of the reply's
// field (or none).
GstWebRTCSessionDescription* call(GstElement* webrtc, const char* action, const char* field,
                                  GstWebRTCSessionDescription* argument) {
  GstPromise* promise = gst_promise_new();
  if (argument) {
    g_signal_emit_by_name(webrtc, action, argument, promise);
  } else {
    g_signal_emit_by_name(webrtc, action, nullptr, promise);
  }
  // Blocks until webrtcbin replies, so each negotiation step has finished before the next begins.
  gst_promise_wait(promise);
  GstWebRTCSessionDescription* out = nullptr;
  const GstStructure* reply = gst_promise_get_reply(promise);
  // The getter copies the description, so it outlives the promise and the caller must free it.
  // With a null field the result is null, which is normal for the set-description actions.
  if (field && reply) gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &out, nullptr);
  gst_promise_unref(promise);
  return out;
}

// Takes the whole list under the lock but emits after releasing it, so the source's callback is
// not held up by the other peer. Each candidate is passed on once.
void pass_candidates(Peer& from, Peer& to) {
  std::vector<std::pair<guint, std::string>> taken;
  {
    std::lock_guard lock(from.mutex);
    taken = std::exchange(from.candidates, {});
  }
  for (auto& [mline, candidate] : taken)
    g_signal_emit_by_name(to.webrtc, "add-ice-candidate", mline, candidate.c_str());
}

}  // namespace

GstChannelPair::GstChannelPair(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because the header only declares Impl, and unique_ptr needs the complete type to
// delete it.
GstChannelPair::~GstChannelPair() = default;

std::shared_ptr<DataChannel> GstChannelPair::host() const { return impl_->host_channel; }
std::shared_ptr<DataChannel> GstChannelPair::viewer() const {
  std::lock_guard lock(impl_->viewer_mutex);
  return impl_->viewer_channel;
}

Result<std::unique_ptr<GstChannelPair>> GstChannelPair::connect(asio::any_io_executor ex) {
  if (auto ready = gst::ensure_initialized(); !ready) return fail(ready.error());
  auto impl = std::make_unique<Impl>();
  impl->ex = ex;
  if (auto made = make_peer(impl->host, "host"); !made) return fail(made.error());
  if (auto made = make_peer(impl->viewer, "viewer"); !made) return fail(made.error());
  g_signal_connect(impl->viewer.webrtc, "on-data-channel",
                   G_CALLBACK(+[](GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
                     auto* self = static_cast<Impl*>(data);
                     auto wrapped = GstDataChannel::wrap(self->ex, channel);
                     std::lock_guard lock(self->viewer_mutex);
                     self->viewer_channel = std::move(wrapped);
                   }),
                   impl.get());

  GstWebRTCDataChannel* channel = nullptr;
  // The channel must exist before the offer is created, or the offer would have no data section to
  // negotiate.
  g_signal_emit_by_name(impl->host.webrtc, "create-data-channel", "files", nullptr, &channel);
  if (!channel) return fail("the data channel could not be made");
  impl->host_channel = GstDataChannel::wrap(ex, channel);
  gst_object_unref(channel);

  GstWebRTCSessionDescription* offer = call(impl->host.webrtc, "create-offer", "offer", nullptr);
  if (!offer) return fail("no offer");
  call(impl->host.webrtc, "set-local-description", nullptr, offer);
  call(impl->viewer.webrtc, "set-remote-description", nullptr, offer);
  gst_webrtc_session_description_free(offer);
  GstWebRTCSessionDescription* answer = call(impl->viewer.webrtc, "create-answer", "answer", nullptr);
  if (!answer) return fail("no answer");
  call(impl->viewer.webrtc, "set-local-description", nullptr, answer);
  call(impl->host.webrtc, "set-remote-description", nullptr, answer);
  gst_webrtc_session_description_free(answer);

  auto deadline = std::chrono::steady_clock::now() + 30s;
  // Candidates can arrive at any time, so each round passes on the new ones before checking both
  // ends. They are first handed over here, after both descriptions are set on both peers.
  for (;;) {
    pass_candidates(impl->host, impl->viewer);
    pass_candidates(impl->viewer, impl->host);
    std::shared_ptr<GstDataChannel> viewer;
    {
      std::lock_guard lock(impl->viewer_mutex);
      viewer = impl->viewer_channel;
    }
    if (impl->host_channel->is_open() && viewer && viewer->is_open()) break;
    if (std::chrono::steady_clock::now() > deadline) return fail("the data channel did not open within 30 s");
    std::this_thread::sleep_for(20ms);
  }
  // The constructor is private, so make_unique cannot be used. Moving the pointer leaves Impl
  // where it is, and the handlers' pointers stay valid.
  return std::unique_ptr<GstChannelPair>(new GstChannelPair(std::move(impl)));
}

}  // namespace kestro::bench
