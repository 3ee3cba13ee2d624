// A host for browser tests and the benchmark: one real WebRTC session fed by a synthetic
// H.264 source, with the signalling messages as JSON lines on stdin/stdout.
//   stdout: the host's offer and candidates, then {"type":"closed"} and {"type":"summary",...}
//   stdin:  {"type":"answer","sdp":...}, {"type":"ice","candidate":{...}}, {"type":"summary"},
//           {"type":"close"}
// Options: --width N --height N --fps N --desktop
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "files/files.hpp"
#include "session/webrtc_session.hpp"
#include "synthetic_h264.hpp"

using namespace kestro;
using nlohmann::json;

namespace {

std::mutex out_mutex;
// Called from the pool's threads and from main, so the lock keeps each message whole on its line.
// std::endl flushes, without which a reader on a pipe could wait for output still in the buffer.
void emit(const json& message) {
  std::lock_guard lock(out_mutex);
  std::cout << message.dump() << std::endl;
}

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// User plus system time of the whole process, all threads included. For example, 1 s 600000 µs of
// user time and 0 s 700000 µs of system time give 1 + 1.3 = 2.3 s.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// When each sample entered the session, with the media time it covers.
struct SampleLog {
  std::mutex mutex;
  std::vector<std::pair<double, double>> entries;  // (media time ms from the first sample, wall ms)
  // Running total of the sample durations. Like entries, it is touched only with the mutex held.
  double media_ms = 0;
};

}  // namespace

