#pragma once
// Records that a session's tasks and the capture thread share.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "messages/messages.hpp"
#include "session_types/capture_types.hpp"

namespace kestro {

// Per-session video parameters, shared without a lock.
struct VideoSettings {
  std::atomic<std::uint32_t> bitrate_kbps;
  std::atomic<std::uint32_t> fps;
  std::atomic<std::uint32_t> max_kbps;
  std::atomic<std::uint32_t> estimate_kbps;
  std::atomic<std::uint32_t> configured_max_kbps;
  std::atomic<std::uint32_t> configured_fps;
  std::atomic<bool> keyframe_requested;

  VideoSettings(std::uint32_t configured_fps_value, std::uint32_t configured_kbps)
      : bitrate_kbps(std::min<std::uint32_t>(configured_kbps, 4000)),
        fps(configured_fps_value),
        max_kbps(configured_kbps),
        estimate_kbps(4000),
        configured_max_kbps(configured_kbps),
        configured_fps(configured_fps_value),
        keyframe_requested(true) {}
};

// Per-session screen target and live rights.
class CaptureTarget {
 public:
  CaptureTarget(std::uint64_t monitor, MonitorRect initial_rect, const Permissions& perms)
      : requested_monitor(monitor),
        input_blocked(!perms.input),
        files(perms.files),
        clipboard(perms.clipboard),
        rect_(initial_rect) {}

  std::atomic<std::uint64_t> requested_monitor;
  std::atomic<bool> input_blocked;
  std::atomic<bool> files;
  std::atomic<bool> clipboard;

  // The mutex guards the rectangle alone and is held only for the copy.
  MonitorRect rect() const {
    std::lock_guard lock(mutex_);
    return rect_;
  }
  void set_rect(const MonitorRect& r) {
    std::lock_guard lock(mutex_);
    rect_ = r;
  }

 private:
  mutable std::mutex mutex_;
  MonitorRect rect_;
};

}  // namespace kestro
