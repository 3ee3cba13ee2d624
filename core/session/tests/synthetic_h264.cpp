/*
 * Encodes a live GStreamer test pattern to H.264 and wraps that source as the body of a capture
 * thread. The encoder pipeline runs on its own threads from construction to destruction, and
 * pull() takes what its appsink has queued. Until the stop flag is set, the thread body turns a
 * pending keyframe request into an event for the encoder, pulls a sample, offers it to the session
 * and counts it if taken. A refused sample raises the keyframe request again for the next pass.
 */
#include "synthetic_h264.hpp"

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <fmt/format.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include "session/gst_util.hpp"

namespace kestro::testing {

struct SyntheticH264::Impl {
  GstElement* pipeline = nullptr;
  GstElement* sink = nullptr;
};

SyntheticH264::SyntheticH264(SyntheticVideo video) : impl_(std::make_unique<Impl>()) {
  (void)gst::ensure_initialized();
  std::string source = video.desktop_like ? "videotestsrc is-live=true pattern=smpte horizontal-speed=4"
                                          : "videotestsrc is-live=true pattern=ball";
  // x264enc takes its bitrate in kbit/s and openh264enc in bit/s, so 4000 and 4000000 are the same
  // rate. At 30 fps, 100000 frames between keyframes is about 55 minutes, so periodic keyframes
  // don't mask whether a request worked.
  std::string encoder =
      gst_element_factory_find("x264enc")
          ? "x264enc tune=zerolatency speed-preset=ultrafast sliced-threads=false key-int-max=100000 bitrate=4000"
          : "openh264enc complexity=low gop-size=100000 bitrate=4000000";
  // The byte-stream format gives is_idr() its start codes. With drop=false a full sink holds the
  // encoder back instead of discarding an access unit that later frames refer to.
  std::string description = fmt::format(
      "{} ! video/x-raw,format=I420,width={},height={},framerate={}/1 ! {} ! "
      "video/x-h264,stream-format=byte-stream,alignment=au,profile=constrained-baseline ! "
      "appsink name=sink sync=false max-buffers=4 drop=false",
      source, video.width, video.height, video.fps, encoder);
  GError* error = nullptr;
  impl_->pipeline = gst_parse_launch(description.c_str(), &error);
  if (error) g_error_free(error);
  impl_->sink = gst_bin_get_by_name(GST_BIN(impl_->pipeline), "sink");
  gst_element_set_state(impl_->pipeline, GST_STATE_PLAYING);
}

SyntheticH264::~SyntheticH264() {
  gst_element_set_state(impl_->pipeline, GST_STATE_NULL);
  gst_object_unref(impl_->sink);
  gst_object_unref(impl_->pipeline);
}

std::optional<EncodedSample> SyntheticH264::pull(std::chrono::milliseconds timeout) {
  GstSample* sample =
      gst_app_sink_try_pull_sample(GST_APP_SINK(impl_->sink), static_cast<GstClockTime>(timeout.count()) * GST_MSECOND);
  if (!sample) return std::nullopt;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  EncodedSample out;
  out.captured_at = std::chrono::steady_clock::now();
  GstMapInfo map;
  if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    out.data.assign(map.data, map.data + map.size);
    gst_buffer_unmap(buffer, &map);
  }
  GstClockTime duration = GST_BUFFER_DURATION(buffer);
  // Without a valid duration the sample counts as one frame at 30 fps.
  out.duration = std::chrono::nanoseconds(GST_CLOCK_TIME_IS_VALID(duration) ? duration : 33'333'333);
  gst_sample_unref(sample);
  return out;
}

void SyntheticH264::force_keyframe() {
  GstPad* pad = gst_element_get_static_pad(impl_->sink, "sink");
  gst_pad_push_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
  gst_object_unref(pad);
}

// Looks at the byte after each 00 00 01, whose low five bits are the NAL unit type: 0x67 gives 7
// and the scan goes on, 0x65 gives 5, an IDR slice. A four-byte start code matches from its second
// zero.
bool is_idr(const std::vector<std::uint8_t>& au) {
  for (std::size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      if ((au[i + 3] & 0x1F) == 5) return true;
      i += 2;
    }
  }
  return false;
}

std::function<void(CaptureThreadArgs)> synthetic_capture(SyntheticVideo video,
                                                         std::shared_ptr<CaptureCounters> counters) {
  return [video, counters](CaptureThreadArgs args) {
    counters->running = true;
    SyntheticH264 encoder(video);
    std::optional<std::chrono::steady_clock::time_point> last_capture;
    while (!args.stop_flag->load()) {
      // The exchange reads and clears in one step, so a request raised just afterwards stays set
      // for the next pass.
      if (args.settings->keyframe_requested.exchange(false)) {
        encoder.force_keyframe();
        ++counters->forced_keyframes;
      }
      auto sample = encoder.pull(std::chrono::milliseconds(100));
      if (!sample) continue;
      // Like a real capture: a sample covers the time since the previous one.
      if (last_capture) sample->duration = sample->captured_at - *last_capture;
      last_capture = sample->captured_at;
      // Read before the offer, which may move the sample's bytes away.
      bool idr = is_idr(sample->data);
      auto duration = sample->duration;
      auto offered_at = std::chrono::system_clock::now();
      // The session's own way in when it gives one (straight into the pipeline while nothing
      // waits), as the real capture thread uses it.
      const bool sent =
          args.send ? args.send(*sample) : args.frames->try_send(boost::system::error_code{}, std::move(*sample));
      if (sent) {
        if (counters->on_taken) counters->on_taken(duration, offered_at);
        ++counters->samples;
        if (idr) ++counters->idr_samples;
      } else {
        // Later frames refer to the dropped one, so the viewer needs a fresh keyframe.
        args.settings->keyframe_requested = true;
      }
    }
    counters->running = false;
    // As the real capture thread does: the video task ends once it has taken what is left.
    args.frames->close();
  };
}

}  // namespace kestro::testing