int main(int argc, char** argv) {
  testing::SyntheticVideo video;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the following argument as a number and moves i past it. A missing value or one that is
    // not a number gives 0, which then replaces the default.
    auto next = [&] { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
    if (arg == "--width") video.width = next();
    if (arg == "--height") video.height = next();
    if (arg == "--fps") video.fps = next();
    if (arg == "--desktop") video.desktop_like = true;
  }

  asio::thread_pool pool(4);
  auto ex = pool.get_executor();
  auto signal = std::make_shared<Channel<std::string>>(ex, kUnbounded);
  auto events = std::make_shared<SessionEventChannel>(ex, kUnbounded);
  auto counters = std::make_shared<testing::CaptureCounters>();
  auto samples = std::make_shared<SampleLog>();
  // -1 means that capture has not started; the summary leaves out the CPU figure until then.
  std::atomic<double> streaming_since_cpu{-1}, streaming_since_wall{-1};

  SessionModules modules;
  // The synthetic source is a single monitor, index 0, at position 0,0 with the size from the
  // options. Any other index is an error.
  modules.monitor_rect = [video](std::uint64_t index) -> Result<MonitorRect> {
    if (index != 0) return fail(fmt::format("monitor {} not found ({} available)", index, 1));
    return MonitorRect{0, 0, static_cast<std::uint32_t>(video.width), static_cast<std::uint32_t>(video.height)};
  };
  counters->on_taken = [samples](std::chrono::nanoseconds duration, std::chrono::system_clock::time_point at) {
    std::lock_guard lock(samples->mutex);
    // Samples are stamped with their capture time: the sum of the durations up to and
    // including this one.
    samples->media_ms += std::chrono::duration<double, std::milli>(duration).count();
    // The first value is the end of the sample on the media timeline: two samples of 20 ms each
    // give entries at 20 and 40.
    samples->entries.emplace_back(samples->media_ms,
                                  std::chrono::duration<double, std::milli>(at.time_since_epoch()).count());
  };
  auto encode = testing::synthetic_capture(video, counters);
  modules.capture_thread_main = [&, encode](CaptureThreadArgs args) {
    // The baselines are taken just before encoding begins, so the cost of connecting is not
    // counted. The CPU value is stored first, so a reader that sees a wall time above 0 also finds
    // a valid CPU baseline.
    streaming_since_cpu = cpu_seconds();
    streaming_since_wall = wall_ms();
    encode(std::move(args));
  };
  // The real files channel: folder listings and transfers go to the viewer as the
  // program sends them.
  modules.start_file_tasks = [](const SessionContext& ctx) {
    spawn_file_tasks(ctx.executor, FileTaskParams{ctx.files, ctx.capture_target, ctx.file_requests, ctx.file_events,
                                                  ctx.session_events, ctx.sid, std::nullopt});
  };
  auto factory = make_webrtc_session_factory(ex, modules);

  PeerSessionParams params;
  params.sid = "e2e";
  params.signal = SignalSender(signal);
  params.session_events = SessionEventSender(events);
  params.ice_servers = json::array();
  params.perms = Permissions{true, true, true};
  params.video = VideoConfig{0, static_cast<std::uint32_t>(video.fps), 8000, false, false};

  // Signalling out.
  asio::co_spawn(
      ex,
      [signal]() -> awaitable<void> {
        for (;;) {
          boost::system::error_code ec;
          std::string text = co_await signal->async_receive(asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
          // Parsing and dumping again puts the message on one line, as the protocol needs: dump
          // without an indent writes no line breaks and escapes those inside strings.
          emit(json::parse(text));
        }
      },
      asio::detached);
  asio::co_spawn(
      ex,
      [events]() -> awaitable<void> {
        for (;;) {
          boost::system::error_code ec;
          SessionEvent ev = co_await events->async_receive(asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
          // Every event is taken off the channel, but only the closing of the session is passed
          // on.
          if (std::holds_alternative<session_event::Closed>(ev.body)) emit(json{{"type", "closed"}});
        }
      },
      asio::detached);

  // Blocks until the coroutine is done. That works because main is not one of the pool's threads,
  // which are free to run it.
  auto created = asio::co_spawn(ex, factory->create_peer_session(params), asio::use_future).get();
  if (!created) {
    std::cerr << "session failed: " << created.error().to_string() << std::endl;
    return 1;
  }
  auto session = *created;

  std::string line;
  while (std::getline(std::cin, line)) {
    // With exceptions off, a malformed line gives a discarded value, which is not an object, so it
    // is skipped like any other JSON that is not an object.
    json message = json::parse(line, nullptr, false);
    if (!message.is_object()) continue;
    std::string type = message.value("type", "");
    if (type == "answer") {
      // Waiting for the result keeps the messages in order: a candidate on the next line is not
      // read until the answer has been applied. A bad answer is reported on stderr and the loop
      // goes on.
      auto applied = asio::co_spawn(ex, session->apply_answer(message.value("sdp", "")), asio::use_future).get();
      if (!applied) std::cerr << "bad answer: " << applied.error().to_string() << std::endl;
    } else if (type == "ice") {
      (void)asio::co_spawn(ex, session->add_ice_candidate(message["candidate"]), asio::use_future).get();
    } else if (type == "summary") {
      json summary{{"type", "summary"}, {"samples", counters->samples.load()}, {"idr", counters->idr_samples.load()}};
      double since = streaming_since_wall.load();
      if (since > 0) {
        // CPU time over elapsed time since capture began: 1.5 CPU seconds in 10 s give 15. Several
        // busy threads can take it above 100.
        summary["cpu_percent"] = 100.0 * (cpu_seconds() - streaming_since_cpu.load()) / ((wall_ms() - since) / 1000.0);
      }
      json entries = json::array();
      {
        // Samples may still be arriving, so the list is copied under the lock, which is released
        // before the summary is written.
        std::lock_guard lock(samples->mutex);
        for (auto& [media, wall] : samples->entries) entries.push_back({media, wall});
      }
      summary["entries"] = std::move(entries);
      emit(summary);
    } else if (type == "close") {
      break;
    }
  }
  // Reached on "close" and also when stdin ends. The session is closed while the pool still runs,
  // since its coroutine needs those threads; stop then abandons the loops still waiting on their
  // channels, and join waits for the threads to finish.
  asio::co_spawn(ex, session->close(), asio::use_future).get();
  pool.stop();
  pool.join();
  return 0;
}
