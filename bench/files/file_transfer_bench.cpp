// Throughput and peak memory of a file sent to the viewer and one received from it,
// over the in-memory channel pair with a buffered amount (what the stack holds
// until the peer has taken it). Each case runs in a child process so its peak
// resident size is its own.
//
//   files_bench [MiB...]   (default: 50 200)
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "files/tests/test_util.hpp"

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

// Host to viewer: send_file_task reads and sends; the viewer takes every message.
double send_case(const fs::path& file, std::size_t bytes, std::size_t& peak_buffered) {
  asio::io_context ctx;
  auto [host, viewer] = kestro::testing::TestChannel::pair(ctx.get_executor());
  auto requests = std::make_shared<FileRequestQueue>(ctx, kUnbounded);
  auto events = std::make_shared<FileEventQueue>(ctx, kUnbounded);
  requests->try_send(boost::system::error_code{}, file);
  std::size_t received = 0;
  auto start = Clock::now();
  asio::co_spawn(ctx, send_file_task(host, requests, events), asio::detached);
  asio::co_spawn(
      ctx,
      [&, viewer = viewer]() -> awaitable<void> {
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
        requests->close();
        events->close();
      },
      asio::detached);
  ctx.run();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  peak_buffered = host->peak_buffered();
  if (received != bytes) std::fprintf(stderr, "sent %zu of %zu bytes\n", received, bytes);
  return seconds;
}

// Viewer to host: files_channel_task writes into a scratch download folder. The
// viewer paces itself the way the page does: 15,360-byte chunks, waiting while more
// than 1 MiB is queued for the host.
double receive_case(std::size_t bytes) {
  kestro::testing::ScratchHome home;
  kestro::testing::ChannelRig rig;
  std::string chunk = kestro::testing::pattern(15'360, 3);
  auto start = Clock::now();
  asio::co_spawn(rig.ctx, files_channel_task(rig.host, rig.target, rig.requests, rig.events), asio::detached);
  asio::co_spawn(
      rig.ctx,
      [&]() -> awaitable<void> {
        auto viewer = rig.viewer;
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
        co_await rig.sync();
        viewer->close();
      },
      asio::detached);
  rig.ctx.run();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::error_code ec;
  if (fs::file_size(home.downloads() / "up.bin", ec) != bytes) std::fprintf(stderr, "received file incomplete\n");
  return seconds;
}

void run_case(std::size_t mib) {
  std::size_t bytes = mib << 20;
  kestro::testing::ScratchDir dir;
  fs::path file = dir / "payload.bin";
  make_file(file, bytes);
  long base = peak_rss_kib();
  std::size_t peak_buffered = 0;
  double send_s = send_case(file, bytes, peak_buffered);
  long after_send = peak_rss_kib();
  double recv_s = receive_case(bytes);
  long after_recv = peak_rss_kib();
  std::printf(
      "%4zu MiB  send %7.1f MB/s (peak buffered %zu KiB)  receive %7.1f MB/s  peak RSS %ld KiB "
      "(before %ld, after send %ld)\n",
      mib, bytes / 1e6 / send_s, peak_buffered >> 10, bytes / 1e6 / recv_s, after_recv, base, after_send);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {50, 200};
  for (std::size_t mib : sizes) {
    pid_t pid = ::fork();
    if (pid == 0) {
      run_case(mib);
      std::_Exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}
