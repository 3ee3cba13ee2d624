#pragma once
// Cursor shapes for the viewer, which draws the host's cursor itself: each shape is sent
// once as a small RGBA PNG with its hotspot. On X11 the server hands out the current
// cursor as a premultiplied ARGB image with a serial that changes with the shape; the
// serial stands in for a cursor handle.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "session_types/capture_types.hpp"

namespace kestro::cursor {

// Cursors wider or taller than this are not sent.
inline constexpr std::uint32_t kMaxCursorSize = 256;

// One cursor image: premultiplied ARGB (alpha in the top byte), rows top-down.
struct CursorImage {
  std::uint64_t serial = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t hotspot_x = 0;
  std::uint32_t hotspot_y = 0;
  std::vector<std::uint32_t> argb;
};

// The image drawn over a background of one byte value: width x height x 4 bytes, each
// pixel blue, green, red, fourth byte (the background's value).
std::vector<std::uint8_t> render_cursor(const CursorImage& image, std::uint8_t fill);

// Straight (not premultiplied) RGBA from two renderings of the same cursor, one on black
// and one on white: what changed between them is the transparency, and the black one
// carries the colour premultiplied by alpha. Pixels that invert the background come out
// opaque white.
std::vector<std::uint8_t> rgba_from_renderings(std::span<const std::uint8_t> on_black,
                                               std::span<const std::uint8_t> on_white);

// An 8-bit RGBA PNG with the encoder's default settings; none when encoding fails.
std::optional<std::vector<std::uint8_t>> encode_png_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                         std::uint32_t height);

// The shape of a cursor image; none when it is empty, larger than 256 pixels either way,
// or cannot be encoded. Blocking work (PNG): run it on the blocking pool.
std::optional<CursorShape> capture_cursor_shape(const CursorImage& image);

// X11 has no "cursor showing" flag: a cursor counts as hidden when every pixel of its
// image is fully transparent (the usual way programs hide the pointer).
bool cursor_showing(const CursorImage& image);

// One reading of the pointer: position on the screen, whether a cursor shows, the shape's
// serial (the handle; 0 when there is none) and the image itself.
struct CursorReading {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool showing = false;
  std::uint64_t handle = 0;
  std::shared_ptr<const CursorImage> image;
};

class CursorSource {
 public:
  virtual ~CursorSource() = default;
  // The current cursor, or an error when it cannot be read (the caller skips the round).
  virtual Result<CursorReading> read() = 0;
};

// The X display's cursor through XFixes, on a connection of its own (reconnecting when
// the display goes away).
std::unique_ptr<CursorSource> make_x11_cursor_source();

// The current cursor's shape, read from the X display (for callers outside the cursor task).
std::optional<CursorShape> capture_cursor_shape();

}  // namespace kestro::cursor
