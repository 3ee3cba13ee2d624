#pragma once
// Small Xlib helpers shared by the capturers and the monitor list. Internal: Xlib's
// macros must not leak into public headers.

#include <X11/Xlib.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kestro::capture {

// Our connections record their X protocol errors instead of handing them to Xlib's
// default handler, which would end the process (an SHM attach that the server refuses,
// a grab of a rectangle that no longer exists). Errors of other connections go on to
// the handler that was installed before.
struct DisplayCloser {
  void operator()(Display* display) const;
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Opens a connection to the named X display ("" = $DISPLAY).
Result<DisplayPtr> open_display(std::string_view name);

// Opens the display that the calling thread follows (see input_desktop.hpp).
Result<DisplayPtr> open_input_display();

// The first error code recorded on the connection since the last call (0 = none).
int take_x_error(Display* display);

// Waits until the server has handled every request so far, then take_x_error.
int sync_x_errors(Display* display);

std::string x_error_text(Display* display, int code);

}  // namespace kestro::capture
