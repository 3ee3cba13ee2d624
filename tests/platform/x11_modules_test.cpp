// Every X module with its connection open (capture, clipboard, cursor, input), then an
// X error on a third connection: nothing spins, nothing ends the process, the modules
// go on working, and the error is recorded only where it came from.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "capture/monitors.hpp"
#include "capture/screen_capturer.hpp"
#include "clipboard/x11_clipboard.hpp"
#include "cursor/cursor.hpp"
#include "input/xtest_backend.hpp"

// X headers last: X.h defines None, Bool and CursorShape as macros.
#include "x11/display.hpp"

namespace kestro {
namespace {

constexpr Window kNoWindow = 0x1fffffff;

TEST(X11Modules, ErrorOnAThirdConnectionWithEveryModuleConnected) {
  auto rect = capture::monitor_rect(0);
  ASSERT_TRUE(rect) << rect.error().to_string();
  auto capturer = capture::open_grab_capturer("", *rect);
  ASSERT_TRUE(capturer) << capturer.error().to_string();
  X11Clipboard clipboard;
  ASSERT_TRUE(clipboard.ok());
  ASSERT_TRUE(clipboard.own({{{"UTF8_STRING", "before"}}, {}}));
  auto cursor = cursor::make_x11_cursor_source();
  ASSERT_TRUE(cursor->read());
  input::XTestBackend input;
  input.begin_message();
  input.perform(input::step::Move{{10, 10}});
  input.end_message();

  // A connection of the module and one opened behind its back.
  auto third = x11::open_display("");
  ASSERT_TRUE(third);
  Display* foreign = XOpenDisplay(nullptr);
  ASSERT_NE(foreign, nullptr);
  const auto stray_before = x11::stray_error_count();
  for (int i = 0; i < 3; ++i) {
    XUnmapWindow(third->get(), kNoWindow);
    XUnmapWindow(foreign, kNoWindow);
  }
  XSync(foreign, False);
  EXPECT_EQ(x11::sync_x_errors(third->get()), BadWindow);
  EXPECT_EQ(x11::stray_error_count(), stray_before + 3);
  XCloseDisplay(foreign);

  // The modules are unharmed and still answer.
  auto frame = (*capturer)->capture(std::chrono::milliseconds(500));
  ASSERT_TRUE(frame) << frame.error().to_string();
  EXPECT_TRUE(frame->has_value());
  EXPECT_EQ(clipboard.read("UTF8_STRING"), std::optional<std::string>("before"));
  auto reading = cursor->read();
  ASSERT_TRUE(reading) << reading.error().to_string();
  input.begin_message();
  input.perform(input::step::Move{{20, 20}});
  input.end_message();
  EXPECT_FALSE(capture::list_monitors().empty());
}

}  // namespace
}  // namespace kestro
