// The X client of the end-to-end video benchmarks: one window over the whole screen.
//   scene_client flip [period_ms]     a 128 px square in the middle turns black and white in turn
//   scene_client scroll|pan|drag|diagonal|noise
//                                     the whole screen repainted at 60 Hz: a page scrolling up,
//                                     a page moving sideways, a window dragged across a still page,
//                                     a detailed page (text over coloured stripes) moving up and
//                                     left at once, or fresh grain over a moving gradient (a film
//                                     played full screen)
// Every change is printed once the X server has it (after XSync), with the wall-clock time in ms:
//   {"type":"ready","width":W,"height":H}
//   {"type":"flip","n":N,"white":true,"t":T}
//   {"type":"frame","n":N,"t":T}
// The motion scenes draw the frame number into the top-left corner: 12 blocks of 24 px, bit 11
// first, white for 1, and under them a row with the complement, so a reader can tell a clean
// read from a blurred one. It ends on SIGTERM or when its standard input closes.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kBlock = 24;
constexpr int kBits = 12;
constexpr int kSquare = 128;
constexpr int kMotionFps = 60;
constexpr int kStep = 4;  // pixels per frame for the scroll and the pan

double wall_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

// Whether standard input closed (the harness went away).
bool input_closed(int timeout_ms) {
  pollfd p{0, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  char buffer[64];
  return read(0, buffer, sizeof buffer) <= 0;
}

// A page of text-like content: lines of words made of thin strokes on white, a few coloured
// boxes; wraps around in both directions so any offset can be read.
std::vector<std::uint32_t> make_page(int width, int height, std::uint32_t seed) {
  std::vector<std::uint32_t> page(std::size_t(width) * height, 0xffffffu);
  std::mt19937 rng(seed);
  auto put = [&](int x, int y, std::uint32_t c) { page[std::size_t(y % height) * width + (x % width)] = c; };
  for (int line = 0; line + 16 <= height; line += 20) {
    int x = 8 + int(rng() % 40);
    while (x < width - 100) {
      const int word = 12 + int(rng() % 70);
      const std::uint32_t ink = (rng() % 9 == 0) ? 0x2050c0u : 0x202020u;
      for (int dx = 0; dx < word; ++dx) {
        if ((dx + int(rng() % 3)) % 4 == 3) continue;
        const int top = 3 + int(rng() % 4), bottom = 12 + int(rng() % 3);
        for (int dy = top; dy < bottom; ++dy) put(x + dx, line + dy, ink);
      }
      x += word + 6 + int(rng() % 8);
    }
  }
  for (int box = 0; box < 12; ++box) {
    const int bx = int(rng() % width), by = int(rng() % height), bw = 80 + int(rng() % 200), bh = 40 + int(rng() % 120);
    const std::uint32_t c = 0x404040u + (rng() & 0xbfbfbfu);
    for (int y = by; y < by + bh; ++y)
      for (int x = bx; x < bx + bw; ++x) put(x, y, c);
  }
  return page;
}

void draw_number(std::uint32_t* pixels, int stride, std::uint32_t n) {
  for (int bit = 0; bit < kBits; ++bit) {
    const bool one = (n >> (kBits - 1 - bit)) & 1;
    for (int row = 0; row < 2; ++row) {
      const std::uint32_t c = (one != (row == 1)) ? 0xffffffu : 0x000000u;
      for (int y = row * kBlock; y < (row + 1) * kBlock; ++y)
        for (int x = bit * kBlock; x < (bit + 1) * kBlock; ++x) pixels[std::size_t(y) * stride + x] = c;
    }
  }
}

struct Picture {
  XImage* image = nullptr;
  XShmSegmentInfo shm{};
  bool use_shm = false;
  std::vector<char> memory;
};

Picture make_picture(Display* d, int screen, int width, int height) {
  Picture p;
  Visual* visual = DefaultVisual(d, screen);
  const int depth = DefaultDepth(d, screen);
  if (XShmQueryExtension(d)) {
    p.image = XShmCreateImage(d, visual, depth, ZPixmap, nullptr, &p.shm, width, height);
    if (p.image) {
      p.shm.shmid = shmget(IPC_PRIVATE, std::size_t(p.image->bytes_per_line) * height, IPC_CREAT | 0600);
      p.shm.shmaddr = p.image->data = static_cast<char*>(shmat(p.shm.shmid, nullptr, 0));
      p.shm.readOnly = False;
      p.use_shm = XShmAttach(d, &p.shm);
      XSync(d, False);
      shmctl(p.shm.shmid, IPC_RMID, nullptr);
      if (p.use_shm) return p;
      shmdt(p.shm.shmaddr);
      p.image->data = nullptr;
      XDestroyImage(p.image);
    }
  }
  p.memory.resize(std::size_t(width) * height * 4);
  p.image = XCreateImage(d, visual, depth, ZPixmap, 0, p.memory.data(), width, height, 32, width * 4);
  return p;
}

int run_flip(Display* d, Window w, GC gc, int width, int height, int period_ms) {
  const int x = (width - kSquare) / 2, y = (height - kSquare) / 2;
  bool white = false;
  for (std::uint32_t n = 0;; ++n) {
    XSetForeground(d, gc, white ? 0xffffffu : 0x000000u);
    XFillRectangle(d, w, gc, x, y, kSquare, kSquare);
    XSync(d, False);
    std::printf("{\"type\":\"flip\",\"n\":%u,\"white\":%s,\"t\":%.3f}\n", n, white ? "true" : "false", wall_ms());
    std::fflush(stdout);
    white = !white;
    if (input_closed(period_ms)) return 0;
  }
}

int run_motion(Display* d, int screen, Window w, GC gc, int width, int height, const std::string& scene) {
  std::vector<std::uint32_t> page = make_page(width, height, 7);
  if (scene == "diagonal") {
    // Coloured diagonal stripes under the text: detail everywhere, as on a map or a photo.
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        std::uint32_t& p = page[std::size_t(y) * width + x];
        if (p == 0xffffffu && ((x + y) / 24) % 4 == 0)
          p = (std::uint32_t(x * 7) & 0xff) << 16 | (std::uint32_t(y * 3) & 0xff) << 8 | 0x80u;
      }
  }
  std::uint32_t grain = 0x9e3779b9u;
  const int win_w = 640, win_h = 480;
  const std::vector<std::uint32_t> window_page = make_page(win_w, win_h, 11);
  Picture picture = make_picture(d, screen, width, height);
  auto* out = reinterpret_cast<std::uint32_t*>(picture.image->data);
  const int stride = picture.image->bytes_per_line / 4;
  using Clock = std::chrono::steady_clock;
  const auto interval = std::chrono::nanoseconds(1'000'000'000 / kMotionFps);
  auto next = Clock::now();
  for (std::uint32_t n = 0;; ++n) {
    if (scene == "scroll") {
      const int offset = int((std::uint64_t(n) * kStep) % height);
      for (int y = 0; y < height; ++y)
        std::memcpy(out + std::size_t(y) * stride, page.data() + std::size_t((y + offset) % height) * width, width * 4);
    } else if (scene == "pan") {
      const int offset = int((std::uint64_t(n) * kStep) % width);
      for (int y = 0; y < height; ++y) {
        const std::uint32_t* row = page.data() + std::size_t(y) * width;
        std::memcpy(out + std::size_t(y) * stride, row + offset, std::size_t(width - offset) * 4);
        std::memcpy(out + std::size_t(y) * stride + (width - offset), row, std::size_t(offset) * 4);
      }
    } else if (scene == "diagonal") {
      const int ox = int((std::uint64_t(n) * kStep) % width), oy = int((std::uint64_t(n) * kStep) % height);
      for (int y = 0; y < height; ++y) {
        const std::uint32_t* row = page.data() + std::size_t((y + oy) % height) * width;
        std::memcpy(out + std::size_t(y) * stride, row + ox, std::size_t(width - ox) * 4);
        std::memcpy(out + std::size_t(y) * stride + (width - ox), row, std::size_t(ox) * 4);
      }
    } else if (scene == "noise") {
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
          grain ^= grain << 13, grain ^= grain >> 17, grain ^= grain << 5;
          const std::uint32_t g = std::uint32_t(x + y + int(n) * 6) & 0xff, d = grain & 0x3f;
          out[std::size_t(y) * stride + x] = (g ^ d) << 16 | ((g + d) & 0xff) << 8 | (255 - g);
        }
    } else {
      // A window with a title bar dragged left to right, drifting down and up.
      for (int y = 0; y < height; ++y)
        std::memcpy(out + std::size_t(y) * stride, page.data() + std::size_t(y) * width, width * 4);
      const int span = width - win_w;
      const int pos = int((std::uint64_t(n) * 8) % (2 * span));
      const int wx = pos < span ? pos : 2 * span - pos;
      const int wy = 200 + int((n * 2) % 200);
      for (int y = 0; y < win_h && wy + y < height; ++y) {
        std::uint32_t* dst = out + std::size_t(wy + y) * stride + wx;
        if (y < 28) {
          for (int x = 0; x < win_w; ++x) dst[x] = 0x3060a0u;
        } else {
          std::memcpy(dst, window_page.data() + std::size_t(y) * win_w, win_w * 4);
        }
      }
    }
    draw_number(out, stride, n % (1u << kBits));
    if (picture.use_shm) {
      XShmPutImage(d, w, gc, picture.image, 0, 0, 0, 0, width, height, False);
    } else {
      XPutImage(d, w, gc, picture.image, 0, 0, 0, 0, width, height);
    }
    XSync(d, False);
    std::printf("{\"type\":\"frame\",\"n\":%u,\"t\":%.3f}\n", n, wall_ms());
    std::fflush(stdout);
    next += interval;
    const auto now = Clock::now();
    if (next < now) next = now;  // a late frame is not made up for by a burst
    const int wait_ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count());
    if (input_closed(wait_ms)) return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string scene = argc > 1 ? argv[1] : "flip";
  if (scene != "flip" && scene != "scroll" && scene != "pan" && scene != "drag" && scene != "diagonal" &&
      scene != "noise") {
    std::fprintf(stderr, "usage: scene_client flip [period_ms] | scroll | pan | drag | diagonal | noise\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "scene_client: cannot open display\n");
    return 1;
  }
  const int screen = DefaultScreen(d);
  const int width = DisplayWidth(d, screen), height = DisplayHeight(d, screen);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = 0x808080u;
  Window w = XCreateWindow(d, RootWindow(d, screen), 0, 0, width, height, 0, CopyFromParent, InputOutput,
                           CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(d, w);
  GC gc = XCreateGC(d, w, 0, nullptr);
  XSync(d, False);
  std::printf("{\"type\":\"ready\",\"width\":%d,\"height\":%d}\n", width, height);
  std::fflush(stdout);
  if (scene == "flip") return run_flip(d, w, gc, width, height, argc > 2 ? std::atoi(argv[2]) : 500);
  return run_motion(d, screen, w, gc, width, height, scene);
}
