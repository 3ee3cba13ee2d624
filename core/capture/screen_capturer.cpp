/*
 * Reads one monitor's pixels from an X server, through shared memory or a core request, and with
 * XDamage only after something on it was drawn. capture() runs the common loop: check the layout
 * about once a second, drain X events, sleep on the connection until the monitor is dirty or time
 * is up, then call the subclass's read_pixels(). drain_events() gathers the changed rows and the
 * time of change, which capture() hands out with the frame and resets. A capturer works only after
 * its open() has succeeded.
 */
#include "capture/screen_capturer.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "capture/monitors.hpp"
#include "x11/display.hpp"

// After our headers: X.h defines names our types use.
#include <X11/Xlib-xcb.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <xcb/xcb.h>

namespace kestro::capture {
namespace {

using Clock = std::chrono::steady_clock;

// How often a capturer checks that its monitor still has the size it was opened with
// (the X server may send no event for a layout change).
constexpr auto kLayoutCheck = std::chrono::seconds(1);

// Edges are half-open, so damage covering x 0 to 1920 doesn't touch a monitor that starts at x
// 1920.
bool intersects(const XRectangle& r, const MonitorRect& m) {
  long rx1 = r.x, ry1 = r.y, rx2 = rx1 + r.width, ry2 = ry1 + r.height;
  long mx1 = m.x, my1 = m.y, mx2 = mx1 + m.width, my2 = my1 + m.height;
  return rx1 < mx2 && mx1 < rx2 && ry1 < my2 && my1 < ry2;
}

// Subclasses supply the storage and the read. Their destructors run before display_ goes, so they
// may still talk to the server. The damage and region objects are not freed by hand: the server
// drops them when the connection closes.
class X11Capturer : public ScreenCapturer {
 public:
  const MonitorRect& rect() const override { return rect_; }
  // dirty_ makes the next capture skip its wait, and whole_ makes its band cover all rows.
  void invalidate() override { dirty_ = whole_ = true; }
  bool layout_changed() const override { return layout_changed_; }

  Result<std::optional<CpuFrame>> capture(std::chrono::milliseconds timeout) override {
    Display* dpy = display_.get();
    if (Clock::now() - last_layout_check_ >= kLayoutCheck) {
      last_layout_check_ = Clock::now();
      // A failure to list the monitors ends here too. The flag is not cleared again, so the owner
      // has to open a new capturer.
      if (auto changed = check_layout(); !changed) {
        layout_changed_ = true;
        return fail(std::move(changed.error()));
      }
    }
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      // Draining comes before the deadline check, so a timeout of zero still picks up a change
      // that is already waiting.
      drain_events();
      if (dirty_) break;
      auto now = Clock::now();
      if (now >= deadline) return std::optional<CpuFrame>{};
      // Buffered requests must reach the server before we sleep. XPending then finds events Xlib
      // has already read from the socket, for which poll would not wake.
      XFlush(dpy);
      if (XPending(dpy) > 0) continue;
      pollfd pfd{ConnectionNumber(dpy), POLLIN, 0};
      // Rounded up: 0.4 ms cut to 0 would make the loop spin until the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      int rc = ::poll(&pfd, 1, static_cast<int>(left.count()));
      // An interrupted poll goes round again with the time left worked out anew.
      if (rc < 0 && errno != EINTR) return fail(Error::os("poll", errno));
      if (rc > 0 && (pfd.revents & (POLLHUP | POLLERR))) return fail("the X server closed the connection");
    }
    // The damage was taken off the server before the pixels are read, so drawing that lands in
    // between raises a new event and is at worst captured twice.
    dirty_ = false;
    auto captured_at = Clock::now();
    auto pixels = read_pixels();
    if (!pixels) return fail(std::move(pixels.error()));
    CpuFrame frame{*pixels, width_, height_, captured_at};
    frame.first_row = whole_ ? 0 : band_first_;
    frame.end_row = whole_ ? height_ : band_end_;
    frame.changed_at = changed_at_;
    // Without XDamage nobody reports rows, so the next band must be the whole monitor again.
    whole_ = !has_damage_;
    // The empty band is inverted so that min and max can grow it: on 1080 rows it starts as 1080
    // to 0, and damage on rows 100 to 140 makes it 100 to 140.
    band_first_ = height_;
    band_end_ = 0;
    changed_at_.reset();
    return std::optional<CpuFrame>(frame);
  }

