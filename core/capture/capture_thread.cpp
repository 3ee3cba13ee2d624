#include "capture/capture_thread.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "capture/hardware_encoder.hpp"
#include "capture/monitors.hpp"
#include "capture/rate_guard.hpp"
#include "capture/screen_capturer.hpp"
#include "capture/software_encoder.hpp"
#include "common/log.hpp"
#include "x11/display.hpp"
#include "x11/input_desktop.hpp"

namespace kestro::capture {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kDesktopCheck = 250ms;
constexpr auto kKeyframeInterval = 10s;
constexpr auto kIdleRefresh = 1500ms;
constexpr auto kReopenPause = 250ms;

std::string display_name() {
  std::string name = x11::current_desktop_name();
  return name.empty() ? x11::input_display() : name;
}

Result<std::unique_ptr<ScreenCapturer>> open_capturer(bool force_gdi, std::uint64_t index) {
  auto rect = monitor_rect(index);
  if (!rect) return fail(std::move(rect.error()));
  const std::string display = display_name();
  if (!force_gdi) {
    auto shm = open_shm_capturer(display, *rect);
    if (shm) {
      agent_log("capture: X11 MIT-SHM");
      return shm;
    }
    agent_log("MIT-SHM unavailable ({}), falling back to X11 GetImage", shm.error().to_string());
  }
  agent_log("capture: X11 GetImage");
  return open_grab_capturer(display, *rect);
}

// The monitor whose top-left corner is (x, y), as the layout is now.
Result<MonitorRect> monitor_at(std::int32_t x, std::int32_t y) {
  auto display = x11::open_display(display_name());
  if (!display) return fail(std::move(display.error()));
  auto monitors = enumerate_monitors(display->get());
  if (!monitors) return fail(std::move(monitors.error()));
  for (const Monitor& m : *monitors) {
    if (m.rect.x == x && m.rect.y == y) return m.rect;
  }
  return fail(fmt::format("no monitor at ({}, {})", x, y));
}

// Samples of one cycle: the software encoder gives one, the hardware seam any number.
using Samples = std::vector<std::vector<std::uint8_t>>;

// A captured (or refreshed) picture handed to the encode stage.
struct EncodeJob {
  bool new_frame = false;
  Clock::time_point cycle_start, capture_end;
  Clock::time_point captured_at;                // of the new frame
  std::optional<Clock::time_point> changed_at;  // the X server's report of its first change
  Clock::duration convert_time{0};
  double changed_rows = 0;  // the rows the new frame changed, as a share of the picture's
};

// The encode stage: one picture at a time on a thread of its own, so the capture thread waits
// for and reads the next frame, and converts it, while this one is encoded. The capture thread
// hands a picture over only once the one before is done, so pictures are encoded, and samples
// leave, in the order they were captured.
class EncodeStage {
 public:
  using Body = std::function<Result<void>(const EncodeJob&)>;
  ~EncodeStage() { stop(); }

  void start(Body body) {
    body_ = std::move(body);
    thread_ = std::thread([this] { loop(); });
  }
  // Waits until the picture in hand (if any) has been encoded and its samples sent.
  void wait_idle() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return !busy_; });
  }
  // The failure of an encode, once.
  std::optional<Error> take_error() {
    std::lock_guard lock(mutex_);
    return std::exchange(error_, std::nullopt);
  }
  // Called once wait_idle() has returned.
  void submit(const EncodeJob& job) {
    {
      std::lock_guard lock(mutex_);
      job_ = job;
      busy_ = true;
    }
    wake_.notify_one();
  }
  // Lets a running encode finish; a picture not yet begun is not encoded.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return quit_ || job_; });
      if (quit_) {
        job_.reset();
        busy_ = false;
        done_.notify_all();
        return;
      }
      const EncodeJob job = *job_;
      job_.reset();
      lock.unlock();
      Result<void> done;
      try {
        done = body_(job);
      } catch (const std::exception& e) {
        done = fail(e.what());
      }
      lock.lock();
      if (!done && !error_) error_ = std::move(done.error());
      busy_ = false;
      done_.notify_all();
    }
  }

  Body body_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::optional<EncodeJob> job_;
  bool busy_ = false;
  bool quit_ = false;
  std::optional<Error> error_;
  std::thread thread_;
};

