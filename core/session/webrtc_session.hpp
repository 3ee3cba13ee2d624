#pragma once
// The WebRTC session on GStreamer's webrtcbin: the real SessionFactory and PeerSession.
//
// The session wires the tasks of the control, clipboard, file and capture modules; it
// receives them as SessionModules so each module stays testable alone (tests pass
// stand-ins, the program passes the real ones, see session_wiring.hpp).

#include <gst/sdp/sdp.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/async.hpp"
#include "common/error.hpp"
#include "session_types/capture_types.hpp"
#include "session_types/peer_session.hpp"
#include "session_types/session_queues.hpp"
#include "session_types/session_types.hpp"

namespace kestro {

// What the capture thread is started with. It only ever try_send()s on frames and
// ends on the stop flag.
struct CaptureThreadArgs {
  VideoConfig video;
  std::shared_ptr<StopFlag> stop_flag;
  std::shared_ptr<VideoSettings> settings;
  std::shared_ptr<CaptureTarget> target;
  std::shared_ptr<EncodedFrameChannel> frames;
  // Sends a sample without waiting: into the pipeline at once while nothing waits in frames,
  // through frames otherwise; false when it was dropped (frames full or closed). Unset in
  // stand-ins, which try_send on frames.
  std::function<bool(EncodedSample&)> send;
};

struct SessionModules {
  // The rectangle of a monitor, or "monitor {} not found ({} available)".
  std::function<Result<MonitorRect>(std::uint64_t)> monitor_rect;
  // Started once "input" exists: clipboard watch, control-channel handler, cursor.
  std::function<void(const SessionContext&)> start_control_tasks;
  // Started once "files" and the file queues exist: file channel, file sender, relay.
  std::function<void(const SessionContext&)> start_file_tasks;
  // The body of the capture thread.
  std::function<void(CaptureThreadArgs)> capture_thread_main;
  // The text of the "perms" control message for the target's current rights.
  std::function<std::string(const CaptureTarget&)> perms_message;
};

struct SessionTuning {
  std::chrono::nanoseconds disconnect_grace = std::chrono::seconds(6);
  // A connected viewer sends RTCP several times a second; this long without any
  // counts as "disconnected" (the ICE layer notices a dead peer only after ~46 s).
  std::chrono::nanoseconds rtcp_silence = std::chrono::seconds(4);
  std::chrono::nanoseconds stats_period = std::chrono::seconds(5);
  std::chrono::nanoseconds estimator_tick = std::chrono::milliseconds(200);
  // How long closing waits for the pipeline to stop before it lets it finish alone.
  std::chrono::nanoseconds stop_timeout = std::chrono::seconds(5);
};

// Tasks of the session run on ex (a multi-threaded executor is fine).
std::shared_ptr<SessionFactory> make_webrtc_session_factory(asio::any_io_executor ex, SessionModules modules,
                                                            SessionTuning tuning = {});

// The offer's SDP as sent: the track id webrtcbin gives (its transceiver's name) is
// replaced by "screen" in every msid.
std::string rewrite_track_id(std::string sdp, const std::string& transceiver_name);

// Adds a=max-message-size to every data section that has none.
void advertise_max_message_size(GstSDPMessage* sdp, std::size_t size);

// The SDP text with every a=max-message-size of value from set to the value to.
std::string replace_max_message_size(std::string sdp, std::size_t from, std::size_t to);

// The RTP caps of the one codec the session offers.
std::string video_codec_caps(std::uint32_t ssrc);

}  // namespace kestro
