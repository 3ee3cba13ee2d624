#pragma once
// The hardware H.264 encoder seam. This platform has no backend for it: making one
// reports that none was found, and the capture thread falls back to OpenH264.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace kestro::capture {

class HardwareEncoder {
 public:
  virtual ~HardwareEncoder() = default;
  virtual const std::string& name() const = 0;
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
  virtual std::uint32_t bitrate_kbps() const = 0;
  virtual Result<void> set_bitrate(std::uint32_t kbps) = 0;
  // Encodes one BGRA frame; zero or more access units.
  virtual Result<std::vector<std::vector<std::uint8_t>>> encode(std::span<const std::uint8_t> bgra, bool keyframe) = 0;
};

Result<std::unique_ptr<HardwareEncoder>> make_hardware_encoder(std::uint32_t width, std::uint32_t height,
                                                               std::uint32_t fps, std::uint32_t bitrate_kbps);

}  // namespace kestro::capture
