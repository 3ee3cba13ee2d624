#pragma once
// The X11 platform module: every X connection of the process (capture, input, cursor,
// clipboard, monitor queries, desktop following) is opened here, so one policy holds
// for all of them. Internal to the modules that talk to X: Xlib's macros must not leak
// into public headers.
//
// - Protocol errors (a requestor window that vanished, an SHM attach the server
//   refused) are recorded against the connection they came from and read with
//   take_x_error. The one error handler never ends the process and never calls another
//   handler; errors of connections opened elsewhere are only counted.
// - A connection whose X server went away is marked lost (connection_lost) instead of
//   ending the process; its owner drops it and opens a new one.
// - libXext keeps one process-wide record of the connections that use its extension
//   code and frees it, without a lock, when the last of them closes; a thread setting
//   up another connection at that moment writes into freed memory. The module keeps one
//   connection per display open for the life of the process (the shared connection
//   below), set up for every extension we use, so that record is never freed.

#include <X11/Xlib.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kestro::x11 {

struct DisplayCloser {
  void operator()(Display* display) const;
};
// An owned connection; closing it goes through the module (a lost one too).
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Opens a connection to the named X display ("" = $DISPLAY).
Result<DisplayPtr> open_display(std::string_view name);

// Opens the display that the calling thread follows (see input_desktop.hpp).
Result<DisplayPtr> open_input_display();

// The first error code recorded on the connection since the last call (0 = none).
int take_x_error(Display* display);

// Waits until the server has handled every request so far, then take_x_error.
int sync_x_errors(Display* display);

// True once the connection's X server went away (or the connection broke).
bool connection_lost(Display* display);

std::string x_error_text(Display* display, int code);

// X errors that arrived on connections the module did not open (counted, else ignored).
std::uint64_t stray_error_count();

// The module's long-lived connection to one display, for short queries (the monitor
// list) from any thread: one holder at a time, never closed while the process runs.
class SharedDisplay {
 public:
  Display* get() const { return display_; }

 private:
  friend Result<SharedDisplay> lock_shared_display(std::string_view name);
  SharedDisplay(std::unique_lock<std::mutex> lock, Display* display) : lock_(std::move(lock)), display_(display) {}
  std::unique_lock<std::mutex> lock_;
  Display* display_;
};

// Locks the shared connection to the named display, opening it first if needed (a lost
// one is replaced).
Result<SharedDisplay> lock_shared_display(std::string_view name);

// The shared connection to the display the calling thread follows.
Result<SharedDisplay> lock_shared_input_display();

}  // namespace kestro::x11
