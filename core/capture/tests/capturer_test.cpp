// The MIT-SHM and GetImage capturers against a real X server (Xvfb, 1280x720).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "capture/screen_capturer.hpp"
#include "x11/input_desktop.hpp"

// Last: X.h defines names that gtest uses.
#include <X11/Xlib.h>

namespace kestro::capture {
namespace {

using std::chrono::milliseconds;

// A second client that paints the root window.
class Painter {
 public:
  Painter() : dpy_(XOpenDisplay(nullptr)) { gc_ = XCreateGC(dpy_, DefaultRootWindow(dpy_), 0, nullptr); }
  ~Painter() {
    XFreeGC(dpy_, gc_);
    XCloseDisplay(dpy_);
  }
  void fill(int x, int y, unsigned w, unsigned h, unsigned long rgb) {
    XSetForeground(dpy_, gc_, rgb);
    XFillRectangle(dpy_, DefaultRootWindow(dpy_), gc_, x, y, w, h);
    XSync(dpy_, False);
  }
  void warp(int x, int y) {
    XWarpPointer(dpy_, None, DefaultRootWindow(dpy_), 0, 0, 0, 0, x, y);
    XSync(dpy_, False);
  }

 private:
  Display* dpy_;
  GC gc_;
};

// B, G, R of the frame pixel at (x, y).
std::array<int, 3> pixel(const CpuFrame& f, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = f.pixels.data() + (std::size_t{y} * f.width + x) * 4;
  return {p[0], p[1], p[2]};
}

// Capture until a frame comes (the server reports damage within milliseconds).
CpuFrame next_frame(ScreenCapturer& c) {
  for (int i = 0; i < 50; ++i) {
    auto f = c.capture(milliseconds(100));
    EXPECT_TRUE(f) << f.error().to_string();
    if (f && *f) return **f;
  }
  ADD_FAILURE() << "no frame";
  return {};
}

void expect_no_frame(ScreenCapturer& c) {
  auto f = c.capture(milliseconds(150));
  ASSERT_TRUE(f) << f.error().to_string();
  EXPECT_FALSE(f->has_value());
}

class Capturers : public testing::TestWithParam<CapturerKind> {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(std::system("xrandr --setmonitor A 641/170x481/127+0+0 screen"), 0);
    ASSERT_EQ(std::system("xrandr --setmonitor B 640/170x240/64+640+480 none"), 0);
  }
  Result<std::unique_ptr<ScreenCapturer>> open(const MonitorRect& r) {
    return GetParam() == CapturerKind::Shm ? open_shm_capturer("", r) : open_grab_capturer("", r);
  }
};

TEST_P(Capturers, PatternAtTheRightPixelsAndOnlyChangesAreNew) {
  Painter paint;
  paint.fill(0, 0, 1280, 720, 0x000000);
  paint.fill(650, 490, 20, 10, 0x3366cc);  // inside B at (10, 10)
  auto b = open({640, 480, 640, 240});
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_EQ((*b)->kind(), GetParam());
  CpuFrame f = next_frame(**b);
  ASSERT_EQ(f.width, 640u);
  ASSERT_EQ(f.height, 240u);
  // The first capture is new in every row.
  EXPECT_EQ(f.first_row, 0u);
  EXPECT_EQ(f.end_row, 240u);
  ASSERT_EQ(f.pixels.size(), 640u * 240 * 4);
  EXPECT_EQ(pixel(f, 10, 10), (std::array<int, 3>{0xcc, 0x66, 0x33}));
  EXPECT_EQ(pixel(f, 29, 19), (std::array<int, 3>{0xcc, 0x66, 0x33}));
  EXPECT_EQ(pixel(f, 30, 10), (std::array<int, 3>{0, 0, 0}));
  EXPECT_EQ(pixel(f, 9, 10), (std::array<int, 3>{0, 0, 0}));

  // Still screen, pointer moves, changes on another monitor: nothing new here.
  expect_no_frame(**b);
  paint.warp(700, 500);
  paint.warp(900, 600);
  expect_no_frame(**b);
  paint.fill(10, 10, 50, 50, 0xffffff);
  expect_no_frame(**b);

  paint.fill(1200, 700, 4, 4, 0x00ff00);
  f = next_frame(**b);
  EXPECT_EQ(pixel(f, 561, 221), (std::array<int, 3>{0, 0xff, 0}));
  // Only the changed rows are marked as such (the change on the other monitor is not).
  EXPECT_LE(f.first_row, 220u);
  EXPECT_GE(f.end_row, 224u);
  EXPECT_GT(f.first_row, 0u);
  expect_no_frame(**b);

  (*b)->invalidate();
  f = next_frame(**b);
  EXPECT_EQ(pixel(f, 10, 10), (std::array<int, 3>{0xcc, 0x66, 0x33}));
  EXPECT_EQ(f.first_row, 0u);
  EXPECT_EQ(f.end_row, 240u);
}

TEST_P(Capturers, OddSizeIsTrimmedToEven) {
  auto a = open({0, 0, 641, 481});
  ASSERT_TRUE(a) << a.error().to_string();
  CpuFrame f = next_frame(**a);
  EXPECT_EQ(f.width, 640u);
  EXPECT_EQ(f.height, 480u);
  EXPECT_EQ(f.pixels.size(), 640u * 480 * 4);
}

TEST_P(Capturers, LayoutChangeIsAnError) {
  ASSERT_EQ(std::system("xrandr --setmonitor C 320/85x200/53+0+500 none"), 0);
  auto c = open({0, 500, 320, 200});
  ASSERT_TRUE(c) << c.error().to_string();
  next_frame(**c);
  ASSERT_EQ(std::system("xrandr --delmonitor C"), 0);
  bool failed = false;
  for (int i = 0; i < 30 && !failed; ++i) {
    auto r = (*c)->capture(milliseconds(100));
    failed = !r;
    if (failed) {
      EXPECT_EQ(r.error().to_string(), "the monitor 320x200+0+500 is gone or changed");
    }
  }
  EXPECT_TRUE(failed);
}

TEST_P(Capturers, OutsideTheScreenIsRefused) {
  auto r = open({1000, 0, 640, 480});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "monitor 640x480+1000+0 lies outside the 1280x720 screen");
}

INSTANTIATE_TEST_SUITE_P(Kinds, Capturers, testing::Values(CapturerKind::Shm, CapturerKind::Grab),
                         [](const auto& info) { return info.param == CapturerKind::Shm ? "Shm" : "Grab"; });

// In another IPC namespace the server cannot attach our segment: SHM refuses, the grab works.
TEST(ShmCapturer, RefusedAcrossIpcNamespaces) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWIPC) != 0) _exit(3);
    auto shm = open_shm_capturer("", {0, 0, 640, 480});
    if (shm) _exit(1);
    if (shm.error().to_string().rfind("XShmAttach: BadAccess", 0) != 0) _exit(2);
    auto grab = open_grab_capturer("", {0, 0, 640, 480});
    if (!grab) _exit(4);
    auto frame = (*grab)->capture(milliseconds(100));
    _exit(frame && *frame ? 0 : 5);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "no permission for a new IPC namespace";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kestro::capture
