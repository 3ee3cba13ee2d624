// The cursor as a real X server reports it.

#include <gtest/gtest.h>

#include "cursor/cursor.hpp"
#include "png_decode.hpp"

// X headers last: X.h defines None and CursorShape as macros.
#include <X11/Xlib.h>
#include <X11/cursorfont.h>

namespace kestro::cursor {
namespace {

TEST(X11Cursor, ReadsPositionSerialAndShape) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  Window root = DefaultRootWindow(display);
  XWarpPointer(display, 0L, root, 0, 0, 0, 0, 100, 200);
  XSync(display, False);

  auto source = make_x11_cursor_source();
  auto first = source->read();
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->x, 100);
  EXPECT_EQ(first->y, 200);
  EXPECT_TRUE(first->showing);
  EXPECT_NE(first->handle, 0u);
  ASSERT_TRUE(first->image);
  auto shape = capture_cursor_shape(*first->image);
  ASSERT_TRUE(shape);
  auto decoded = decode_png(shape->png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, shape->width);
  EXPECT_LE(shape->hotspot_x, shape->width);

  // Another shape: another serial. The same shape again: the same one.
  Cursor hand = XCreateFontCursor(display, XC_hand2);
  XDefineCursor(display, root, hand);
  XSync(display, False);
  auto second = source->read();
  ASSERT_TRUE(second);
  EXPECT_NE(second->handle, first->handle);
  EXPECT_TRUE(second->showing);
  auto again = source->read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->handle, second->handle);

  // A blank cursor is a hidden one.
  Pixmap empty = XCreatePixmap(display, root, 1, 1, 1);
  XColor black{};
  Cursor blank = XCreatePixmapCursor(display, empty, empty, &black, &black, 0, 0);
  XDefineCursor(display, root, blank);
  XSync(display, False);
  auto hidden = source->read();
  ASSERT_TRUE(hidden);
  EXPECT_FALSE(hidden->showing);
  EXPECT_NE(hidden->handle, second->handle);

  XUndefineCursor(display, root);
  XFreeCursor(display, hand);
  XFreeCursor(display, blank);
  XFreePixmap(display, empty);
  XCloseDisplay(display);
}

}  // namespace
}  // namespace kestro::cursor
