// The software encoder on full-screen 1920x1080 content, through the capture thread's path:
// colour conversion, the rate guard (bucket and mode), the encoder. Content is painted at 60 Hz
// on a simulated clock; the capture side takes a frame whenever the guard lets it and its own
// frame interval has passed, and a cycle lasts as long as its conversion and encoding really
// took, so a slow encoder shows as a lower frame rate.
//   encoder_motion_bench [seconds] [kbps] [fps...]
// Per content: frames sent per second, the longest gap, kbit/s against the target (the whole
// run and the worst 2 s window), IDRs after the first (and how many the library made of its
// own), mode switches, and convert/encode time per frame (p50/p95).
// Settings to compare (environment): BENCH_GUARD=0 (the encoder alone, no bucket),
// BENCH_MODE=screen|motion (fixed mode), BENCH_THREADS, BENCH_SKIP=1, BENCH_SCD=0|1,
// BENCH_RC=bitrate, BENCH_MINQP, BENCH_MAXQP, BENCH_CONTENT=name,name; BENCH_KEYFRAME_S=10 (a key
// frame every so many seconds, as the capture thread makes them; BENCH_KEYFRAME_AT_ONCE=1 counts
// it in the bucket whole, as a requested one).
// Run: bench/capture/motion.sh (no X server needed). Figures vary with the machine's load.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "capture/rate_guard.hpp"
#include "capture/software_encoder.hpp"

