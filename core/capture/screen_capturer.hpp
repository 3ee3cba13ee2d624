#pragma once
// Capturers of one monitor of an X display: MIT-SHM (preferred, one copy from the
// server into shared memory) and GetImage (the fallback when the server cannot
// reach our shared memory). Both learn from XDamage whether anything on the monitor
// changed, so a still screen is not read at all.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/error.hpp"
#include "session_types/capture_types.hpp"

namespace kestro::capture {

enum class CapturerKind { Shm, Grab };

// A captured frame: B,G,R,X pixels, rows without padding, even width and height. The
// pixels stay valid until the next capture call.
struct CpuFrame {
  std::span<const std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::chrono::steady_clock::time_point captured_at;
  // The rows [first_row, end_row) hold every change since the last capture.
  std::uint32_t first_row = 0;
  std::uint32_t end_row = 0;
  // When the X server reported the first of those changes, where it said.
  std::optional<std::chrono::steady_clock::time_point> changed_at;
};

class ScreenCapturer {
 public:
  virtual ~ScreenCapturer() = default;
  virtual CapturerKind kind() const = 0;
  virtual const MonitorRect& rect() const = 0;
  // Waits at most timeout for a change on the monitor and captures it; none when
  // nothing changed. The first call after opening (or invalidate) always captures.
  virtual Result<std::optional<CpuFrame>> capture(std::chrono::milliseconds timeout) = 0;
  // The next capture reads the whole monitor whether or not it changed.
  virtual void invalidate() = 0;
  // True when the last capture failed because the monitor's geometry changed.
  virtual bool layout_changed() const = 0;
};

// display: X display name; rect: the monitor in root-window pixels.
Result<std::unique_ptr<ScreenCapturer>> open_shm_capturer(const std::string& display, const MonitorRect& rect);
Result<std::unique_ptr<ScreenCapturer>> open_grab_capturer(const std::string& display, const MonitorRect& rect);

}  // namespace kestro::capture
