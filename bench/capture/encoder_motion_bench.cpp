// The software encoder alone on full-screen 1920x1080 motion: vertical scroll, sideways pan and a
// window dragged across a still desktop, and the refresh of an unchanged screen. Per content:
// encode time per encoded frame (p50/p95), key frames, frames the rate control lets out per
// second, the longest gap, bytes per second, and what a bitrate step mid-run costs.
// Run: bench/motion/run.sh (no X server needed).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "capture/software_encoder.hpp"

namespace {

using namespace kestro;
using namespace kestro::capture;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kPageWidth = kWidth * 3, kPageHeight = kHeight * 3;

// A desktop-like page: text-like strokes on a light background with coloured blocks.
std::vector<std::uint32_t> make_page() {
  std::vector<std::uint32_t> page(std::size_t{kPageWidth} * kPageHeight, 0xfff4f4f4);
  std::uint32_t seed = 12345;
  auto rnd = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (int y = 0; y + 40 <= kPageHeight; y += 40) {
    for (int x = 20; x + 12 < kPageWidth; x += 9) {
      if (rnd() % 7 == 0) continue;  // spaces between words
      const std::uint32_t glyph = rnd();
      for (int gy = 0; gy < 14; ++gy)
        for (int gx = 0; gx < 7; ++gx)
          if ((glyph >> ((gy * 7 + gx) % 32)) & 1) page[std::size_t(y + 12 + gy) * kPageWidth + x + gx] = 0xff202020;
    }
    const std::uint32_t colour = 0xff000000 | (0x3060c0 + (rnd() % 0x9f9f));
    for (int by = 8; by < 32; ++by)
      for (int bx = 0; bx < 60; ++bx)
        page[std::size_t(y + by) * kPageWidth + (y * 7) % (kPageWidth - 60) + bx] = colour;
  }
  return page;
}

enum class Content { Scroll, Pan, Drag, Still };
const char* name(Content c) {
  return c == Content::Scroll ? "scroll" : c == Content::Pan ? "pan" : c == Content::Drag ? "drag" : "still refresh";
}

void paint(Content c, int n, const std::vector<std::uint32_t>& page, std::vector<std::uint8_t>& out) {
  auto* px = reinterpret_cast<std::uint32_t*>(out.data());
  auto copy = [&](int ox, int oy) {
    for (int y = 0; y < kHeight; ++y)
      std::memcpy(px + std::size_t(y) * kWidth, page.data() + std::size_t(oy + y) * kPageWidth + ox, kWidth * 4);
  };
  switch (c) {
    case Content::Still:
      copy(0, 0);
      break;
    case Content::Scroll:
      copy(0, (n * 12) % (kPageHeight - kHeight));
      break;
    case Content::Pan:
      copy((n * 4) % (kPageWidth - kWidth), 0);
      break;
    case Content::Drag: {
      copy(0, 0);
      const int wx = (n * 8) % (kWidth - 800), wy = 200 + (n * 2) % 200;
      for (int y = 0; y < 600; ++y)
        std::memcpy(px + std::size_t(wy + y) * kWidth + wx, page.data() + std::size_t(kHeight + y) * kPageWidth + 100,
                    800 * 4);
    }
  }
}

bool has_idr(const std::vector<std::uint8_t>& au) {
  for (std::size_t i = 0; i + 3 < au.size(); ++i)
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1f) == 5) return true;
  return false;
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

int run(Content content, int fps, int frames, std::uint32_t kbps, const std::vector<std::uint32_t>& page) {
  OpenH264Source source;
  source.data_dir = std::filesystem::temp_directory_path();
  auto encoder = SoftwareEncoder::create(kWidth, kHeight, fps, kbps, source, nullptr);
  if (!encoder) return std::fprintf(stderr, "%s\n", encoder.error().to_string().c_str()), 1;
  std::vector<std::uint8_t> bgra(std::size_t{kWidth} * kHeight * 4);
  std::vector<double> encode_ms;
  int idrs = 0, skipped = 0, step_idrs = 0, run_skipped = 0, longest_skip = 0;
  std::size_t bytes = 0;
  for (int i = 0; i < frames; ++i) {
    // Halfway through, the estimator's kind of step: 20 % down, applied the way the capture
    // thread applies it.
    if (i == frames / 2) {
      if (auto stepped = (*encoder)->set_bitrate(kbps * 8 / 10); !stepped) {
        encoder = SoftwareEncoder::create(kWidth, kHeight, fps, kbps * 8 / 10, source, nullptr);
        if (!encoder) return 1;
      }
    }
    paint(content, i, page, bgra);
    if (!(*encoder)->convert(bgra, PixelOrder::Bgra)) return 1;
    const auto t0 = Clock::now();
    auto au = (*encoder)->encode(i == 0, static_cast<std::uint64_t>(i) * 1000 / fps);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!au) return std::fprintf(stderr, "%s\n", au.error().to_string().c_str()), 1;
    if (au->empty()) {
      ++skipped;
      longest_skip = std::max(longest_skip, ++run_skipped);
    } else {
      run_skipped = 0;
    }
    if (i > 0 && has_idr(*au)) {
      ++idrs;
      if (i >= frames / 2 && i < frames / 2 + 3) ++step_idrs;
    }
    if (i >= 10 && !au->empty()) encode_ms.push_back(ms);  // skipped frames cost next to nothing
    if (i > 0) bytes += au->size();
  }
  const double p50 = pct(encode_ms, 0.5), p95 = pct(encode_ms, 0.95);
  std::printf(
      "{\"content\":\"%s\",\"fps\":%d,\"kbps\":%u,\"frames\":%d,\"encode_ms_p50\":%.1f,\"encode_ms_p95\":%.1f,"
      "\"sustainable_fps\":%.0f,\"key_frames_after_first\":%d,\"key_frames_at_bitrate_step\":%d,\"skipped\":%d,"
      "\"frames_out_per_s\":%.1f,\"longest_gap_ms\":%.0f,\"kbit_per_s\":%.0f}\n",
      name(content), fps, kbps, frames, p50, p95, std::min<double>(fps, 1000.0 / std::max(p50, 0.01)), idrs, step_idrs,
      skipped, fps * double(frames - skipped) / frames, (longest_skip + 1) * 1000.0 / fps,
      bytes * 8.0 / ((frames - 1.0) / fps) / 1000);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 240;
  const auto page = make_page();
  for (int fps : {30, 60})
    for (Content c : {Content::Scroll, Content::Pan, Content::Drag, Content::Still})
      if (int rc = run(c, fps, frames, 4000, page)) return rc;
  return 0;
}
