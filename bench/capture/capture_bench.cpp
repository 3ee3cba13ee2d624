// Per-frame cost of capture, conversion and encoding at 1920x1080 with moving content,
// for the MIT-SHM capturer and the GetImage fallback, and the CPU an idle screen costs.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_thread.hpp"
#include "capture/monitors.hpp"
#include "capture/screen_capturer.hpp"
#include "capture/software_encoder.hpp"

// Last: X.h defines names our headers use.
#include <X11/Xlib.h>

namespace {

using namespace kestro;
using namespace kestro::capture;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Counts the CPU time of all threads in this process, so encoder threads are included but the X
// server's work is not. Only the difference between two calls is used.
double process_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Desktop-like moving content: a scrolling page of text lines and coloured blocks.
class Painter {
 public:
  // dpy_ is declared before gc_, so the connection is already open when gc_ is created from it.
  Painter() : dpy_(XOpenDisplay(nullptr)), gc_(XCreateGC(dpy_, DefaultRootWindow(dpy_), 0, nullptr)) {}
  ~Painter() {
    XFreeGC(dpy_, gc_);
    XCloseDisplay(dpy_);
  }
  void frame(int n) {
    Window root = DefaultRootWindow(dpy_);
    XSetForeground(dpy_, gc_, 0xf4f4f4);
    XFillRectangle(dpy_, root, gc_, 0, 0, 1920, 1080);
    // The page moves up 12 px a frame in rows of 40 px. At frame 3 scroll is 36 and item 1 sits at
    // y = 4; at frame 4 scroll wraps to 8 while the item offset becomes 1, so item 1 is at y = -8,
    // again 12 px higher.
    const int scroll = (n * 12) % 40;
    // Scroll is at most 36, so 28 rows reach down to 28 * 40 - 36 = 1084 and still cover the 1080
    // px screen.
    for (int line = 0; line < 28; ++line) {
      const int y = line * 40 - scroll;
      const int item = line + n * 12 / 40;
      XSetForeground(dpy_, gc_, 0x202020);
      std::string text = "Line " + std::to_string(item) + ": the quick brown fox jumps over the lazy dog 0123456789";
      for (int col = 0; col < 4; ++col) XDrawString(dpy_, root, gc_, 40 + col * 470, y + 24, text.data(), text.size());
      // The colour depends on the item, not the row, so a block keeps its colour as it scrolls.
      XSetForeground(dpy_, gc_, 0x3060c0 + (item * 0x1f3) % 0x9f9f);
      XFillRectangle(dpy_, root, gc_, 1860, y + 8, 40, 24);
    }
    // Waits until the server has carried out the drawing, so the capture that follows sees the
    // finished frame.
    XSync(dpy_, False);
  }