namespace {

using namespace kestro;
using namespace kestro::capture;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kPageWidth = kWidth * 3, kPageHeight = kHeight * 3;
constexpr int kPaintHz = 60;

// A desktop-like page: text-like strokes on a light background with coloured blocks and, for
// the detailed picture, coloured stripes.
std::vector<std::uint32_t> make_page(bool stripes) {
  std::vector<std::uint32_t> page(std::size_t{kPageWidth} * kPageHeight, 0xfff4f4f4);
  std::uint32_t seed = 12345;
  auto rnd = [&] { return seed = seed * 1664525u + 1013904223u; };
  if (stripes) {
    for (int y = 0; y < kPageHeight; ++y)
      for (int x = 0; x < kPageWidth; ++x)
        if (((x + y) / 24) % 5 == 0)
          page[std::size_t(y) * kPageWidth + x] =
              0xff000000 | (((x * 7) & 0xff) << 16) | (((y * 3) & 0xff) << 8) | 0x80;
  }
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

enum class Content { Scroll, Pan, Drag, Diagonal, Noise, Still };
constexpr Content kAll[] = {Content::Scroll,   Content::Pan,   Content::Drag,
                            Content::Diagonal, Content::Noise, Content::Still};
const char* name(Content c) {
  switch (c) {
    case Content::Scroll:
      return "scroll";
    case Content::Pan:
      return "pan";
    case Content::Drag:
      return "drag";
    case Content::Diagonal:
      return "diagonal";
    case Content::Noise:
      return "noise";
    case Content::Still:
      return "still";
  }
  return "";
}

struct Pages {
  std::vector<std::uint32_t> text = make_page(false);
  std::vector<std::uint32_t> detailed = make_page(true);
};

void paint(Content c, int n, const Pages& pages, std::vector<std::uint8_t>& out) {
  auto* px = reinterpret_cast<std::uint32_t*>(out.data());
  auto copy = [&](const std::vector<std::uint32_t>& page, int ox, int oy) {
    for (int y = 0; y < kHeight; ++y)
      std::memcpy(px + std::size_t(y) * kWidth, page.data() + std::size_t(oy + y) * kPageWidth + ox, kWidth * 4);
  };
  switch (c) {
    case Content::Still:
      copy(pages.text, 0, 0);
      break;
    case Content::Scroll:
      copy(pages.text, 0, (n * 12) % (kPageHeight - kHeight));
      break;
    case Content::Pan:
      copy(pages.text, (n * 4) % (kPageWidth - kWidth), 0);
      break;
    case Content::Diagonal:
      // Up 4 px and left 4 px a frame: a detailed picture dragged diagonally.
      copy(pages.detailed, (n * 4) % (kPageWidth - kWidth), (n * 4) % (kPageHeight - kHeight));
      break;
    case Content::Noise: {
      // A film played full screen, at its worst: a moving gradient under fresh grain each frame.
      std::uint32_t s = 0x9e3779b9u * static_cast<std::uint32_t>(n + 1);
      for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
          s ^= s << 13, s ^= s >> 17, s ^= s << 5;
          const std::uint32_t g = static_cast<std::uint32_t>((x + y + n * 6) & 0xff);
          const std::uint32_t grain = s & 0x3f;
          px[std::size_t(y) * kWidth + x] = 0xff000000 | ((g ^ grain) << 16) | ((g + grain) & 0xff) << 8 | (255 - g);
        }
      break;
    }
    case Content::Drag: {
      copy(pages.text, 0, 0);
      const int wx = (n * 8) % (kWidth - 800), wy = 200 + (n * 2) % 200;
      for (int y = 0; y < 600; ++y)
        std::memcpy(px + std::size_t(wy + y) * kWidth + wx,
                    pages.text.data() + std::size_t(kHeight + y) * kPageWidth + 100, 800 * 4);
    }
  }
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

struct Setup {
  std::uint32_t fps = 30, kbps = 4000;
  bool guard = env_int("BENCH_GUARD", 1) != 0;
  int keyframe_s = env_int("BENCH_KEYFRAME_S", 0);
  bool keyframe_at_once = env_int("BENCH_KEYFRAME_AT_ONCE", 0) != 0;
  std::string fixed_mode = std::getenv("BENCH_MODE") ? std::getenv("BENCH_MODE") : "";
  EncoderTuning tuning(EncoderMode mode) const {
    EncoderTuning t = EncoderTuning::for_mode(mode, bits_per_pixel(kWidth, kHeight, fps, kbps));
    t.threads = static_cast<std::uint32_t>(env_int("BENCH_THREADS", static_cast<int>(t.threads)));
    t.frame_skip = env_int("BENCH_SKIP", t.frame_skip) != 0;
    t.scene_change_detect = env_int("BENCH_SCD", t.scene_change_detect) != 0;
    if (const char* rc = std::getenv("BENCH_RC")) t.bitrate_mode = std::string(rc) == "bitrate";
    t.min_qp = env_int("BENCH_MINQP", t.min_qp);
    t.max_qp = env_int("BENCH_MAXQP", t.max_qp);
    return t;
  }
};

int run(Content content, int fps, double seconds, std::uint32_t kbps, const Pages& pages, Setup setup) {
  setup.fps = static_cast<std::uint32_t>(fps);
  setup.kbps = kbps;
  OpenH264Source source;
  source.data_dir = std::filesystem::temp_directory_path();
  const auto t0 = Clock::now();
  RateGuard guard(t0);
  guard.set_target(kbps, static_cast<std::uint32_t>(fps));
  auto mode_now = [&] {
    if (setup.fixed_mode == "motion") return EncoderMode::Motion;
    if (setup.fixed_mode == "screen" || !setup.guard) return EncoderMode::Screen;
    return guard.mode();
  };
  auto encoder = SoftwareEncoder::create(kWidth, kHeight, fps, kbps, source, nullptr, setup.tuning(mode_now()));
  if (!encoder) return std::fprintf(stderr, "%s\n", encoder.error().to_string().c_str()), 1;
  std::vector<std::uint8_t> bgra(std::size_t{kWidth} * kHeight * 4);
  const auto interval = std::chrono::nanoseconds(1'000'000'000 / fps);
  const auto end = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  Clock::duration t{0};
  std::vector<double> convert_ms, encode_ms;
  int sent = 0, idrs = 0, own_idrs = 0, switches = 0, skipped = 0;
  std::size_t bytes = 0;
  double last_sent_s = 0, longest_gap = 0;
  std::deque<std::pair<double, std::size_t>> window;  // (time s, bytes) of the last 2 s
  std::size_t window_bytes = 0, worst_window = 0;
  bool first = true, fresh = true;
  int last_painted = -1;
  Clock::duration last_keyframe{0};
  while (t < end) {
    if (setup.guard) {
      if (auto hold = guard.wait(t0 + t); hold > Clock::duration::zero()) {
        t += std::min<Clock::duration>(hold, interval);
        continue;
      }
    }
    if (mode_now() != (*encoder)->mode()) {
      (*encoder)->retune(setup.tuning(mode_now()));
      fresh = true;
      ++switches;
    }
    const int painted = static_cast<int>(std::chrono::duration<double>(t).count() * kPaintHz);
    const bool changed = content != Content::Still ? painted != last_painted : last_painted < 0;
    const auto c0 = Clock::now();
    if (changed) {
      paint(content, painted, pages, bgra);
      last_painted = painted;
    }
    const auto c1 = Clock::now();
    if (changed && !(*encoder)->convert(bgra, PixelOrder::Bgra)) return 1;
    const auto c2 = Clock::now();
    const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t).count());
    const bool periodic = !first && setup.keyframe_s > 0 && t - last_keyframe >= std::chrono::seconds(setup.keyframe_s);
    if (periodic || first) last_keyframe = t;
    auto au = changed || periodic ? (*encoder)->encode(first || periodic, ms) : (*encoder)->repeat(ms);
    const auto c3 = Clock::now();
    if (!au) return std::fprintf(stderr, "%s\n", au.error().to_string().c_str()), 1;
    const double now_s = std::chrono::duration<double>(t).count();
    if (changed) convert_ms.push_back(std::chrono::duration<double, std::milli>(c2 - c1).count());
    if (!au->empty()) {
      if (changed) encode_ms.push_back(std::chrono::duration<double, std::milli>(c3 - c2).count());
      const bool idr = (*encoder)->last_was_idr();
      if (idr && !first) ++idrs;
      if (idr && !first && !fresh && !periodic) ++own_idrs;
      if (periodic && idr && !fresh && !setup.keyframe_at_once) {
        guard.on_periodic_keyframe(au->size(), changed, t0 + t, changed ? 1.0 : 0.0);
      } else {
        // Every frame here is painted and converted whole.
        guard.on_sample(au->size(), idr, first || fresh || periodic, changed, t0 + t, changed ? 1.0 : 0.0);
      }
      if (std::getenv("BENCH_TRACE"))
        std::fprintf(stderr, "%.3f s: %zu bytes%s%s, %.1f ms\n", std::chrono::duration<double>(t).count(), au->size(),
                     idr ? " IDR" : "", guard.mode() == EncoderMode::Motion ? " motion" : "",
                     std::chrono::duration<double, std::milli>(c3 - c2).count());
      first = fresh = false;
      ++sent;
      bytes += au->size();
      longest_gap = std::max(longest_gap, now_s - last_sent_s);
      last_sent_s = now_s;
      window.emplace_back(now_s, au->size());
      window_bytes += au->size();
      while (!window.empty() && window.front().first <= now_s - 2.0) {
        window_bytes -= window.front().second;
        window.pop_front();
      }
      if (now_s >= 2.0) worst_window = std::max(worst_window, window_bytes);
    } else if (changed) {
      ++skipped;
    }
    if (!changed) guard.on_no_change(t0 + t);
    (void)c0;
    t += std::max<Clock::duration>(interval, c3 - c1);
  }
  longest_gap = std::max(longest_gap, seconds - last_sent_s);
  const double target_bps = kbps * 1000.0;
  std::printf(
      "{\"content\":\"%s\",\"fps\":%d,\"kbps\":%u,\"guard\":%s,\"mode\":\"%s\",\"threads\":%u,\"sent_per_s\":%.1f,"
      "\"longest_gap_ms\":%.0f,\"kbit_per_s\":%.0f,\"vs_target\":%.2f,\"worst_2s_vs_target\":%.2f,"
      "\"idrs_after_first\":%d,\"idrs_of_its_own\":%d,\"mode_switches\":%d,\"library_skips\":%d,"
      "\"convert_ms_p50\":%.1f,\"encode_ms_p50\":%.1f,\"encode_ms_p95\":%.1f}\n",
      name(content), fps, kbps, setup.guard ? "true" : "false",
      setup.fixed_mode.empty() ? (setup.guard ? "auto" : "screen") : setup.fixed_mode.c_str(),
      setup.tuning(EncoderMode::Screen).threads, sent / seconds, longest_gap * 1000, bytes * 8.0 / seconds / 1000,
      bytes * 8.0 / seconds / target_bps, worst_window * 8.0 / 2.0 / target_bps, idrs, own_idrs, switches, skipped,
      pct(convert_ms, 0.5), pct(encode_ms, 0.5), pct(encode_ms, 0.95));
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
  const auto kbps = static_cast<std::uint32_t>(argc > 2 ? std::atoi(argv[2]) : 4000);
  std::vector<int> rates;
  for (int i = 3; i < argc; ++i) rates.push_back(std::atoi(argv[i]));
  if (rates.empty()) rates = {30, 60};
  const std::string only = std::getenv("BENCH_CONTENT") ? std::getenv("BENCH_CONTENT") : "";
  const Pages pages;
  const Setup setup;
  for (int fps : rates)
    for (Content c : kAll)
      if (only.empty() || ("," + only + ",").find(std::string(",") + name(c) + ",") != std::string::npos)
        if (int rc = run(c, fps, seconds, kbps, pages, setup)) return rc;
  return 0;
}