 protected:
  Result<void> open_common(const std::string& name, const MonitorRect& rect) {
    auto display = x11::open_display(name);
    if (!display) return fail(std::move(display.error()));
    display_ = std::move(*display);
    Display* dpy = display_.get();
    rect_ = rect;
    // Rounded down to even, since the encoder's chroma planes have half the width and height: 1367
    // becomes 1366.
    width_ = rect.width & ~1u;
    height_ = rect.height & ~1u;
    if (width_ == 0 || height_ == 0) return fail(fmt::format("monitor of {}x{} pixels", rect.width, rect.height));
    root_ = DefaultRootWindow(dpy);
    XWindowAttributes attrs{};
    XGetWindowAttributes(dpy, root_, &attrs);
    // The server refuses an image request that reaches outside the root window, so this is caught
    // at opening rather than at the first read.
    if (rect.x < 0 || rect.y < 0 || rect.x + static_cast<long>(width_) > attrs.width ||
        rect.y + static_cast<long>(height_) > attrs.height) {
      return fail(fmt::format("monitor {}x{}+{}+{} lies outside the {}x{} screen", rect.width, rect.height, rect.x,
                              rect.y, attrs.width, attrs.height));
    }
    Visual* visual = DefaultVisual(dpy, DefaultScreen(dpy));
    depth_ = DefaultDepth(dpy, DefaultScreen(dpy));
    visual_ = visual;
    int event_base = 0, error_base = 0;
    // XFixes is needed as well, because the damaged area is fetched as one of its regions.
    if (XDamageQueryExtension(dpy, &damage_event_, &error_base) &&
        XFixesQueryExtension(dpy, &event_base, &error_base)) {
      damage_ = XDamageCreate(dpy, root_, XDamageReportNonEmpty);
      region_ = XFixesCreateRegion(dpy, nullptr, 0);
    }
    // Without XDamage every capture reads the screen.
    has_damage_ = damage_ != 0;
    dirty_ = whole_ = true;
    last_layout_check_ = Clock::now();
    // XDamageCreate returns an id before the server has answered, so a refusal shows only after
    // this round trip.
    if (int code = x11::sync_x_errors(dpy)) return fail(Error(x11::x_error_text(dpy, code)).context("XDamageCreate"));
    return {};
  }

  // Together these conditions mean the bytes B,G,R,X in memory, the layout CpuFrame promises.
  Result<void> check_pixel_format(const XImage* image) {
    if (image->bits_per_pixel != 32 || image->byte_order != LSBFirst || image->red_mask != 0xff0000 ||
        image->green_mask != 0xff00 || image->blue_mask != 0xff) {
      return fail(
          fmt::format("unsupported X pixel format (depth {}, {} bits per pixel)", image->depth, image->bits_per_pixel));
    }
    return {};
  }

  // Returns width_ * height_ * 4 bytes without padding, in storage of the subclass that the next
  // call may overwrite.
  virtual Result<std::span<const std::uint8_t>> read_pixels() = 0;

  // The server reports damage once and then stays silent until it is subtracted. A batch with a
  // damage event must therefore reach the subtract below, even when the drawing was on another
  // monitor.
  void drain_events() {
    Display* dpy = display_.get();
    // Always dirty, so capture() returns without waiting and the caller has to set the pace.
    if (!has_damage_) {
      dirty_ = true;
      return;
    }
    bool damaged = false;
    while (XPending(dpy) > 0) {
      XEvent event;
      XNextEvent(dpy, &event);
      if (event.type != damage_event_ + XDamageNotify) continue;
      if (!damaged && !changed_at_) {
        changed_at_ = server_time(reinterpret_cast<const XDamageNotifyEvent&>(event).timestamp);
      }
      damaged = true;
    }
    if (!damaged) return;
    // Take the damaged area and ask whether it touches our monitor.
    XDamageSubtract(dpy, damage_, None, region_);
    int count = 0;
    XRectangle bounds;
    // count starts at 0, so a null result skips the loop.
    XRectangle* rects = XFixesFetchRegionAndBounds(dpy, region_, &count, &bounds);
    for (int i = 0; i < count; ++i) {
      if (!intersects(rects[i], rect_)) continue;
      dirty_ = true;
      // Damage comes in root coordinates. For a monitor at y 1080, damage at y 1000 with height
      // 200 gives -80, clamped to 0, and 120. On an odd height, damage to the dropped last row
      // alone gives an empty band, yet still a frame.
      const long top = std::clamp<long>(rects[i].y - rect_.y, 0, height_);
      const long bottom = std::clamp<long>(long{rects[i].y} + rects[i].height - rect_.y, 0, height_);
      // One band spans all the damage: rows 10 to 20 and 900 to 910 become 10 to 910.
      band_first_ = std::min(band_first_, static_cast<std::uint32_t>(top));
      band_end_ = std::max(band_end_, static_cast<std::uint32_t>(bottom));
    }
    if (rects) XFree(rects);
  }