class CaptureLoop {
 public:
  CaptureLoop(const VideoConfig& config, const std::atomic<bool>& stop, VideoSettings& settings, CaptureTarget& target,
              EncodedFrameChannel& sender, const CaptureOptions& options)
      : config_(config),
        stop_(stop),
        settings_(settings),
        target_(target),
        sender_(sender),
        openh264_(options.openh264 ? *options.openh264 : OpenH264Source::from_environment()),
        pool_(options.pool ? options.pool : SamplePool::make()),
        send_(options.send) {}

  Result<void> run() {
    x11::follow_input_desktop();
    monitor_ = target_.requested_monitor.load();
    auto capturer = open_capturer(config_.force_gdi, monitor_);
    if (!capturer) return fail(std::move(capturer.error()));
    capturer_ = std::move(*capturer);
    gpu_path_ = gpu_path_for(*capturer_);
    fps_ = std::max<std::uint32_t>(settings_.fps.load(), 1);
    interval_ = std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(1s) / fps_);
    start_ = last_desktop_check_ = last_keyframe_ = last_delivery_ = last_new_frame_ = Clock::now();
    stage_.start([this](const EncodeJob& job) { return encode_job(job); });

    Result<void> result;
    while (!stop_.load()) {
      auto cycle = run_cycle();
      // A download or check cut short by the stop flag is a stop, not a failure.
      if (!cycle) {
        if (!stop_.load()) result = std::move(cycle);
        break;
      }
    }
    stage_.stop();
    return result;
  }

 private:
  bool gpu_path_for(const ScreenCapturer& c) const { return !config_.software_only && c.kind() == CapturerKind::Shm; }

  void drop_encoder() {
    stage_.wait_idle();
    software_.reset();
    hardware_.reset();
  }

  // The encode stage's failure, which ends the thread.
  Result<void> settle() {
    stage_.wait_idle();
    if (auto error = stage_.take_error()) return fail(std::move(*error));
    return {};
  }

  void replace_capturer(std::unique_ptr<ScreenCapturer> capturer) {
    capturer_ = std::move(capturer);
    gpu_path_ = gpu_path_for(*capturer_);
    drop_encoder();
    settings_.keyframe_requested.store(true);
  }

  void follow_monitor() {
    const std::uint64_t requested = target_.requested_monitor.load();
    if (requested == monitor_) return;
    auto capturer = open_capturer(config_.force_gdi, requested);
    Result<MonitorRect> rect = capturer ? monitor_rect(requested) : fail(capturer.error());
    if (!capturer || !rect) {
      agent_log("cannot switch to monitor {}: {}", requested, rect.error().to_string());
      // Only undo the request we failed on; a newer one is tried next cycle.
      std::uint64_t expected = requested;
      target_.requested_monitor.compare_exchange_strong(expected, monitor_);
      return;
    }
    replace_capturer(std::move(*capturer));
    target_.set_rect(*rect);
    monitor_ = requested;
    agent_log("switched to monitor {}", requested);
  }

  void follow_desktop(Clock::time_point now) {
    if (now - last_desktop_check_ < kDesktopCheck) return;
    last_desktop_check_ = now;
    if (!x11::follow_input_desktop()) return;
    // Another display has its own monitors: the one captured may not exist there, and the
    // first one is shown instead.
    std::uint64_t index = monitor_;
    auto capturer = open_capturer(config_.force_gdi, index);
    if (!capturer && index != 0) {
      index = 0;
      capturer = open_capturer(config_.force_gdi, index);
    }
    if (!capturer) {
      agent_log("cannot capture the {} desktop: {}", x11::current_desktop_name(), capturer.error().to_string());
      return;
    }
    replace_capturer(std::move(*capturer));
    // Input is mapped onto the monitor as this display has it.
    target_.set_rect(capturer_->rect());
    if (index != monitor_) {
      monitor_ = index;
      target_.requested_monitor.store(index);
    }
    agent_log("now capturing the {} desktop", x11::current_desktop_name());
  }

  void follow_rate() {
    std::uint32_t fps = std::max<std::uint32_t>(settings_.fps.load(), 1);
    bitrate_ = settings_.bitrate_kbps.load();
    if (fps != fps_) {
      fps_ = fps;
      interval_ = std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(1s) / fps_);
      drop_encoder();
      return;
    }
    if (hardware_ && hardware_->bitrate_kbps() != bitrate_) {
      stage_.wait_idle();
      if (auto changed = hardware_->set_bitrate(bitrate_); !changed) {
        agent_log("live bitrate change unsupported ({}); restarting encoder", changed.error().to_string());
        hardware_.reset();
      }
    }
    // The running encoder takes a new bitrate in place: a new encoder would cost a key frame.
    if (software_ && software_->bitrate_kbps() != bitrate_) {
      stage_.wait_idle();
      if (auto changed = software_->set_bitrate(bitrate_); !changed) {
        agent_log("live bitrate change failed ({}); restarting encoder", changed.error().to_string());
        software_.reset();
      } else {
        agent_log("encoder: OpenH264 (software) {}x{} @ {} fps, {} kbps", software_->width(), software_->height(), fps_,
                  bitrate_);
      }
    }
  }

  EncoderMode guard_mode() {
    std::lock_guard lock(shared_);
    return guard_.mode();
  }

  // The software encoder takes the mode the guard chose (one IDR for the new setting).
  void follow_mode() {
    const EncoderMode mode = guard_mode();
    if (!software_ || software_->mode() == mode) return;
    stage_.wait_idle();
    software_->retune(
        EncoderTuning::for_mode(mode, bits_per_pixel(software_->width(), software_->height(), fps_, bitrate_)));
    fresh_setting_ = true;
    agent_log("encoder: OpenH264 (software) {}x{} @ {} fps, {} kbps, {} mode", software_->width(), software_->height(),
              fps_, bitrate_, mode == EncoderMode::Motion ? "motion" : "screen");
  }

  // Reopens a failed MIT-SHM capturer (or one whose monitor changed size) at the same corner.
  Result<void> reopen(Error error) {
    if (capturer_->kind() == CapturerKind::Grab && !capturer_->layout_changed()) {
      return fail(std::move(error).context("screen capture"));
    }
    agent_log("{}; reopening capture", error.to_string());
    std::this_thread::sleep_for(kReopenPause);
    const MonitorRect old = capturer_->rect();
    auto rect = monitor_at(old.x, old.y);
    if (!rect) return {};  // silent: the next cycle tries again
    auto capturer = capturer_->kind() == CapturerKind::Shm ? open_shm_capturer(display_name(), *rect)
                                                           : open_grab_capturer(display_name(), *rect);
    if (!capturer) return {};
    capturer_ = std::move(*capturer);
    reopened_ = true;
    // The input thread maps pointer positions onto this rectangle.
    if (!(*rect == old)) target_.set_rect(*rect);
    return {};
  }

  Result<void> run_cycle() {
    if (auto failed = stage_.take_error()) return fail(std::move(*failed));
    follow_monitor();
    follow_desktop(Clock::now());
    follow_rate();

    const Clock::time_point cycle_start = Clock::now();
    // Over the bitrate: no new frame until the guard's bucket has drained. What changed on the
    // screen meanwhile is read at the next capture, so nothing is lost but frames. (The frame
    // being encoded is counted once it is done: the guard sees the bucket a frame late.)
    Clock::duration hold{0};
    {
      std::lock_guard lock(shared_);
      guard_.set_target(bitrate_, fps_);
      hold = guard_.wait(cycle_start);
    }
    if (hold > Clock::duration::zero()) {
      report();
      std::this_thread::sleep_for(std::min(hold, interval_));
      return {};
    }
    follow_mode();
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(interval_);
    std::optional<CpuFrame> frame;
    auto captured = capturer_->capture(wait);
    if (captured) {
      frame = *captured;
    } else if (auto reopened = reopen(std::move(captured.error())); !reopened) {
      return reopened;
    }
    if (reopened_) {
      reopened_ = false;
      drop_encoder();
    }
    const Clock::time_point capture_end = Clock::now();
    if (frame) last_new_frame_ = capture_end;

    if (!frame) {
      {
        std::lock_guard lock(shared_);
        guard_.on_no_change(capture_end);
      }
      // Decided once the frame before is done: its encode may have been the key frame.
      if (auto settled = settle(); !settled) return settled;
      if (!software_ && !hardware_) {
        // A dropped encoder has no picture to refresh: when a keyframe is due, read the
        // still screen again next cycle instead of waiting for it to change.
        if (keyframe_due(capture_end)) capturer_->invalidate();
        return end_cycle(false, cycle_start);
      }
      if (!keyframe_due(capture_end) && capture_end - last_new_frame_ > kIdleRefresh) {
        return end_cycle(false, cycle_start);
      }
      if (hardware_) {
        // No cached frame to refresh on this seam: only the request is taken, as a new frame would.
        take_keyframe(Clock::now());
        return end_cycle(false, cycle_start);
      }
      stage_.submit(EncodeJob{false, cycle_start, capture_end, capture_end, std::nullopt, Clock::duration::zero()});
      return end_cycle(false, cycle_start);
    }

    if (gpu_path_) {
      if (!hardware_ || hardware_->width() != frame->width || hardware_->height() != frame->height) {
        drop_encoder();
        auto hw = make_hardware_encoder(frame->width, frame->height, fps_, bitrate_);
        if (!hw) {
          // The frame in hand goes to OpenH264 at once.
          agent_log("hardware encoder unavailable ({}), using OpenH264", hw.error().to_string());
          gpu_path_ = false;
        } else {
          hardware_ = std::move(*hw);
          agent_log("encoder: {} (hardware) {}x{} @ {} fps, {} kbps", hardware_->name(), frame->width, frame->height,
                    fps_, bitrate_);
          settings_.keyframe_requested.store(true);
        }
      }
    }
    if (gpu_path_) return encode_on_hardware(*frame, cycle_start, capture_end);

    if (hardware_) drop_encoder();
    if (!software_ || software_->width() != frame->width || software_->height() != frame->height) {
      drop_encoder();
      auto sw = SoftwareEncoder::create(
          frame->width, frame->height, fps_, bitrate_, openh264_, &stop_,
          EncoderTuning::for_mode(guard_mode(), bits_per_pixel(frame->width, frame->height, fps_, bitrate_)));
      if (!sw) return fail(std::move(sw.error()));
      software_ = std::move(*sw);
      agent_log("encoder: OpenH264 (software) {}x{} @ {} fps, {} kbps", frame->width, frame->height, fps_, bitrate_);
      settings_.keyframe_requested.store(true);
    }
    // Into the picture the encode stage is not reading: this overlaps the encode of the last frame.
    const Clock::time_point convert_start = Clock::now();
    if (auto converted = software_->convert_next(frame->pixels, PixelOrder::Bgra, frame->first_row, frame->end_row);
        !converted) {
      return fail(std::move(converted.error()).context("converting frame"));
    }
    const Clock::duration convert_time = Clock::now() - convert_start;
    if (auto settled = settle(); !settled) return settled;
    software_->show_next();
    const double changed_rows =
        frame->height ? double(frame->end_row - std::min(frame->first_row, frame->end_row)) / frame->height : 0;
    stage_.submit(
        EncodeJob{true, cycle_start, capture_end, frame->captured_at, frame->changed_at, convert_time, changed_rows});
    return end_cycle(true, cycle_start);
  }

  bool keyframe_due(Clock::time_point now) {
    if (settings_.keyframe_requested.load()) return true;
    std::lock_guard lock(shared_);
    return now - last_keyframe_ >= kKeyframeInterval;
  }

  enum class Keyframe { No, Requested, Periodic };

  // Decides the keyframe for real: a request (taken) or the interval.
  Keyframe take_keyframe(Clock::time_point now) {
    std::lock_guard lock(shared_);
    const Keyframe keyframe = settings_.keyframe_requested.exchange(false) ? Keyframe::Requested
                              : now - last_keyframe_ >= kKeyframeInterval  ? Keyframe::Periodic
                                                                           : Keyframe::No;
    if (keyframe != Keyframe::No) last_keyframe_ = now;
    return keyframe;
  }

  // On the encode stage's thread.
  Result<void> encode_job(const EncodeJob& job) {
    const Clock::time_point before_encode = Clock::now();
    const Keyframe kind = take_keyframe(before_encode);
    const bool keyframe = kind != Keyframe::No;
    // An IDR of the library's own (not asked for here, nor the first of a new setting) tells
    // the guard that the content is more than the screen-content mode can code as P frames.
    const bool own_idr = keyframe || fresh_setting_;
    // Only the interval's own key frame is repaid over time; a viewer's request or a new
    // setting counts at once, as any other frame.
    const bool periodic = kind == Keyframe::Periodic && !fresh_setting_;
    fresh_setting_ = false;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(job.cycle_start - start_).count();
    // Written into a buffer a sent sample gave back.
    samples_.resize(1);
    samples_[0] = pool_->take();
    // A refresh of the still screen reuses the converted picture, and once the encoder has
    // nothing left to refine, doesn't call it at all.
    auto done = job.new_frame || keyframe ? software_->encode(keyframe, static_cast<std::uint64_t>(ms), samples_[0])
                                          : software_->repeat(static_cast<std::uint64_t>(ms), samples_[0]);
    if (!done) return fail(std::move(done.error()));
    if (!samples_[0].empty()) {
      std::lock_guard lock(shared_);
      if (periodic && software_->last_was_idr()) {
        guard_.on_periodic_keyframe(samples_[0].size(), job.new_frame, Clock::now(), job.changed_rows);
      } else {
        guard_.on_sample(samples_[0].size(), software_->last_was_idr(), own_idr, job.new_frame, Clock::now(),
                         job.changed_rows);
      }
    }
    const Clock::time_point encode_end = Clock::now();
    if (samples_[0].empty()) {
      pool_->give(std::move(samples_[0]));
      return {};
    }
    deliver(samples_, job, before_encode, encode_end);
    return {};
  }

  // The seam of a hardware encoder (none on this platform), encoded on this thread.
  Result<void> encode_on_hardware(const CpuFrame& frame, Clock::time_point cycle_start, Clock::time_point capture_end) {
    if (auto settled = settle(); !settled) return settled;
    const Clock::time_point before_encode = Clock::now();
    const bool keyframe = take_keyframe(before_encode) != Keyframe::No;
    auto out = hardware_->encode(frame.pixels, keyframe);
    if (!out) {
      agent_log("hardware encoder failed ({}), switching to OpenH264", out.error().to_string());
      hardware_.reset();
      gpu_path_ = false;
      capturer_->invalidate();
      return end_cycle(false, cycle_start);
    }
    Samples samples = std::move(*out);
    {
      std::lock_guard lock(shared_);
      for (const auto& s : samples) guard_.on_sample(s.size(), false, true, true, Clock::now());
    }
    const Clock::time_point encode_end = Clock::now();
    std::erase_if(samples, [](const auto& s) { return s.empty(); });
    if (!samples.empty()) {
      deliver(samples, EncodeJob{true, cycle_start, capture_end, frame.captured_at, frame.changed_at, {}},
              before_encode, encode_end);
    }
    return end_cycle(true, cycle_start);
  }

  void deliver(Samples& samples, const EncodeJob& job, Clock::time_point encode_start, Clock::time_point encode_end) {
    const bool frame = job.new_frame;
    const auto capture_time =
        frame && job.captured_at <= job.capture_end ? job.capture_end - job.captured_at : Clock::duration::zero();
    // From the X server's report of the change to the read.
    const auto wait_time = frame && job.changed_at && *job.changed_at <= job.captured_at
                               ? job.captured_at - *job.changed_at
                               : Clock::duration::zero();
    const auto encode_time = encode_end - encode_start;
    // The picture's own time: when the screen was read, or for a refresh when the wait for a
    // change ended (not the cycle's start, which the wait makes up to a frame early).
    const Clock::time_point picture_time = frame ? job.captured_at : job.capture_end;
    const auto duration = (picture_time - last_delivery_) / static_cast<long>(samples.size());
    for (auto& data : samples) {
      const std::size_t size = data.size();
      EncodedSample sample{std::move(data), picture_time,
                           std::chrono::duration_cast<std::chrono::nanoseconds>(duration), pool_};
      const bool sent = send_ ? send_(sample) : sender_.try_send(boost::system::error_code{}, std::move(sample));
      std::lock_guard lock(shared_);
      if (!stats_.window_start) stats_.window_start = Clock::now();
      stats_.samples += 1;
      if (frame) stats_.new_frames += 1;
      stats_.capture_time += capture_time;
      stats_.encode_time += encode_time;
      if (frame) {
        stats_.wait_time += wait_time;
        stats_.convert_time += job.convert_time;
        stats_.new_encode_time += encode_time;
      }
      stats_.bytes += size;
      if (!sent) {
        stats_.dropped += 1;
        settings_.keyframe_requested.store(true);
        pool_->give(std::move(sample.data));  // when the channel left it here
      }
    }
    samples.clear();
    last_delivery_ = picture_time;
  }

  void report() {
    std::lock_guard lock(shared_);
    report_stats(stats_);
  }

  Result<void> end_cycle(bool paced, Clock::time_point cycle_start) {
    report();
    if (paced) {
      auto elapsed = Clock::now() - cycle_start;
      if (elapsed < interval_) std::this_thread::sleep_for(interval_ - elapsed);
    }
    return {};
  }

  const VideoConfig& config_;
  const std::atomic<bool>& stop_;
  VideoSettings& settings_;
  CaptureTarget& target_;
  EncodedFrameChannel& sender_;
  OpenH264Source openh264_;
  std::shared_ptr<SamplePool> pool_;
  std::function<bool(EncodedSample&)> send_;

  // The capture thread's own.
  std::unique_ptr<ScreenCapturer> capturer_;
  std::uint64_t monitor_ = 0;
  std::uint32_t fps_ = 1;
  std::uint32_t bitrate_ = 0;
  Clock::duration interval_{1s};
  bool gpu_path_ = false;
  bool reopened_ = false;
  Clock::time_point start_, last_desktop_check_, last_new_frame_;
  // Replaced, retuned or given a new bitrate only while the encode stage is idle; the capture
  // thread converts into the picture the stage does not read.
  std::unique_ptr<SoftwareEncoder> software_;
  std::unique_ptr<HardwareEncoder> hardware_;
  bool fresh_setting_ = false;  // the software encoder's next sample starts a new setting
  // The encode stage's own.
  Clock::time_point last_delivery_;
  Samples samples_;
  // Both threads', under shared_.
  std::mutex shared_;
  RateGuard guard_;
  Clock::time_point last_keyframe_;
  CaptureStats stats_;
  // Last: stopped (joined) before anything it uses goes.
  EncodeStage stage_;
};

}  // namespace

