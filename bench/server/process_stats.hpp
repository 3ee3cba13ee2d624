#pragma once
// Small helpers of the server benchmarks: a child's memory and CPU time, percentiles, and
// running an io_context until a condition holds or time is up.

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kestro::bench {

// Resident memory of a process in KiB, -1 when unknown.
inline long rss_kib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// User plus system CPU seconds of a process.
inline double cpu_seconds(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto fields = text.substr(text.rfind(')') + 2);
  std::istringstream in(fields);
  std::string skip;
  for (int i = 0; i < 11; ++i) in >> skip;  // state .. cmajflt
  double user = 0, system = 0;
  in >> user >> system;
  return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto index = static_cast<std::size_t>(p * (values.size() - 1));
  return values[index];
}

inline void run_until(boost::asio::io_context& io, const std::function<bool()>& done, std::chrono::seconds limit) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + limit;
  while (!done() && Clock::now() < deadline) {
    // Out of work the context stops; work added later must still run.
    if (io.stopped()) io.restart();
    io.run_for(std::chrono::milliseconds(50));
  }
}

// Waits (up to limit) until something accepts connections on 127.0.0.1:port; a server
// on a loaded machine can take a while to listen.
inline bool wait_until_accepting(std::uint16_t port, std::chrono::seconds limit = std::chrono::seconds(30)) {
  using Clock = std::chrono::steady_clock;
  for (auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
    boost::asio::io_context probe;
    boost::asio::ip::tcp::socket socket(probe);
    boost::system::error_code ec;
    socket.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace kestro::bench
