/*
 * Checks the cursor code on images built in memory, so no X display is needed. The derivation
 * tests compare the bytes recovered from a black and a white rendering directly, while the capture
 * test for an opaque cursor decodes the PNG again and compares its pixels. Size limits and the
 * hidden-cursor rule are checked through their yes-or-no results alone.
 */
#include <gtest/gtest.h>

#include "cursor/cursor.hpp"
#include "png_decode.hpp"

namespace kestro::cursor {
namespace {

std::vector<std::uint8_t> bgrx(std::initializer_list<std::uint8_t> bytes) { return bytes; }

struct RenderCase {
  const char* what;
  std::vector<std::uint8_t> on_black;  // one pixel, B G R X
  std::vector<std::uint8_t> on_white;
  std::vector<std::uint8_t> rgba;
};

TEST(CursorDerivation, PixelsFromTheirTwoRenderings) {
  // Alpha is 255 less the rise from black to white: for half-transparent red, green rises from 0
  // to 127, so alpha is 128, and red is 64 * 255 / 128, cut to 127. The fourth byte goes from 0 to
  // 255 even in the opaque row, so it must not count as a change.
  const RenderCase cases[] = {
      {"opaque colour", bgrx({30, 20, 10, 0}), bgrx({30, 20, 10, 255}), {10, 20, 30, 255}},
      {"transparent", bgrx({0, 0, 0, 0}), bgrx({255, 255, 255, 255}), {0, 0, 0, 0}},
      {"inverting white on black", bgrx({255, 255, 255, 0}), bgrx({0, 0, 0, 255}), {255, 255, 255, 255}},
      {"half-transparent black", bgrx({0, 0, 0, 0}), bgrx({128, 128, 128, 255}), {0, 0, 0, 127}},
      {"half-transparent red", bgrx({0, 0, 64, 0}), bgrx({127, 127, 191, 255}), {127, 0, 0, 128}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rgba_from_renderings(c.on_black, c.on_white), c.rgba) << c.what;
  }
}

// The hotspot coordinates differ, so a swap of x and y would show.
CursorImage solid(std::uint32_t w, std::uint32_t h, std::uint32_t argb) {
  return CursorImage{7, w, h, 3, 4, std::vector<std::uint32_t>(static_cast<std::size_t>(w) * h, argb)};
}

TEST(CursorDerivation, PremultipliedImagesComeBackStraight) {
  CursorImage image = solid(2, 1, 0);
  image.argb = {0x80400000u /* half-transparent red, premultiplied */, 0x00000000u};
  auto rgba = rgba_from_renderings(render_cursor(image, 0), render_cursor(image, 255));
  EXPECT_EQ(rgba, (std::vector<std::uint8_t>{127, 0, 0, 128, 0, 0, 0, 0}));
}

TEST(CursorShapeCapture, OpaqueCursorKeepsItsColoursAndHotspot) {
  auto shape = capture_cursor_shape(solid(32, 32, 0xFF336699u));
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->width, 32u);
  EXPECT_EQ(shape->height, 32u);
  EXPECT_EQ(shape->hotspot_x, 3u);
  EXPECT_EQ(shape->hotspot_y, 4u);
  auto decoded = decode_png(shape->png);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->width, 32u);
  ASSERT_EQ(decoded->height, 32u);
  // The three colour bytes all differ, so channels in the wrong order would fail here.
  for (std::size_t i = 0; i < decoded->rgba.size(); i += 4) {
    ASSERT_EQ(decoded->rgba[i + 0], 0x33);
    ASSERT_EQ(decoded->rgba[i + 1], 0x66);
    ASSERT_EQ(decoded->rgba[i + 2], 0x99);
    ASSERT_EQ(decoded->rgba[i + 3], 0xFF);
  }
}

TEST(CursorShapeCapture, SizeLimits) {
  EXPECT_TRUE(capture_cursor_shape(solid(256, 256, 0xFF000000u)));
  EXPECT_FALSE(capture_cursor_shape(solid(257, 1, 0xFF000000u)));
  EXPECT_FALSE(capture_cursor_shape(solid(1, 257, 0xFF000000u)));
  EXPECT_FALSE(capture_cursor_shape(solid(0, 0, 0)));
  CursorImage short_pixels = solid(4, 4, 0xFF000000u);
  // A 4 x 4 image needs 16 pixels; with 3 it must be refused, not read past its end.
  short_pixels.argb.resize(3);
  EXPECT_FALSE(capture_cursor_shape(short_pixels));
}

TEST(CursorShowing, AFullyTransparentImageIsAHiddenCursor) {
  EXPECT_FALSE(cursor_showing(solid(16, 16, 0x00000000u)));
  CursorImage one_dot = solid(16, 16, 0);
  // Alpha 1 in a single pixel is enough to count as showing.
  one_dot.argb[40] = 0x01000000u;
  EXPECT_TRUE(cursor_showing(one_dot));
}

}  // namespace
}  // namespace kestro::cursor