void report_stats(CaptureStats& stats, Clock::time_point now) {
  if (!stats.window_start) return;
  const double seconds = std::chrono::duration<double>(now - *stats.window_start).count();
  if (seconds < 5 || stats.samples == 0) return;
  const double capture_ms = std::chrono::duration<double, std::milli>(stats.capture_time).count() /
                            std::max<std::uint32_t>(stats.new_frames, 1);
  const double encode_ms = std::chrono::duration<double, std::milli>(stats.encode_time).count() / stats.samples;
  const auto per_new = [&](std::chrono::nanoseconds t) {
    return std::chrono::duration<double, std::milli>(t).count() / std::max<std::uint32_t>(stats.new_frames, 1);
  };
  agent_log(
      "{:.1f} fps ({} new, {} refresh) | capture {:.1f} ms | encode {:.1f} ms | {:.0f} kbps | wait {:.1f} ms | "
      "convert {:.1f} ms | new encode {:.1f} ms | {} dropped",
      stats.samples / seconds, stats.new_frames, stats.samples - stats.new_frames, capture_ms, encode_ms,
      static_cast<double>(stats.bytes) * 8 / seconds / 1000, per_new(stats.wait_time), per_new(stats.convert_time),
      per_new(stats.new_encode_time), stats.dropped);
  stats = CaptureStats{};
}