 private:
  Display* dpy_;
  GC gc_;
};

struct Series {
  std::vector<double> v;
  // Sorts a copy and takes the nearest rank, with 0 for an empty series. With 290 samples, p =
  // 0.95 gives 0.95 * 289 + 0.5 = 275.05, so index 275.
  double pct(double p) {
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    return s.empty() ? 0 : s[std::min(s.size() - 1, static_cast<std::size_t>(p * (s.size() - 1) + 0.5))];
  }
};

// Paints, captures, converts and encodes one frame at a time on this thread, so each stage is
// timed by itself. Any failure ends the run with 1, which main passes on as the exit code.
int run_frames(CapturerKind kind, int frames) {
  auto rect = monitor_rect(0);
  if (!rect) return std::fprintf(stderr, "%s\n", rect.error().to_string().c_str()), 1;
  auto capturer = kind == CapturerKind::Shm ? open_shm_capturer("", *rect) : open_grab_capturer("", *rect);
  if (!capturer) return std::fprintf(stderr, "%s\n", capturer.error().to_string().c_str()), 1;
  OpenH264Source source;
  source.data_dir = std::filesystem::temp_directory_path();
  // Clearing the lowest bit rounds an odd size down, 1367 to 1366 for example, because 4:2:0 video
  // halves the chroma planes in both directions.
  auto encoder = SoftwareEncoder::create(rect->width & ~1u, rect->height & ~1u, 30, 4000, source, nullptr);
  if (!encoder) return std::fprintf(stderr, "%s\n", encoder.error().to_string().c_str()), 1;
  Painter painter;
  Series capture, convert, encode, total, cpu;
  std::size_t bytes = 0;
  auto next = Clock::now();
  for (int i = 0; i < frames; ++i) {
    painter.frame(i);
    // Taken after painting, so the cost of drawing the test content stays out of both the CPU and
    // the stage times.
    const double cpu0 = process_cpu_ms();
    auto t0 = Clock::now();
    auto frame = (*capturer)->capture(100ms);
    double t_capture = ms_since(t0);
    if (!frame || !*frame) return std::fprintf(stderr, "no frame\n"), 1;
    auto t1 = Clock::now();
    if (!(*encoder)->convert((**frame).pixels, PixelOrder::Bgra)) return 1;
    double t_convert = ms_since(t1);
    auto t2 = Clock::now();
    auto au = (*encoder)->encode(i == 0, static_cast<std::uint64_t>(i) * 33);
    double t_encode = ms_since(t2);
    if (!au) return std::fprintf(stderr, "%s\n", au.error().to_string().c_str()), 1;
    // Warm-up frames count here, unlike in the series, because the bit rate printed below is
    // worked out over all frames.
    bytes += au->size();
    const double cpu1 = process_cpu_ms();
    if (i >= 10) {  // after warm-up
      capture.v.push_back(t_capture);
      convert.v.push_back(t_convert);
      encode.v.push_back(t_encode);
      total.v.push_back(t_capture + t_convert + t_encode);
      cpu.v.push_back(cpu1 - cpu0);
    }
    // The deadline moves by a fixed step from the previous deadline, so late wake-ups do not add
    // up.
    next += 33333us;
    std::this_thread::sleep_until(next);
    // When more than 100 ms behind, the schedule restarts from now; otherwise a slow stretch would
    // be followed by a burst of frames without pauses.
    if (Clock::now() > next + 100ms) next = Clock::now();
  }
  double cpu_sum = 0;
  for (double c : cpu.v) cpu_sum += c;
  // The rate assumes the nominal 30 fps, not the measured time: 300 frames count as 10 s, so
  // 5,000,000 bytes print as 4000 kbit/s.
  std::printf("%-8s %dx%d, %d frames at 30 fps, %.0f kbit/s\n", kind == CapturerKind::Shm ? "MIT-SHM" : "GetImage",
              rect->width, rect->height, frames, bytes * 8.0 / (frames / 30.0) / 1000);
  std::printf("  capture  p50 %6.2f ms  p95 %6.2f ms\n", capture.pct(0.5), capture.pct(0.95));
  std::printf("  convert  p50 %6.2f ms  p95 %6.2f ms\n", convert.pct(0.5), convert.pct(0.95));
  std::printf("  encode   p50 %6.2f ms  p95 %6.2f ms\n", encode.pct(0.5), encode.pct(0.95));
  std::printf("  total    p50 %6.2f ms  p95 %6.2f ms\n", total.pct(0.5), total.pct(0.95));
  std::printf("  CPU per frame (all threads of this process) mean %.2f ms, p95 %.2f ms\n", cpu_sum / cpu.v.size(),
              cpu.pct(0.95));
  return 0;
}

// The whole capture thread on a still screen: after the 1.5 s of refreshes, what does it cost?
int run_idle(bool force_gdi) {
  // Never run; it only lends the channel an executor, and the drain thread below polls the channel
  // itself.
  asio::io_context io;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto settings = std::make_shared<VideoSettings>(30, 8000);
  auto target = std::make_shared<CaptureTarget>(0, MonitorRect{}, Permissions{});
  auto channel = std::make_shared<EncodedFrameChannel>(io.get_executor(), kEncodedFrameChannelCapacity);
  VideoConfig config;
  config.force_gdi = force_gdi;
  CaptureOptions options;
  OpenH264Source source;
  source.data_dir = std::filesystem::temp_directory_path();
  options.openh264 = source;
  std::thread thread(capture_thread_main, stop, settings, target, channel, config, options);
  std::atomic<bool> draining{true};
  // Stands in for a consumer and throws the frames away so the bounded channel does not stay full.
  // Its wake-ups every 50 ms are part of the CPU figure, as that covers the whole process.
  std::thread drain([&] {
    while (draining) {
      while (channel->try_receive([](auto, auto) {})) {
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  std::this_thread::sleep_for(3s);  // first frame, then 1.5 s of refreshes
  const double cpu0 = process_cpu_ms();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(20s);  // includes two refreshed keyframes
  const double cpu = process_cpu_ms() - cpu0;
  const double wall = ms_since(t0);
  // The capture thread is stopped and joined first, so the channel is still being emptied while it
  // finishes; only then does the drain thread end.
  stop->store(true);
  thread.join();
  draining = false;
  drain.join();
  // 200 ms of CPU over 20,000 ms of wall time prints as 1.00 %. Work on several threads adds up,
  // so the figure is not capped at 100.
  std::printf("idle screen, %s capture thread: %.2f %% of one core over %.0f s\n", force_gdi ? "GetImage" : "MIT-SHM",
              100.0 * cpu / wall, wall / 1000);
  return 0;
}

}  // namespace

// The runs follow one another because the CPU clock covers the whole process, and two at once
// would blend their figures. The first one to fail ends the program with its code.
int main(int argc, char** argv) {
  int frames = argc > 1 ? std::atoi(argv[1]) : 300;
  if (int rc = run_frames(CapturerKind::Shm, frames)) return rc;
  if (int rc = run_frames(CapturerKind::Grab, frames)) return rc;
  if (int rc = run_idle(false)) return rc;
  return run_idle(true);
}
