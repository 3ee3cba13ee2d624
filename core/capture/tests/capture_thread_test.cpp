// The capture thread against Xvfb (1280x720 split into monitors A 641x481+0+0 and
// B 640x240+640+480), with the distribution's OpenH264.
#include "capture/capture_thread.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "x11/input_desktop.hpp"

// Last: X.h defines names that gtest uses.
#include <X11/Xlib.h>

namespace kestro::capture {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class Painter {
 public:
  Painter() : dpy_(XOpenDisplay(nullptr)), gc_(XCreateGC(dpy_, DefaultRootWindow(dpy_), 0, nullptr)) {}
  ~Painter() {
    XFreeGC(dpy_, gc_);
    XCloseDisplay(dpy_);
  }
  void fill(int x, int y, unsigned w, unsigned h, unsigned long rgb) {
    XSetForeground(dpy_, gc_, rgb);
    XFillRectangle(dpy_, DefaultRootWindow(dpy_), gc_, x, y, w, h);
    XSync(dpy_, False);
  }
  // Changes something on both monitors for the given time.
  void animate(std::chrono::milliseconds how_long) {
    auto end = Clock::now() + how_long;
    for (int i = 0; Clock::now() < end; ++i) {
      fill(100 + i % 200, 100, 40, 40, 0x10000 * (i % 256) + 0x40);
      fill(700 + i % 200, 500, 40, 40, 0x100 * (i % 256) + 0x40);
      std::this_thread::sleep_for(15ms);
    }
  }

 private:
  Display* dpy_;
  GC gc_;
};

std::vector<int> nal_types(const std::vector<std::uint8_t>& au) {
  std::vector<int> types;
  for (std::size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      types.push_back(au[i + 3] & 0x1f);
      i += 3;
    }
  }
  return types;
}
bool is_idr(const EncodedSample& s) {
  auto t = nal_types(s.data);
  return std::find(t.begin(), t.end(), 5) != t.end();
}

struct Received {
  EncodedSample sample;
  Clock::time_point at;
};

// One capture thread with its shared records; joins it at the end.
class Harness {
 public:
  explicit Harness(VideoConfig config = {}, CaptureOptions options = {},
                   std::size_t capacity = kEncodedFrameChannelCapacity)
      : stop(std::make_shared<std::atomic<bool>>(false)),
        settings(std::make_shared<VideoSettings>(config.fps, config.bitrate_kbps)),
        target(std::make_shared<CaptureTarget>(config.monitor_index, MonitorRect{}, Permissions{})),
        channel(std::make_shared<EncodedFrameChannel>(io.get_executor(), capacity)) {
    if (!options.openh264) {
      OpenH264Source s;
      s.data_dir = std::filesystem::temp_directory_path() / "kestro-capture-thread-test";
      options.openh264 = s;
    }
    options.on_error = [this](const Error& e) {
      std::lock_guard lock(mutex);
      error = e.to_string();
    };
    thread = std::thread(capture_thread_main, stop, settings, target, channel, config, options);
  }
  ~Harness() { finish(); }
  void finish() {
    stop->store(true);
    if (thread.joinable()) thread.join();
  }

  // Takes what is waiting in the channel.
  std::vector<Received> drain() {
    std::vector<Received> out;
    while (channel->try_receive([&](boost::system::error_code ec, EncodedSample s) {
      if (!ec) out.push_back({std::move(s), Clock::now()});
    })) {
    }
    return out;
  }
  // Receives for a while.
  std::vector<Received> collect(Clock::duration how_long) {
    std::vector<Received> all;
    auto end = Clock::now() + how_long;
    while (Clock::now() < end) {
      for (auto& r : drain()) all.push_back(std::move(r));
      std::this_thread::sleep_for(5ms);
    }
    return all;
  }
  // Receives until a keyframe arrives; false when none does within the limit.
  bool until_keyframe(Clock::duration limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      for (auto& r : drain()) {
        if (is_idr(r.sample)) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  Received first(Clock::duration limit = 10s) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      auto got = drain();
      if (!got.empty()) return std::move(got.front());
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "no sample";
    return {};
  }

  asio::io_context io;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<VideoSettings> settings;
  std::shared_ptr<CaptureTarget> target;
  std::shared_ptr<EncodedFrameChannel> channel;
  std::mutex mutex;
  std::string error;
  std::thread thread;
};

class CaptureThread : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(std::system("xrandr --setmonitor A 641/170x481/127+0+0 screen"), 0);
    ASSERT_EQ(std::system("xrandr --setmonitor B 640/170x240/64+640+480 none"), 0);
  }
  void SetUp() override { testing::internal::CaptureStderr(); }
  std::string log() { return testing::internal::GetCapturedStderr(); }
  static bool has(const std::string& log, const std::string& line) { return log.find(line) != std::string::npos; }
};

