#pragma once
// What the session and the capture thread hand each other.

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "session_types/sample_pool.hpp"

namespace kestro {

// The video options of a session; the engine passes the record through unread.
struct VideoConfig {
  std::uint64_t monitor_index = 0;
  std::uint32_t fps = 30;
  std::uint32_t bitrate_kbps = 8000;
  bool force_gdi = false;      // capture with the fallback grabber only
  bool software_only = false;  // never use a GPU path or hardware encoder
  bool operator==(const VideoConfig&) const = default;
};

// The captured monitor in virtual-desktop (X screen) pixels.
struct MonitorRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const MonitorRect&) const = default;
};

// One encoded H.264 access unit (Annex B).
struct EncodedSample {
  std::vector<std::uint8_t> data;
  std::chrono::steady_clock::time_point captured_at;
  std::chrono::nanoseconds duration{0};
  // Where data goes back once sent (none: it is freed).
  std::shared_ptr<SamplePool> pool;
};

// An RGBA PNG of at most 256 x 256 pixels.
struct CursorShape {
  std::vector<std::uint8_t> png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t hotspot_x = 0;
  std::uint32_t hotspot_y = 0;
};

}  // namespace kestro
