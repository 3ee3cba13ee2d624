#pragma once
// A synthetic H.264 source for tests and benchmarks: moving test content encoded to
// constrained-baseline access units, and a capture-thread body built on it.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "session/webrtc_session.hpp"
#include "session_types/capture_types.hpp"

namespace kestro::testing {

struct SyntheticVideo {
  int width = 640;
  int height = 360;
  int fps = 30;
  // "ball" moves a small object (cheap); "desktop" scrolls text-like content.
  bool desktop_like = false;
};

class SyntheticH264 {
 public:
  explicit SyntheticH264(SyntheticVideo video);
  ~SyntheticH264();
  // The next access unit, or none within the timeout.
  std::optional<EncodedSample> pull(std::chrono::milliseconds timeout);
  void force_keyframe();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True when the access unit holds an IDR slice.
bool is_idr(const std::vector<std::uint8_t>& access_unit);

struct CaptureCounters {
  std::atomic<int> samples{0};
  std::atomic<int> idr_samples{0};
  std::atomic<int> forced_keyframes{0};
  std::atomic<bool> running{false};
  // Called on the capture thread for each sample the session took: its duration and
  // when it was offered.
  std::function<void(std::chrono::nanoseconds, std::chrono::system_clock::time_point)> on_taken;
};

// A capture thread body: encodes until the stop flag, honours keyframe_requested,
// never waits on the frame channel.
std::function<void(CaptureThreadArgs)> synthetic_capture(SyntheticVideo video,
                                                         std::shared_ptr<CaptureCounters> counters);

}  // namespace kestro::testing