TEST_F(CaptureThread, StreamsChangesThenGoesQuietWithKeyframesEveryTenSeconds) {
  Painter paint;
  // Room for a receiver that a loaded machine leaves waiting; drops are tested below.
  Harness h({}, {}, 256);
  Received first = h.first();
  auto types = nal_types(first.sample.data);
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types[0], 7);
  EXPECT_EQ(types[1], 8);
  EXPECT_TRUE(is_idr(first.sample));

  Clock::time_point last_change;
  std::thread painter([&] {
    paint.animate(1000ms);
    last_change = Clock::now();
  });
  auto all = h.collect(5s);
  painter.join();
  // A slow machine may still have been painting near the end: take the refreshes that follow.
  if (auto tail_end = last_change + 3s; Clock::now() < tail_end) {
    for (auto& r : h.collect(tail_end - Clock::now())) all.push_back(std::move(r));
  }
  ASSERT_GT(all.size(), 20u);
  // Each sample covers the time since the previous one.
  for (std::size_t i = 1; i < all.size(); ++i) {
    EXPECT_EQ(all[i].sample.duration, all[i].sample.captured_at - all[i - 1].sample.captured_at);
  }
  for (const auto& r : all) EXPECT_FALSE(is_idr(r.sample));
  std::vector<Received> quiet;
  for (auto& r : all) {
    if (r.sample.captured_at > last_change) quiet.push_back(std::move(r));
  }
  ASSERT_FALSE(quiet.empty());
  // Refreshes run for 1.5 s after the last change, then nothing.
  const auto last = quiet.back().sample.captured_at;
  EXPECT_GT(last - last_change, 1200ms);
  EXPECT_LT(last - last_change, 2000ms);  // the last change is seen up to a cycle later

  // About 10 s after the first keyframe a lone refreshed keyframe follows. The interval starts
  // when the first was encoded: after it was captured (a loaded machine may take seconds to
  // make the encoder), before it was received.
  auto later = h.collect(first.at + 12s - Clock::now());
  ASSERT_EQ(later.size(), 1u);
  EXPECT_TRUE(is_idr(later[0].sample));
  EXPECT_GE(later[0].sample.captured_at - first.sample.captured_at, 9900ms);  // measured between cycle starts
  EXPECT_LT(later[0].sample.captured_at - first.at, 11s);

  // A viewer's request on a still screen gives exactly one refreshed keyframe.
  h.settings->keyframe_requested = true;
  auto requested = h.collect(1s);
  ASSERT_EQ(requested.size(), 1u);
  EXPECT_TRUE(is_idr(requested[0].sample));
  h.finish();
  std::string out = log();
  EXPECT_TRUE(has(out, "[agent] capture: X11 MIT-SHM\n")) << out;
  EXPECT_TRUE(has(out, "[agent] hardware encoder unavailable (no hardware H.264 encoder found), using OpenH264\n"));
  // Monitor A is 641x481: delivered at even size.
  EXPECT_TRUE(has(out, "[agent] encoder: OpenH264 (software) 640x480 @ 30 fps, 4000 kbps\n")) << out;
  EXPECT_FALSE(has(out, "capture stopped"));
}

TEST_F(CaptureThread, FullChannelDropsAndTheNextSampleIsAKeyframe) {
  Painter paint;
  Harness h;
  // Changes with nobody receiving, until the thread finds the channel full (a dropped
  // sample asks for a keyframe); a slow start on a loaded machine only takes longer.
  auto give_up = Clock::now() + 30s;
  // (The flag starts set and is taken by the first encode.)
  while (h.settings->keyframe_requested.load() && Clock::now() < give_up) paint.animate(15ms);
  while (!h.settings->keyframe_requested.load() && Clock::now() < give_up) paint.animate(15ms);
  auto waiting = h.drain();
  ASSERT_EQ(waiting.size(), kEncodedFrameChannelCapacity);
  EXPECT_TRUE(is_idr(waiting[0].sample));
  std::thread painter([&] { paint.animate(300ms); });
  Received next = h.first();
  painter.join();
  EXPECT_TRUE(is_idr(next.sample));
  h.finish();
  log();
}