Result<void> capture_thread(const VideoConfig& config, const std::atomic<bool>& stop, VideoSettings& settings,
                            CaptureTarget& target, EncodedFrameChannel& sender, const CaptureOptions& options) {
  CaptureLoop loop(config, stop, settings, target, sender, options);
  return loop.run();
}

void capture_thread_main(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<VideoSettings> settings,
                         std::shared_ptr<CaptureTarget> target, std::shared_ptr<EncodedFrameChannel> sender,
                         VideoConfig config, CaptureOptions options) {
  Result<void> result;
  try {
    result = capture_thread(config, *stop, *settings, *target, *sender, options);
  } catch (const std::exception& e) {
    result = fail(e.what());
  }
  if (!result) {
    agent_log("capture stopped: {}", result.error().to_string());
    if (options.on_error) options.on_error(result.error());
  }
  sender->close();
}

void spawn_capture_thread(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<VideoSettings> settings,
                          std::shared_ptr<CaptureTarget> target, std::shared_ptr<EncodedFrameChannel> sender,
                          VideoConfig config, CaptureOptions options) {
  std::thread(capture_thread_main, std::move(stop), std::move(settings), std::move(target), std::move(sender),
              std::move(config), std::move(options))
      .detach();
}

}  // namespace kestro::capture
