/*
 * Reads the pointer through XFixes on a private display connection and turns each reply into a
 * reading. Every read first makes sure the connection is alive and on the current input display,
 * then copies the pixels only if the serial has changed. Failed attempts to connect are spaced
 * out, so a caller that polls quickly gets errors meanwhile, not a new attempt each time.
 */
#include <chrono>
#include <string>
#include <utility>

#include "cursor/cursor.hpp"

// X headers last: X.h defines CursorShape and None as macros.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#undef CursorShape

#include "x11/display.hpp"
#include "x11/input_desktop.hpp"

namespace kestro::cursor {
namespace {

constexpr auto kReconnectInterval = std::chrono::seconds(1);

class XFixesCursorSource final : public CursorSource {
 public:
  Result<CursorReading> read() override {
    if (!connect()) return fail("cannot open the X display");
    XFixesCursorImage* raw = XFixesGetCursorImage(display_.get());
    if (!raw || x11::connection_lost(display_.get())) {
      if (raw) XFree(raw);
      return fail("cannot read the cursor");
    }
    // A new shape gets a newly allocated image; the old one is not overwritten, so readings
    // already handed out keep their pixels.
    if (!current_ || current_->serial != raw->cursor_serial) {
      auto image = std::make_shared<CursorImage>();
      image->serial = raw->cursor_serial;
      image->width = raw->width;
      image->height = raw->height;
      image->hotspot_x = raw->xhot;
      image->hotspot_y = raw->yhot;
      std::size_t n = static_cast<std::size_t>(raw->width) * raw->height;
      image->argb.resize(n);
      // Xlib hands the 32-bit pixels out in unsigned long.
      for (std::size_t i = 0; i < n; ++i) image->argb[i] = static_cast<std::uint32_t>(raw->pixels[i]);
      showing_ = cursor_showing(*image);
      current_ = std::move(image);
    }
    // Position is taken from each reply, while the image and its visibility may come from an
    // earlier one with the same serial.
    CursorReading reading{raw->x, raw->y, showing_, current_->serial, current_};
    XFree(raw);
    return reading;
  }

 private:
  bool connect() {
    // The cursor of the session at the console: follow it when the input display changes.
    std::string name = x11::input_display();
    if (display_ && !x11::connection_lost(display_.get()) && name == name_) return true;
    if (display_) {
      display_.reset();
      // Serials belong to one server, so the cached image must not survive a change of display.
      // Clearing tried_ lets the first attempt afterwards go ahead without the pause.
      current_.reset();
      tried_ = false;
    }
    auto now = std::chrono::steady_clock::now();
    if (tried_ && now - last_try_ < kReconnectInterval) return false;
    tried_ = true;
    last_try_ = now;
    auto display = x11::open_display(name);
    if (!display) return false;
    int event_base, error_base;
    if (!XFixesQueryExtension(display->get(), &event_base, &error_base)) return false;
    int major = 4, minor = 0;
    // XFixes expects the client to state its version before it makes other requests.
    XFixesQueryVersion(display->get(), &major, &minor);
    display_ = std::move(*display);
    name_ = name;
    return true;
  }

  x11::DisplayPtr display_;
  std::string name_;
  bool tried_ = false;
  std::chrono::steady_clock::time_point last_try_{};
  std::shared_ptr<const CursorImage> current_;
  bool showing_ = false;
};

}  // namespace

std::unique_ptr<CursorSource> make_x11_cursor_source() { return std::make_unique<XFixesCursorSource>(); }

// Opens a connection for this one call and closes it on return, sharing nothing with a running
// source.
std::optional<CursorShape> capture_cursor_shape() {
  XFixesCursorSource source;
  auto reading = source.read();
  if (!reading || !reading->image) return std::nullopt;
  return capture_cursor_shape(*reading->image);
}

}  // namespace kestro::cursor
