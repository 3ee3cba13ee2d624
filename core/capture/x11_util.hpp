#pragma once
// Small Xlib helpers shared by the capturers and the monitor list.

#include <X11/Xlib.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kestro::capture {

struct DisplayCloser {
  void operator()(Display* display) const {
    if (display) XCloseDisplay(display);
  }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Opens a connection to the named X display ("" = $DISPLAY).
Result<DisplayPtr> open_display(std::string_view name);

// Opens the display that the calling thread follows (see input_desktop.hpp).
Result<DisplayPtr> open_input_display();

// Catches X protocol errors of the calling thread while it lives. Xlib's default
// handler ends the process, so an error we expect (an SHM attach the server refuses)
// must be trapped; errors of other threads go on to the handler that was there before.
class XErrorTrap {
 public:
  explicit XErrorTrap(Display* display);
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

  // Waits for the server to answer everything sent so far and returns the first error code (0 = none).
  int sync();

 private:
  Display* display_;
  XErrorTrap* outer_;
};

}  // namespace kestro::capture
