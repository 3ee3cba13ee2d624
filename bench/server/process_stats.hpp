#pragma once
// Small helpers of the server benchmarks: a child's memory and CPU time, percentiles, and
// running an io_context until a condition holds or time is up.

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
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
  while (!done() && Clock::now() < deadline) io.run_for(std::chrono::milliseconds(50));
}

}  // namespace kestro::bench