  // The X server stamps events with its monotonic clock in milliseconds (32 bits); the
  // same clock as ours, unless a stamp is implausible.
  static std::optional<Clock::time_point> server_time(Time stamp) {
    const auto now = Clock::now();
    const auto now_ms = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
    // Unsigned subtraction survives the wrap of the 32-bit clock: a stamp of 4,294,967,290 seen at
    // 4 is 10 ms old. A stamp ahead of our clock turns into a huge age and is rejected below.
    const std::uint32_t ago = now_ms - static_cast<std::uint32_t>(stamp);
    if (ago > 10'000) return std::nullopt;
    return now - std::chrono::milliseconds(ago);
  }

  Result<void> check_layout() {
    auto monitors = enumerate_monitors(display_.get());
    if (!monitors) return fail(std::move(monitors.error()).context("listing monitors"));
    for (const Monitor& m : *monitors) {
      // Compared with the rectangle as it was given, not the even size, or a monitor of odd size
      // would seem changed at each check.
      if (m.rect == rect_) return {};
    }
    return fail(fmt::format("the monitor {}x{}+{}+{} is gone or changed", rect_.width, rect_.height, rect_.x, rect_.y));
  }

  x11::DisplayPtr display_;
  Window root_ = 0;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  MonitorRect rect_;
  std::uint32_t width_ = 0, height_ = 0;
  int damage_event_ = 0;
  Damage damage_ = 0;
  XserverRegion region_ = 0;
  bool has_damage_ = false;
  bool dirty_ = true;
  bool whole_ = true;  // the next capture's band is the whole monitor
  // Rows relative to the monitor's top, with the end exclusive.
  std::uint32_t band_first_ = 0, band_end_ = 0;
  std::optional<Clock::time_point> changed_at_;
  bool layout_changed_ = false;
  Clock::time_point last_layout_check_;
};

class ShmCapturer final : public X11Capturer {
 public:
  // Also cleans up after an open() that failed halfway, so each step checks what was reached. The
  // server lets go of the segment first, and XSync waits for that before our own mapping goes.
  ~ShmCapturer() override {
    if (display_ && attached_) {
      XShmDetach(display_.get(), &shm_);
      XSync(display_.get(), False);
    }
    if (image_) {
      image_->data = nullptr;  // the segment is ours, not Xlib's
      XDestroyImage(image_);
    }
    if (shm_.shmaddr && shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
  }
  CapturerKind kind() const override { return CapturerKind::Shm; }

  Result<void> open(const std::string& name, const MonitorRect& rect) {
    if (auto common = open_common(name, rect); !common) return common;
    Display* dpy = display_.get();
    if (!XShmQueryExtension(dpy)) return fail("the X server has no MIT-SHM extension");
    // This allocates no pixels; it fills in bytes_per_line, from which the segment's size follows.
    image_ = XShmCreateImage(dpy, visual_, static_cast<unsigned>(depth_), ZPixmap, nullptr, &shm_, width_, height_);
    if (!image_) return fail("XShmCreateImage failed");
    if (auto format = check_pixel_format(image_); !format) return format;
    const std::size_t size = static_cast<std::size_t>(image_->bytes_per_line) * image_->height;
    shm_.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (shm_.shmid < 0) return fail(Error::os("shmget", errno));
    shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    if (shm_.shmaddr == reinterpret_cast<char*>(-1)) {
      // Saved because shmctl may overwrite errno.
      int e = errno;
      shmctl(shm_.shmid, IPC_RMID, nullptr);
      image_->data = nullptr;
      return fail(Error::os("shmat", e));
    }
    // The server writes the pixels into the segment, so it needs write access.
    shm_.readOnly = False;
    XShmAttach(dpy, &shm_);
    // The round trip brings back the attach error and makes sure the server has handled the attach
    // before the segment is marked for removal.
    int code = x11::sync_x_errors(dpy);
    // Marked for removal now: it goes away with the last detach, even if we crash.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    // Checked after the removal, so a refused attach leaves no segment behind.
    if (code) return fail(Error(x11::x_error_text(dpy, code)).context("XShmAttach"));
    attached_ = true;
    return {};
  }

 private:
  Result<std::span<const std::uint8_t>> read_pixels() override {
    Display* dpy = display_.get();
    if (!XShmGetImage(dpy, root_, image_, rect_.x, rect_.y, AllPlanes)) {
      int code = x11::take_x_error(dpy);
      return fail(Error(code ? x11::x_error_text(dpy, code) : "no image").context("XShmGetImage"));
    }
    const std::size_t row = std::size_t{width_} * 4;
    auto* base = reinterpret_cast<const std::uint8_t*>(image_->data);
    // The usual case makes no further copy: the span points into the shared segment.
    if (static_cast<std::size_t>(image_->bytes_per_line) == row) return std::span(base, row * height_);
    // Padded rows: pack them once (not the case for 32-bit pixels on common servers).
    packed_.resize(row * height_);
    for (std::uint32_t y = 0; y < height_; ++y) {
      std::memcpy(packed_.data() + y * row, base + std::size_t{y} * image_->bytes_per_line, row);
    }
    return std::span<const std::uint8_t>(packed_);
  }

  XShmSegmentInfo shm_{};
  XImage* image_ = nullptr;
  bool attached_ = false;
  std::vector<std::uint8_t> packed_;
};

// The fallback reads with the core GetImage request. It goes through XCB: Xlib's
// XGetImage copies the reply in small pieces and costs many times more per frame.
class GrabCapturer final : public X11Capturer {
 public:
  ~GrabCapturer() override { std::free(reply_); }
  CapturerKind kind() const override { return CapturerKind::Grab; }
  Result<void> open(const std::string& name, const MonitorRect& rect) {
    if (auto common = open_common(name, rect); !common) return common;
    const Visual* v = visual_;
    // No XImage exists to check here, so the visual stands in for it. Bits per pixel are not
    // covered; the size check in read_pixels() catches a mismatch.
    if (depth_ != 24 || v->red_mask != 0xff0000 || v->green_mask != 0xff00 || v->blue_mask != 0xff ||
        ImageByteOrder(display_.get()) != LSBFirst) {
      return fail(fmt::format("unsupported X pixel format (depth {})", depth_));
    }
    return {};
  }

