#include "capture/convert.hpp"

#include <fmt/format.h>
#include <tmmintrin.h>

#include <algorithm>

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

// The same arithmetic, 16 pixels of two rows per step, with SSSE3: the products are
// summed by pmaddwd/phaddd in 32-bit lanes, so every value equals the scalar one.
#define KESTRO_SSSE3 __attribute__((target("ssse3"), always_inline)) inline

// Y of four pixels (one 16-byte load) as four 32-bit lanes.
KESTRO_SSSE3 __m128i luma4(__m128i px, __m128i cy) {
  const __m128i zero = _mm_setzero_si128();
  __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi8(px, zero), cy);
  __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi8(px, zero), cy);
  return _mm_add_epi32(_mm_srli_epi32(_mm_hadd_epi32(lo, hi), 8), _mm_set1_epi32(16));
}

KESTRO_SSSE3 __m128i luma16(const std::uint8_t* p, __m128i cy) {
  __m128i a = luma4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), cy);
  __m128i b = luma4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), cy);
  __m128i c = luma4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), cy);
  __m128i d = luma4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), cy);
  return _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
}

// Rounded 2x2 averages of two blocks (4 columns of both rows): [B G R A  B G R A] as 16-bit.
KESTRO_SSSE3 __m128i average2(__m128i t, __m128i b) {
  const __m128i zero = _mm_setzero_si128();
  __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(t, zero), _mm_unpacklo_epi8(b, zero));  // columns 0, 1
  __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(t, zero), _mm_unpackhi_epi8(b, zero));  // columns 2, 3
  lo = _mm_add_epi16(lo, _mm_srli_si128(lo, 8));
  hi = _mm_add_epi16(hi, _mm_srli_si128(hi, 8));
  return _mm_srli_epi16(_mm_add_epi16(_mm_unpacklo_epi64(lo, hi), _mm_set1_epi16(2)), 2);
}

// U or V of four blocks as four 32-bit lanes.
KESTRO_SSSE3 __m128i chroma4(__m128i avg01, __m128i avg23, __m128i c) {
  __m128i s = _mm_hadd_epi32(_mm_madd_epi16(avg01, c), _mm_madd_epi16(avg23, c));
  return _mm_add_epi32(_mm_srai_epi32(s, 8), _mm_set1_epi32(128));
}

__attribute__((target("ssse3"))) std::uint32_t convert_rows_ssse3(const std::uint8_t* top, const std::uint8_t* bottom,
                                                                  std::uint32_t width, PixelOrder order,
                                                                  std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* u,
                                                                  std::uint8_t* v) {
  const bool bgra = order == PixelOrder::Bgra;
  // Coefficients for the bytes of one pixel in memory order (the fourth byte gets 0).
  const __m128i cy =
      bgra ? _mm_setr_epi16(25, 129, 66, 0, 25, 129, 66, 0) : _mm_setr_epi16(66, 129, 25, 0, 66, 129, 25, 0);
  const __m128i cu =
      bgra ? _mm_setr_epi16(112, -74, -38, 0, 112, -74, -38, 0) : _mm_setr_epi16(-38, -74, 112, 0, -38, -74, 112, 0);
  const __m128i cv =
      bgra ? _mm_setr_epi16(-18, -94, 112, 0, -18, -94, 112, 0) : _mm_setr_epi16(112, -94, -18, 0, 112, -94, -18, 0);
  std::uint32_t x = 0;
  for (; x + 16 <= width; x += 16) {
    const std::uint8_t* t = top + 4 * x;
    const std::uint8_t* b = bottom + 4 * x;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x), luma16(t, cy));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x), luma16(b, cy));
    __m128i avg[4];
    for (int i = 0; i < 4; ++i) {
      avg[i] = average2(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 16 * i)),
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16 * i)));
    }
    __m128i u16 = _mm_packs_epi32(chroma4(avg[0], avg[1], cu), chroma4(avg[2], avg[3], cu));
    __m128i v16 = _mm_packs_epi32(chroma4(avg[0], avg[1], cv), chroma4(avg[2], avg[3], cv));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), _mm_packus_epi16(u16, u16));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), _mm_packus_epi16(v16, v16));
  }
  return x;
}

const bool kHaveSsse3 = __builtin_cpu_supports("ssse3");

}  // namespace

Result<void> convert_to_i420(std::span<const std::uint8_t> frame, std::uint32_t width, std::uint32_t height,
                             PixelOrder order, std::span<std::uint8_t> i420) {
  return convert_rows_to_i420(frame, width, height, order, i420, 0, height);
}

Result<void> convert_rows_to_i420(std::span<const std::uint8_t> frame, std::uint32_t width, std::uint32_t height,
                                  PixelOrder order, std::span<std::uint8_t> i420, std::uint32_t first_row,
                                  std::uint32_t end_row) {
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
  // Chroma covers two rows: a damaged row brings its pair.
  end_row = std::min(end_row + (end_row & 1), height);
  for (std::uint32_t row = first_row & ~1u; row < end_row; row += 2) {
    const std::uint8_t* top = frame.data() + row * stride;
    std::uint8_t* y0 = y + std::size_t{row} * width;
    std::uint8_t* uv_u = u + std::size_t{row / 2} * (width / 2);
    std::uint8_t* uv_v = v + std::size_t{row / 2} * (width / 2);
    std::uint32_t done = 0;
    if (kHaveSsse3) done = convert_rows_ssse3(top, top + stride, width, order, y0, y0 + width, uv_u, uv_v);
    // The columns left over (fewer than 16), or all of them without SSSE3.
    const std::uint8_t* t = top + 4 * done;
    if (order == PixelOrder::Bgra) {
      convert_rows<2, 0>(t, t + stride, width - done, y0 + done, y0 + width + done, uv_u + done / 2, uv_v + done / 2);
    } else {
      convert_rows<0, 2>(t, t + stride, width - done, y0 + done, y0 + width + done, uv_u + done / 2, uv_v + done / 2);
    }
  }
  return {};
}

}  // namespace kestro::capture
