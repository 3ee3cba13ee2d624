/*
 * Checks the way from 32-bit pixels to H.264 in two stages. The conversion to I420 is compared
 * with hand-worked values and with a slow formula written out per pixel, for whole frames and for
 * changed row bands. The encoder tests then pass frames through convert, or convert_next followed
 * by show_next, before encode or repeat yields an access unit, whose NAL types tell key frames
 * from others. The allocation test works with the replaced operator new through two thread-local
 * variables: it switches counting on around the encoder calls and resets the count after each
 * frame.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "capture/convert.hpp"
#include "capture/hardware_encoder.hpp"
#include "capture/software_encoder.hpp"

// Counts the allocations of this program's threads while a thread has counting on. The
// sanitizers bring their own operator new, so there nothing is counted.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define ALLOCATIONS_UNCOUNTED 1
#endif
#endif
namespace {
// Thread-local, so allocations made meanwhile on other threads are not counted and the counter
// needs no lock.
thread_local bool t_counting = false;
thread_local std::size_t t_allocations = 0;
}  // namespace

#ifndef ALLOCATIONS_UNCOUNTED
// Replaces the global operator new for the whole test program. The standard array form forwards
// here too, but direct calls to malloc are not counted.
void* operator new(std::size_t size) {
  if (t_counting) ++t_allocations;
  // malloc(0) may return null, which would look like exhausted memory, so a request for zero bytes
  // asks for one.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// The compiler may pick the sized form, so both have to release with free what malloc handed out.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace kestro::capture {
namespace {

// NAL unit types of an Annex B access unit, in order.
std::vector<int> nal_types(const std::vector<std::uint8_t>& au) {
  std::vector<int> types;
  // Written as i + 3 < size, not i < size - 3, because the unsigned subtraction would wrap for
  // units shorter than three bytes. It also keeps the header byte after the start code readable. A
  // four-byte start code is found by its last three bytes.
  for (std::size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      // The type is the low five bits of the header byte: 0x67 gives 7, 0x65 gives 5.
      types.push_back(au[i + 3] & 0x1f);
      i += 3;
    }
  }
  return types;
}

bool contains(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

TEST(Convert, KnownTwoByTwo) {
  // Red, green, blue, white.
  const std::vector<std::uint8_t> rgba = {255, 0, 0, 0, 0, 255, 0, 0, 0, 0, 255, 0, 255, 255, 255, 0};
  std::vector<std::uint8_t> bgra = rgba;
  // Swapping bytes 0 and 2 of each pixel gives the same picture in the other order, so both runs
  // must produce the same output.
  for (std::size_t i = 0; i < bgra.size(); i += 4) std::swap(bgra[i], bgra[i + 2]);
  for (auto [frame, order] : {std::pair{rgba, PixelOrder::Rgba}, std::pair{bgra, PixelOrder::Bgra}}) {
    // Four Y bytes, then one U and one V for the single block. Red gives (66 * 255 >> 8) + 16 = 65
    // + 16 = 81. Each channel is 255 in two of the four pixels, so it averages (510 + 2) >> 2 =
    // 128, and for equal channels the chroma weights cancel out to 128.
    std::vector<std::uint8_t> out(6);
    ASSERT_TRUE(convert_to_i420(frame, 2, 2, order, out));
    // Y = ((66R + 129G + 25B) >> 8) + 16; the block average is (128, 128, 128) with rounding.
    EXPECT_EQ(out, (std::vector<std::uint8_t>{81, 144, 40, 235, 128, 128}));
  }
}

TEST(Convert, NegativeChromaAndChecks) {
  // One 2x2 block of pure green: U = ((-74*255) >> 8) + 128 = 54, V = ((-94*255) >> 8) + 128 = 34.
  std::vector<std::uint8_t> green(16, 0);
  for (int i = 0; i < 4; ++i) green[i * 4 + 1] = 255;
  std::vector<std::uint8_t> out(6);
  ASSERT_TRUE(convert_to_i420(green, 2, 2, PixelOrder::Bgra, out));
  // The shift rounds negative sums down: -74 * 255 = -18870, and -18870 / 256 = -73.7 becomes -74,
  // hence 54. A division would round towards zero and give 55.
  EXPECT_EQ(out, (std::vector<std::uint8_t>{144, 144, 144, 144, 54, 34}));
  // An output one byte short, then an input one pixel short: both must be refused rather than
  // overrun.
  EXPECT_FALSE(convert_to_i420(green, 2, 2, PixelOrder::Bgra, std::span(out).first(5)));
  EXPECT_FALSE(convert_to_i420(std::span(green).first(12), 2, 2, PixelOrder::Bgra, out));
  // Both buffers have the size that 3x2 works out to, 24 and 9 bytes, so the odd width alone is
  // the reason for the refusal.
  std::vector<std::uint8_t> odd(3 * 2 * 4);
  std::vector<std::uint8_t> odd_out(9);
  EXPECT_FALSE(convert_to_i420(odd, 3, 2, PixelOrder::Bgra, odd_out));
}

// The formula written out per pixel, for comparison with the fast path.
std::vector<std::uint8_t> reference_i420(const std::vector<std::uint8_t>& f, int w, int h, PixelOrder order) {
  // Red and blue sit at bytes 2 and 0 in BGRA and at 0 and 2 in RGBA; green is at byte 1 in both.
  const int r_at = order == PixelOrder::Bgra ? 2 : 0, b_at = 2 - r_at;
  std::vector<std::uint8_t> out(w * h * 3 / 2);
  auto px = [&](int x, int y, int c) { return static_cast<int>(f[(y * w + x) * 4 + c]); };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x)
      out[y * w + x] = ((66 * px(x, y, r_at) + 129 * px(x, y, 1) + 25 * px(x, y, b_at)) >> 8) + 16;
  }
  for (int y = 0; y < h / 2; ++y) {
    for (int x = 0; x < w / 2; ++x) {
      int avg[3];
      for (int c = 0; c < 3; ++c) {
        // Adding 2 before the shift rounds the average of the four pixels to the nearest value
        // instead of down.
        avg[c] = (px(2 * x, 2 * y, c) + px(2 * x + 1, 2 * y, c) + px(2 * x, 2 * y + 1, c) +
                  px(2 * x + 1, 2 * y + 1, c) + 2) >>
                 2;
      }
      int r = avg[r_at], g = avg[1], b = avg[b_at];
      // The U plane follows the w * h luma bytes and V follows U after another quarter of that.
      // For 64x64, U starts at 4096, V at 5120, and the buffer ends at 6144.
      out[w * h + y * (w / 2) + x] = ((-38 * r - 74 * g + 112 * b) >> 8) + 128;
      out[w * h * 5 / 4 + y * (w / 2) + x] = ((112 * r - 94 * g - 18 * b) >> 8) + 128;
    }
  }
  return out;
}

TEST(Convert, FastPathMatchesTheFormula) {
  std::uint32_t seed = 12345;
  // Widths 38 and 1366 are not multiples of 8 or 16, so code that handles pixels in blocks must
  // also get the rest of a row right.
  for (auto [w, h] : {std::pair{2, 2}, std::pair{16, 2}, std::pair{38, 6}, std::pair{1366, 8}, std::pair{64, 64}}) {
    std::vector<std::uint8_t> frame(w * h * 4);
    for (auto& b : frame) {
      seed = seed * 1103515245 + 12345;
      // Takes higher bits of the generator, as its low bits repeat after a short period. The fixed
      // seed makes a failure repeatable.
      b = static_cast<std::uint8_t>(seed >> 16);
    }
    // Extremes too: black, white and saturated channels.
    for (int i = 0; i < 8 && i * 4 < static_cast<int>(frame.size()); ++i) frame[i * 4 + i % 3] = (i % 2) ? 255 : 0;
    for (PixelOrder order : {PixelOrder::Bgra, PixelOrder::Rgba}) {
      std::vector<std::uint8_t> out(w * h * 3 / 2);
      ASSERT_TRUE(convert_to_i420(frame, w, h, order, out));
      EXPECT_EQ(out, reference_i420(frame, w, h, order)) << w << "x" << h;
    }
  }
}

TEST(Convert, ChangedRowsOnlyGiveTheWholeConversion) {
  const std::uint32_t w = 70, h = 20;
  std::uint32_t seed = 99;
  auto noise = [&](std::vector<std::uint8_t>& frame, std::uint32_t first, std::uint32_t end) {
    for (std::size_t i = std::size_t{first} * w * 4; i < std::size_t{end} * w * 4; ++i) {
      seed = seed * 1103515245 + 12345;
      frame[i] = static_cast<std::uint8_t>(seed >> 16);
    }
  };
  // (first, end) of the changed band: odd edges take their row pair along.
  for (auto [first, end] : {std::pair{0u, 20u}, std::pair{4u, 6u}, std::pair{3u, 8u}, std::pair{7u, 7u},
                            std::pair{19u, 20u}, std::pair{0u, 1u}}) {
    std::vector<std::uint8_t> frame(w * h * 4);
    noise(frame, 0, h);
    std::vector<std::uint8_t> out(w * h * 3 / 2);
    ASSERT_TRUE(convert_to_i420(frame, w, h, PixelOrder::Bgra, out));
    // New noise goes into the band alone, after a whole conversion. A changed row that the next
    // call misses keeps its old output and fails the comparison.
    noise(frame, first, end);
    // The end row is exclusive, so 7-7 is an empty band. Two rows share their chroma: 3-8 has to
    // redo rows 2 to 7, and 19-20 rows 18 and 19.
    ASSERT_TRUE(convert_rows_to_i420(frame, w, h, PixelOrder::Bgra, out, first, end));
    EXPECT_EQ(out, reference_i420(frame, w, h, PixelOrder::Bgra)) << first << "-" << end;
  }
}

TEST(HardwareEncoder, NoneOnThisPlatform) {
  auto hw = make_hardware_encoder(1920, 1080, 30, 4000);
  ASSERT_FALSE(hw);
  EXPECT_EQ(hw.error().to_string(), "no hardware H.264 encoder found");
}

// The data folder and the download address lead nowhere, so the encoder has to load the library
// installed on the system.
OpenH264Source system_source() {
  OpenH264Source s;
  s.data_dir = "/nonexistent-kestro-test";
  s.base_url = "http://127.0.0.1:1";
  return s;
}

TEST(SoftwareEncoder, FirstSampleHoldsParameterSetsAndIdr) {
  auto enc = SoftwareEncoder::create(640, 360, 30, 2000, system_source(), nullptr);
  ASSERT_TRUE(enc) << enc.error().to_string();
  EXPECT_EQ((*enc)->library_version(), "2.3.1");
  std::vector<std::uint8_t> frame(640 * 360 * 4);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE((*enc)->convert(frame, PixelOrder::Bgra));
  // No key frame is asked for, yet the first unit must be one, since a decoder has nothing earlier
  // to refer to.
  auto first = (*enc)->encode(false, 0);
  ASSERT_TRUE(first) << first.error().to_string();
  auto types = nal_types(*first);
  // Must stop the test on failure, because the next checks index the first two entries.
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types[0], 7);  // SPS
  EXPECT_EQ(types[1], 8);  // PPS
  EXPECT_TRUE(contains(types, 5));

  auto second = (*enc)->encode(false, 33);
  ASSERT_TRUE(second);
  EXPECT_FALSE(contains(nal_types(*second), 5));
  auto forced = (*enc)->encode(true, 66);
  ASSERT_TRUE(forced);
  EXPECT_TRUE(contains(nal_types(*forced), 5));
}

// A frame converted into the picture the encoder is not reading, then shown: each picture is
// a frame behind the other, so every band converted must also bring it up to date.
TEST(SoftwareEncoder, TwoPicturesHoldTheWholeConversion) {
  const std::uint32_t w = 64, h = 32;
  auto enc = SoftwareEncoder::create(w, h, 30, 2000, system_source(), nullptr);
  ASSERT_TRUE(enc) << enc.error().to_string();
  std::uint32_t seed = 7;
  std::vector<std::uint8_t> frame(w * h * 4);
  auto noise = [&](std::uint32_t first, std::uint32_t end) {
    for (std::size_t i = std::size_t{first} * w * 4; i < std::size_t{end} * w * 4; ++i) {
      seed = seed * 1103515245 + 12345;
      frame[i] = static_cast<std::uint8_t>(seed >> 16);
    }
  };
  noise(0, h);
  // Bands of every kind in a row, with a refresh (nothing shown) between some.
  int step = 0;
  // The empty band 3-3 right after 20-27 is the telling case: no pixel changes, but the picture
  // now written has not yet received rows 20 to 27. Likewise, the second step writes a picture
  // that the first full conversion did not touch.
  for (auto [first, end] : {std::pair{0u, 32u}, std::pair{4u, 6u}, std::pair{20u, 27u}, std::pair{3u, 3u},
                            std::pair{0u, 1u}, std::pair{31u, 32u}, std::pair{9u, 24u}, std::pair{5u, 8u}}) {
    noise(first, end);
    ASSERT_TRUE((*enc)->convert_next(frame, PixelOrder::Bgra, first, end));
    (*enc)->show_next();
    const auto shown = (*enc)->i420();
    EXPECT_EQ(std::vector<std::uint8_t>(shown.begin(), shown.end()), reference_i420(frame, w, h, PixelOrder::Bgra))
        << "step " << step << ": " << first << "-" << end;
    ++step;
  }
}

// Once its buffers have grown, a frame costs the encoder no allocation: converted, encoded
// into a buffer used before, or repeated.
TEST(SoftwareEncoder, FramesAfterTheFirstAllocateNothing) {
#ifdef ALLOCATIONS_UNCOUNTED
  GTEST_SKIP() << "a sanitizer's allocator counts nothing here";
#endif
  const std::uint32_t w = 320, h = 192;
  auto enc = SoftwareEncoder::create(w, h, 30, 2000, system_source(), nullptr);
  ASSERT_TRUE(enc) << enc.error().to_string();
  std::vector<std::uint8_t> frame(w * h * 4);
  std::vector<std::uint8_t> au;
  std::size_t counted = 0;
  for (int i = 0; i < 60; ++i) {
    // A square moving over stripes; still for the last frames (repeats).
    if (i < 45) {
      for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
          // The left edge reaches at most 44 * 4 = 176, so the 32-pixel square stays inside the
          // 320-pixel row and never wraps.
          const bool square = x >= std::uint32_t(i * 4) % w && x < std::uint32_t(i * 4) % w + 32 && y >= 40 && y < 72;
          const std::uint8_t v = square ? 250 : static_cast<std::uint8_t>((y / 4) * 13);
          std::uint8_t* px = &frame[(std::size_t{y} * w + x) * 4];
          px[0] = v, px[1] = static_cast<std::uint8_t>(v / 2), px[2] = static_cast<std::uint8_t>(255 - v);
        }
      }
    }
    // The buffers reach their size within the first frames (two key frames among them); the
    // rest are counted.
    t_counting = i >= 10;
    if (i < 45) {
      // The square covers rows 40 to 71 and the stripes stand still, so this band holds all that
      // changes from one frame to the next.
      ASSERT_TRUE((*enc)->convert_next(frame, PixelOrder::Bgra, 40, 72));
      (*enc)->show_next();
      // Frame 5 forces the second key frame, well before counting starts at frame 10. Passing au
      // back in lets its capacity be used again.
      ASSERT_TRUE((*enc)->encode(i == 5, static_cast<std::uint64_t>(i) * 33, au));
    } else {
      ASSERT_TRUE((*enc)->repeat(static_cast<std::uint64_t>(i) * 33, au));
    }
    // Counting stops before the checks below, whose messages may allocate on this same thread.
    t_counting = false;
    EXPECT_FALSE(au.empty()) << "frame " << i;
    if (i >= 10) counted += t_allocations;
    t_allocations = 0;
  }
  EXPECT_EQ(counted, 0u);
}

TEST(SoftwareEncoder, SizeLimit) {
  struct Case {
    std::uint32_t w, h;
    bool ok;
  };
  // The limit is on the sides, not the area: 5120x1440 has fewer pixels than 3840x2160 but is too
  // wide. 2162x2162 is smaller still, yet its short side exceeds 2160 whichever way it is turned.
  for (Case c : {Case{5120, 1440, false}, Case{3840, 2160, true}, Case{2160, 3840, true}, Case{2162, 2162, false}}) {
    auto enc = SoftwareEncoder::create(c.w, c.h, 30, 4000, system_source(), nullptr);
    // Creation succeeds even for a size beyond the limit; the refusal comes with the first encode.
    ASSERT_TRUE(enc) << enc.error().to_string();
    auto out = (*enc)->encode(true, 0);
    EXPECT_EQ(out.has_value(), c.ok) << c.w << "x" << c.h;
    if (!c.ok) {
      EXPECT_EQ(out.error().to_string(),
                "encoding frame: Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical");
    } else {
      EXPECT_FALSE(out->empty());
    }
  }
}

}  // namespace
}  // namespace kestro::capture
