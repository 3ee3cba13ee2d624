/*
 * Turns a captured cursor image into a PNG with straight alpha. capture_cursor_shape() checks the
 * image, has it drawn once over black and once over white, recovers colour and alpha from the
 * difference between the two, and encodes the result. The drawings hold blue, green and red in
 * that order, while the recovered pixels are RGBA. The functions share no state.
 */
#include "cursor/cursor.hpp"

#include <png.h>

#include <algorithm>
#include <cstring>

namespace kestro::cursor {

std::vector<std::uint8_t> render_cursor(const CursorImage& image, std::uint8_t fill) {
  std::size_t pixels = static_cast<std::size_t>(image.width) * image.height;
  std::vector<std::uint8_t> out(pixels * 4, fill);
  // Pixels missing from argb keep the fill value, so they later come out as transparent.
  std::size_t available = std::min(pixels, image.argb.size());
  for (std::size_t i = 0; i < available; ++i) {
    std::uint32_t p = image.argb[i];
    unsigned alpha = p >> 24;
    // For 0x80400000, alpha is 128. Over white the background adds 255 * 127 / 255 = 127, so red
    // is 64 + 127 = 191; over black it stays 64.
    unsigned background = fill * (255 - alpha) / 255;  // premultiplied "over"
    auto channel = [&](unsigned shift) {
      return static_cast<std::uint8_t>(std::min(255u, ((p >> shift) & 0xFF) + background));
    };
    out[i * 4 + 0] = channel(0);   // blue
    out[i * 4 + 1] = channel(8);   // green
    out[i * 4 + 2] = channel(16);  // red
  }
  return out;
}

std::vector<std::uint8_t> rgba_from_renderings(std::span<const std::uint8_t> on_black,
                                               std::span<const std::uint8_t> on_white) {
  std::size_t n = std::min(on_black.size(), on_white.size()) / 4;
  std::vector<std::uint8_t> out(n * 4, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* b = &on_black[i * 4];
    const std::uint8_t* w = &on_white[i * 4];
    int d = (w[0] + w[1] + w[2]) - (b[0] + b[1] + b[2]);  // -765..765
    // An opaque pixel looks the same on both, giving d = 0 and alpha 255; a clear one gives 765
    // and alpha 0. In the example above d = 3 * 127 = 381, so alpha is 128 again and red becomes
    // 64 * 255 / 128 = 127.
    int alpha = std::min(255, 255 - d / 3);               // division truncates toward zero
    if (alpha <= 0) continue;                             // stays 0, 0, 0, 0
    auto straight = [&](std::uint8_t c) { return static_cast<std::uint8_t>(std::min(255, c * 255 / alpha)); };
    out[i * 4 + 0] = straight(b[2]);  // red
    out[i * 4 + 1] = straight(b[1]);  // green
    out[i * 4 + 2] = straight(b[0]);  // blue
    out[i * 4 + 3] = static_cast<std::uint8_t>(alpha);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> encode_png_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                         std::uint32_t height) {
  if (width == 0 || height == 0 || rgba.size() < static_cast<std::size_t>(width) * height * 4) return std::nullopt;
  png_image image;
  std::memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only reports the size needed; the second call does the writing.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

std::optional<CursorShape> capture_cursor_shape(const CursorImage& image) {
  if (image.width == 0 || image.height == 0) return std::nullopt;
  if (image.width > kMaxCursorSize || image.height > kMaxCursorSize) return std::nullopt;
  // A short pixel buffer is refused here, although render_cursor() would pad it.
  if (image.argb.size() < static_cast<std::size_t>(image.width) * image.height) return std::nullopt;
  auto black = render_cursor(image, 0);
  auto white = render_cursor(image, 255);
  auto rgba = rgba_from_renderings(black, white);
  auto png = encode_png_rgba(rgba, image.width, image.height);
  if (!png) return std::nullopt;
  return CursorShape{std::move(*png), image.width, image.height, image.hotspot_x, image.hotspot_y};
}

// False for an image without pixels.
bool cursor_showing(const CursorImage& image) {
  return std::any_of(image.argb.begin(), image.argb.end(), [](std::uint32_t p) { return (p >> 24) != 0; });
}

}  // namespace kestro::cursor
