#include "capture/convert.hpp"

#include <fmt/format.h>

namespace kestro::capture {
namespace {

// Two source rows at a time: each pixel gives Y, each 2x2 block one U and one V.
// Kept as plain integer loops over restrict pointers so the compiler vectorises them.
template <int R, int B>
void convert_rows(const std::uint8_t* __restrict top, const std::uint8_t* __restrict bottom, std::uint32_t width,
                  std::uint8_t* __restrict y0, std::uint8_t* __restrict y1, std::uint8_t* __restrict u,
                  std::uint8_t* __restrict v) {
  constexpr int G = 1;
  for (std::uint32_t x = 0; x < width; ++x) {
    const std::uint8_t* p = top + 4 * x;
    const std::uint8_t* q = bottom + 4 * x;
    y0[x] = static_cast<std::uint8_t>(((66 * p[R] + 129 * p[G] + 25 * p[B]) >> 8) + 16);
    y1[x] = static_cast<std::uint8_t>(((66 * q[R] + 129 * q[G] + 25 * q[B]) >> 8) + 16);
  }
  for (std::uint32_t x = 0; x < width / 2; ++x) {
    const std::uint8_t* p = top + 8 * x;
    const std::uint8_t* q = bottom + 8 * x;
    int r = (p[R] + p[4 + R] + q[R] + q[4 + R] + 2) >> 2;
    int g = (p[G] + p[4 + G] + q[G] + q[4 + G] + 2) >> 2;
    int b = (p[B] + p[4 + B] + q[B] + q[4 + B] + 2) >> 2;
    u[x] = static_cast<std::uint8_t>(((-38 * r - 74 * g + 112 * b) >> 8) + 128);
    v[x] = static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b) >> 8) + 128);
  }
}

}  // namespace

Result<void> convert_to_i420(std::span<const std::uint8_t> frame, std::uint32_t width, std::uint32_t height,
                             PixelOrder order, std::span<std::uint8_t> i420) {
  const std::size_t pixels = std::size_t{width} * height;
  if (width % 2 || height % 2) return fail(fmt::format("frame size {}x{} is not even", width, height));
  if (frame.size() != pixels * 4) {
    return fail(fmt::format("frame holds {} bytes, {}x{} needs {}", frame.size(), width, height, pixels * 4));
  }
  if (i420.size() != pixels * 3 / 2) return fail(fmt::format("I420 buffer holds {} bytes", i420.size()));
  std::uint8_t* y = i420.data();
  std::uint8_t* u = y + pixels;
  std::uint8_t* v = u + pixels / 4;
  const std::size_t stride = std::size_t{width} * 4;
  for (std::uint32_t row = 0; row < height; row += 2) {
    const std::uint8_t* top = frame.data() + row * stride;
    std::uint8_t* y0 = y + std::size_t{row} * width;
    std::uint8_t* uv_u = u + std::size_t{row / 2} * (width / 2);
    std::uint8_t* uv_v = v + std::size_t{row / 2} * (width / 2);
    if (order == PixelOrder::Bgra) {
      convert_rows<2, 0>(top, top + stride, width, y0, y0 + width, uv_u, uv_v);
    } else {
      convert_rows<0, 2>(top, top + stride, width, y0, y0 + width, uv_u, uv_v);
    }
  }
  return {};
}

}  // namespace kestro::capture
