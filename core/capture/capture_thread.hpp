#pragma once
// The capture thread of one video stream: captures the requested monitor, encodes it
// to H.264 and offers the samples to the session's encoded-frame channel, never
// waiting on it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "capture/openh264_provision.hpp"
#include "common/async.hpp"
#include "common/error.hpp"
#include "session_types/capture_types.hpp"
#include "session_types/session_queues.hpp"
#include "session_types/session_types.hpp"

namespace kestro::capture {

struct CaptureOptions {
  // Where OpenH264 comes from; unset = OpenH264Source::from_environment().
  std::optional<OpenH264Source> openh264;
  // Called on the capture thread when capture ends with an error (after the log line),
  // so the session can tell the viewer that video has ended.
  std::function<void(const Error&)> on_error;
  // Where the samples' buffers come from and go back to once sent; unset = a pool of its own.
  std::shared_ptr<SamplePool> pool;
  // Sends a sample without waiting (leaving it in place when it was dropped); unset = try_send
  // on the channel.
  std::function<bool(EncodedSample&)> send;
};

// The statistics window.
struct CaptureStats {
  std::chrono::nanoseconds capture_time{0};
  std::chrono::nanoseconds encode_time{0};
  // Of the new frames alone: the refreshes of a still screen, mostly written without the
  // library, would hide what a change costs in the mean of all samples.
  std::chrono::nanoseconds new_encode_time{0};
  std::chrono::nanoseconds wait_time{0};     // the X server's report of a change to its read
  std::chrono::nanoseconds convert_time{0};  // colour conversion of the changed rows
  std::optional<std::chrono::steady_clock::time_point> window_start;
  std::uint64_t bytes = 0;
  std::uint32_t samples = 0;
  std::uint32_t new_frames = 0;
  std::uint32_t dropped = 0;  // samples the session's channel had no room for
};

// Prints "[agent] {fps} fps (...)" and resets the window once it spans 5 s and holds a sample.
void report_stats(CaptureStats& stats, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The capture loop; returns when the stop flag is set (success) or on a fatal error.
Result<void> capture_thread(const VideoConfig& config, const std::atomic<bool>& stop, VideoSettings& settings,
                            CaptureTarget& target, EncodedFrameChannel& sender, const CaptureOptions& options = {});

// The thread body: runs capture_thread, logs "capture stopped: ..." on an error and
// hands it to options.on_error; closes the channel when it ends, so the receiver's loop ends.
void capture_thread_main(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<VideoSettings> settings,
                         std::shared_ptr<CaptureTarget> target, std::shared_ptr<EncodedFrameChannel> sender,
                         VideoConfig config, CaptureOptions options = {});

// Starts capture_thread_main on a detached thread.
void spawn_capture_thread(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<VideoSettings> settings,
                          std::shared_ptr<CaptureTarget> target, std::shared_ptr<EncodedFrameChannel> sender,
                          VideoConfig config, CaptureOptions options = {});

}  // namespace kestro::capture
