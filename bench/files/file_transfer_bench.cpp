// Throughput and peak memory of a file sent to the viewer and one received from it,
// over the in-memory channel pair with a buffered amount ("memory") or a real
// WebRTC data channel between two webrtcbin peers in this process ("webrtc", run it
// in a network namespace: bench/files/run.sh). Each case runs in a child process so
// its peak resident size is its own (for "webrtc" it includes both peers).
//
//   files_bench [memory|webrtc]... [MiB...]   (default: memory 50 200)
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "files/tests/test_util.hpp"
#include "gst_channel_pair.hpp"

namespace {

using namespace kestro;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

void make_file(const fs::path& path, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::string block = kestro::testing::pattern(1 << 20, 7);
  for (std::size_t done = 0; done < bytes; done += block.size()) out.write(block.data(), block.size());
}

struct Transport {
  const char* name;
  // The channel pair of one case: {host end, viewer end}; ex runs its tasks.
  std::function<Result<std::pair<std::shared_ptr<DataChannel>, std::shared_ptr<DataChannel>>>(asio::any_io_executor)>
      connect;
};

// Host to viewer: send_file_task reads and sends; the viewer takes every message.
// Returns the seconds from the request to the viewer holding the "end".
double send_case(asio::any_io_executor ex, std::shared_ptr<DataChannel> host, std::shared_ptr<DataChannel> viewer,
                 const fs::path& file, std::size_t bytes) {
  auto requests = std::make_shared<FileRequestQueue>(ex, kUnbounded);
  auto events = std::make_shared<FileEventQueue>(ex, kUnbounded);
  requests->try_send(boost::system::error_code{}, file);
  std::size_t received = 0;
  auto start = Clock::now();
  asio::co_spawn(ex, send_file_task(host, requests, events), asio::detached);
  auto done = asio::co_spawn(
      ex,
      [&, viewer]() -> awaitable<void> {
        int texts = 0;
        while (texts < 2) {
          auto m = co_await viewer->receive();
          if (!m) break;
          if (m->binary) {
            received += m->data.size();
          } else {
            ++texts;
          }
        }
      },
      asio::use_future);
  done.get();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  requests->close();
  if (received != bytes) std::fprintf(stderr, "sent %zu of %zu bytes\n", received, bytes);
  return seconds;
}

// Viewer to host: files_channel_task writes into a scratch download folder. The
// viewer paces itself the way the page does: 15,360-byte chunks, waiting while more
// than 1 MiB is queued. Returns the seconds from "begin" to the file's received event.
double receive_case(asio::any_io_executor ex, std::shared_ptr<DataChannel> host, std::shared_ptr<DataChannel> viewer,
                    std::size_t bytes) {
  kestro::testing::ScratchHome home;
  auto target = std::make_shared<CaptureTarget>(0, MonitorRect{}, Permissions{true, true, true});
  auto requests = std::make_shared<FileRequestQueue>(ex, kUnbounded);
  auto events = std::make_shared<FileEventQueue>(ex, kUnbounded);
  std::string chunk = kestro::testing::pattern(15'360, 3);
  auto start = Clock::now();
  asio::co_spawn(ex, files_channel_task(host, target, requests, events), asio::detached);
  asio::co_spawn(
      ex,
      [&, viewer]() -> awaitable<void> {
        std::string begin = nlohmann::json{{"t", "begin"}, {"name", "up.bin"}, {"size", bytes}}.dump();
        co_await viewer->send_text(std::move(begin));
        std::size_t sent = 0;
        while (sent < bytes) {
          std::size_t n = std::min(chunk.size(), bytes - sent);
          std::vector<std::uint8_t> v(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
          co_await viewer->send_binary(std::move(v));
          sent += n;
          if (viewer->buffered_amount() > (1 << 20)) co_await viewer->wait_buffered_at_most(1 << 20);
        }
        std::string end = R"({"t":"end"})";
        co_await viewer->send_text(std::move(end));
      },
      asio::detached);
  auto received = asio::co_spawn(
      ex,
      [events]() -> awaitable<bool> {
        for (;;) {
          boost::system::error_code ec;
          FileEvent e = co_await events->async_receive(asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return false;
          if (std::holds_alternative<file_event::Received>(e)) co_return true;
          if (auto* f = std::get_if<file_event::Failed>(&e)) {
            std::fprintf(stderr, "receive failed: %s\n", f->reason.c_str());
            co_return false;
          }
        }
      },
      asio::use_future);
  bool ok = received.get();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::error_code ec;
  if (!ok || fs::file_size(home.downloads() / "up.bin", ec) != bytes)
    std::fprintf(stderr, "received file incomplete\n");
  return seconds;
}

void run_case(const Transport& transport, std::size_t mib) {
  std::size_t bytes = mib << 20;
  kestro::testing::ScratchDir dir;
  fs::path file = dir / "payload.bin";
  make_file(file, bytes);
  asio::thread_pool pool(2);
  auto channels = transport.connect(pool.get_executor());
  if (!channels) {
    std::fprintf(stderr, "%s: %s\n", transport.name, channels.error().to_string().c_str());
    std::_Exit(1);
  }
  auto [host, viewer] = *channels;
  long base = peak_rss_kib();
  double send_s = send_case(pool.get_executor(), host, viewer, file, bytes);
  long after_send = peak_rss_kib();
  double recv_s = receive_case(pool.get_executor(), host, viewer, bytes);
  long after_recv = peak_rss_kib();
  std::printf("%-6s %4zu MiB  send %7.1f MB/s  receive %7.1f MB/s  peak RSS %ld KiB (connected %ld, after send %ld)\n",
              transport.name, mib, bytes / 1e6 / send_s, bytes / 1e6 / recv_s, after_recv, base, after_send);
  std::fflush(stdout);
  std::_Exit(0);  // the peers' threads are not worth tearing down in a finished child
}

Transport memory_transport() {
  return {
      "memory",
      [](asio::any_io_executor ex) -> Result<std::pair<std::shared_ptr<DataChannel>, std::shared_ptr<DataChannel>>> {
        auto [host, viewer] = kestro::testing::TestChannel::pair(ex);
        return std::pair<std::shared_ptr<DataChannel>, std::shared_ptr<DataChannel>>(host, viewer);
      }};
}

Transport webrtc_transport() {
  // The pair lives as long as the child process.
  return {
      "webrtc",
      [](asio::any_io_executor ex) -> Result<std::pair<std::shared_ptr<DataChannel>, std::shared_ptr<DataChannel>>> {
        auto pair = kestro::bench::GstChannelPair::connect(ex);
        if (!pair) return fail(pair.error());
        auto* kept = pair->release();
        return std::pair<std::shared_ptr<DataChannel>, std::shared_ptr<DataChannel>>(kept->host(), kept->viewer());
      }};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Transport> transports;
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "memory") {
      transports.push_back(memory_transport());
    } else if (arg == "webrtc") {
      transports.push_back(webrtc_transport());
    } else {
      sizes.push_back(std::strtoul(argv[i], nullptr, 10));
    }
  }
  if (transports.empty()) transports = {memory_transport()};
  if (sizes.empty()) sizes = {50, 200};
  for (const Transport& transport : transports) {
    for (std::size_t mib : sizes) {
      pid_t pid = ::fork();
      if (pid == 0) run_case(transport, mib);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
}
