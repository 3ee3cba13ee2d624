#pragma once
// BT.601 limited-range conversion of a 4-byte-per-pixel frame into I420.

#include <cstdint>
#include <span>

#include "common/error.hpp"

namespace kestro::capture {

enum class PixelOrder { Bgra, Rgba };

// frame holds exactly width x height x 4 bytes; width and height are even; i420 holds
// width x height x 3/2 bytes (Y, then U, then V).
Result<void> convert_to_i420(std::span<const std::uint8_t> frame, std::uint32_t width, std::uint32_t height,
                             PixelOrder order, std::span<std::uint8_t> i420);

// The same over rows [first_row, end_row) only (widened to even rows); the rest of i420 keeps
// what an earlier conversion wrote there.
Result<void> convert_rows_to_i420(std::span<const std::uint8_t> frame, std::uint32_t width, std::uint32_t height,
                                  PixelOrder order, std::span<std::uint8_t> i420, std::uint32_t first_row,
                                  std::uint32_t end_row);

}  // namespace kestro::capture