 private:
  Result<std::span<const std::uint8_t>> read_pixels() override {
    xcb_connection_t* c = XGetXCBConnection(display_.get());
    // The last frame's pixels lie inside this reply, so it is kept until now and its span ends
    // here.
    std::free(reply_);
    reply_ = nullptr;
    xcb_generic_error_t* error = nullptr;
    reply_ =
        xcb_get_image_reply(c,
                            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, static_cast<xcb_drawable_t>(root_),
                                          static_cast<std::int16_t>(rect_.x), static_cast<std::int16_t>(rect_.y),
                                          static_cast<std::uint16_t>(width_), static_cast<std::uint16_t>(height_), ~0u),
                            &error);
    if (!reply_) {
      int code = error ? error->error_code : 0;
      // XCB hands the error to us as a malloc'd block instead of passing it to Xlib's handler.
      std::free(error);
      return fail(Error(code ? x11::x_error_text(display_.get(), code) : "no image").context("GetImage"));
    }
    const std::size_t size = std::size_t{width_} * height_ * 4;
    // 1920x1080 must give 8,294,400 bytes; another size means padding or another pixel size, and
    // the span would misread it.
    if (static_cast<std::size_t>(xcb_get_image_data_length(reply_)) != size) {
      return fail(
          fmt::format("GetImage returned {} bytes for {}x{}", xcb_get_image_data_length(reply_), width_, height_));
    }
    return std::span<const std::uint8_t>(xcb_get_image_data(reply_), size);
  }

  xcb_get_image_reply_t* reply_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<ScreenCapturer>> open_shm_capturer(const std::string& display, const MonitorRect& rect) {
  auto capturer = std::make_unique<ShmCapturer>();
  // On failure the half-opened capturer is destroyed on return, and its destructor releases what
  // was acquired.
  if (auto opened = capturer->open(display, rect); !opened) return fail(std::move(opened.error()));
  return std::unique_ptr<ScreenCapturer>(std::move(capturer));
}

Result<std::unique_ptr<ScreenCapturer>> open_grab_capturer(const std::string& display, const MonitorRect& rect) {
  auto capturer = std::make_unique<GrabCapturer>();
  if (auto opened = capturer->open(display, rect); !opened) return fail(std::move(opened.error()));
  return std::unique_ptr<ScreenCapturer>(std::move(capturer));
}

}  // namespace kestro::capture