// Capture and encode run on two threads, the next frame read while the last is encoded: the
// samples still leave in the order of their capture, each covering the time since the one
// before, every viewer's request gives one key frame and no other comes, and the samples'
// buffers come back to the pool instead of a new one a frame.
TEST_F(CaptureThread, OverlappedEncodeKeepsOrderKeyframeRequestsAndBuffers) {
  constexpr auto kLimit = 60s;
  Painter paint;
  std::atomic<bool> painting{true};
  std::thread painter([&] {
    while (painting) paint.animate(100ms);
  });
  CaptureOptions options;
  options.pool = SamplePool::make();
  Harness h({}, options, 256);
  std::vector<Received> all;
  std::size_t keyframes = 0;
  // Takes what arrived, giving each buffer back as the session does once a sample is sent.
  auto take = [&] {
    for (auto& r : h.drain()) {
      if (is_idr(r.sample)) ++keyframes;
      options.pool->give(std::move(r.sample.data));
      all.push_back(std::move(r));
    }
  };
  auto end = Clock::now() + kLimit;
  while (keyframes == 0 && Clock::now() < end) {
    take();
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(keyframes, 1u) << "the first sample, a key frame, within " << kLimit.count() << " s";
  constexpr std::size_t kRequests = 5;
  for (std::size_t i = 0; i < kRequests; ++i) {
    // Between requests the screen keeps changing for a while: frames are in flight.
    const std::size_t before = all.size();
    while (all.size() < before + 8 && Clock::now() < end) {
      take();
      std::this_thread::sleep_for(5ms);
    }
    const std::size_t wanted = keyframes + 1;
    h.settings->keyframe_requested = true;
    while (keyframes < wanted && Clock::now() < end) {
      take();
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(keyframes, wanted) << "a key frame for request " << i + 1 << " after " << all.size() << " samples";
  }
  while (all.size() < 100 && Clock::now() < end) {
    take();
    std::this_thread::sleep_for(5ms);
  }
  painting = false;
  painter.join();
  take();
  h.finish();
  take();
  ASSERT_GE(all.size(), 100u);
  EXPECT_EQ(keyframes, kRequests + 1) << "key frames other than the requested ones";
  for (std::size_t i = 1; i < all.size(); ++i) {
    ASSERT_GT(all[i].sample.captured_at, all[i - 1].sample.captured_at) << "sample " << i << " out of order";
    EXPECT_EQ(all[i].sample.duration, all[i].sample.captured_at - all[i - 1].sample.captured_at) << "sample " << i;
  }
  // A buffer a frame would be one per sample; given back at once, a few go round (the rest is
  // what a loaded machine leaves waiting in the channel at a time).
  EXPECT_LE(options.pool->made(), 24u) << all.size() << " samples";
  const std::string out = log();
  EXPECT_FALSE(has(out, "capture stopped")) << out;
}

TEST_F(CaptureThread, MonitorSwitchesAndRollBack) {
  // Every wait is for the condition itself, with limits a loaded machine stays inside.
  constexpr auto kLimit = 60s;
  Harness h;
  h.first();
  h.target->requested_monitor = 7;
  auto end = Clock::now() + kLimit;
  while (h.target->requested_monitor.load() != 0 && Clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(h.target->requested_monitor.load(), 0u);

  h.drain();
  h.target->requested_monitor = 1;
  end = Clock::now() + kLimit;
  while (!(h.target->rect() == MonitorRect{640, 480, 640, 240}) && Clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(h.target->rect(), (MonitorRect{640, 480, 640, 240}));
  // The new monitor starts with a keyframe.
  EXPECT_TRUE(h.until_keyframe(kLimit));

  // A new bitrate goes to the running encoder: no new encoder, so no keyframe.
  Painter paint;
  std::atomic<bool> painting{true};
  std::thread painter([&] {
    while (painting) paint.animate(100ms);
  });
  h.drain();
  h.settings->bitrate_kbps = 2000;
  std::size_t after_change = 0, keyframes_after_change = 0;
  end = Clock::now() + kLimit;
  while (after_change < 10 && Clock::now() < end) {
    for (auto& r : h.drain()) {
      ++after_change;
      if (is_idr(r.sample)) ++keyframes_after_change;
    }
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(after_change, 10u);
  EXPECT_EQ(keyframes_after_change, 0u);
  painting = false;
  painter.join();
  h.finish();
  std::string out = log();
  EXPECT_TRUE(has(out, "[agent] encoder: OpenH264 (software) 640x240 @ 30 fps, 2000 kbps\n")) << out;
  EXPECT_TRUE(has(out, "[agent] cannot switch to monitor 7: monitor 7 not found (2 available)\n")) << out;
  EXPECT_TRUE(has(out, "[agent] switched to monitor 1\n")) << out;
  EXPECT_TRUE(has(out, "[agent] encoder: OpenH264 (software) 640x240 @ 30 fps, 4000 kbps\n")) << out;
}

TEST_F(CaptureThread, FollowsTheInputDisplayAndTheFallbackGrabber) {
  const std::string display = x11::input_display();
  VideoConfig config;
  config.force_gdi = true;
  config.fps = 0;  // counts as 1 frame per second
  Harness h(config);
  h.first();
  x11::set_input_display(display + ".0");
  Received after = h.first(5s);
  EXPECT_TRUE(is_idr(after.sample));
  x11::set_input_display(display);
  h.finish();
  std::string out = log();
  EXPECT_TRUE(has(out, "[agent] capture: X11 GetImage\n")) << out;
  EXPECT_FALSE(has(out, "MIT-SHM")) << out;
  EXPECT_TRUE(has(out, "[agent] now capturing the " + display + ".0 desktop\n")) << out;
  EXPECT_TRUE(has(out, "[agent] encoder: OpenH264 (software) 640x480 @ 1 fps, 4000 kbps\n")) << out;
}

TEST_F(CaptureThread, AnEncoderThatCannotStartEndsCaptureVisibly) {
  CaptureOptions options;
  OpenH264Source s;
  s.data_dir = std::filesystem::temp_directory_path() / "kestro-capture-thread-missing";
  std::filesystem::remove_all(s.data_dir);
  s.base_url = "https://127.0.0.1:1";
  s.sha256 = {std::string(64, '0')};
  s.system_libraries.clear();
  options.openh264 = s;
  Harness h({}, options);
  h.thread.join();  // ends by itself
  EXPECT_TRUE(h.drain().empty());
  EXPECT_FALSE(h.channel->is_open());
  std::string out = log();
  const std::string url = "https://127.0.0.1:1/libopenh264-2.3.1-linux64.7.so.bz2";
  EXPECT_TRUE(has(out, "[agent] capture stopped: downloading " + url + ": ")) << out;
  std::lock_guard lock(h.mutex);
  EXPECT_EQ(h.error.rfind("downloading " + url + ": ", 0), 0u) << h.error;
}

TEST(ReportStats, PrintsWindowsOfFiveSecondsWithSamples) {
  const auto t0 = Clock::now();
  CaptureStats stats;
  report_stats(stats, t0);  // no window: nothing
  stats.window_start = t0;
  stats.samples = 300;
  stats.new_frames = 150;
  stats.capture_time = 150ms;
  stats.encode_time = 3000ms;
  stats.bytes = 5'000'000;
  stats.wait_time = 300ms;
  stats.convert_time = 450ms;
  stats.new_encode_time = 2400ms;
  stats.dropped = 2;
  testing::internal::CaptureStderr();
  report_stats(stats, t0 + 4s);
  EXPECT_EQ(stats.samples, 300u);
  report_stats(stats, t0 + 10s);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[agent] 30.0 fps (150 new, 150 refresh) | capture 1.0 ms | encode 10.0 ms | 4000 kbps | wait 2.0 ms | "
            "convert 3.0 ms | new encode 16.0 ms | 2 dropped\n");
  EXPECT_FALSE(stats.window_start);
  EXPECT_EQ(stats.samples, 0u);
  EXPECT_EQ(stats.bytes, 0u);
}

}  // namespace
}  // namespace kestro::capture
