#include "server_log.hpp"

#include <fmt/chrono.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace kestro::server {

void server_log_line(std::string_view text) {
  auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  std::string line = fmt::format("{:%Y-%m-%dT%H:%M:%S}Z kestro-server: {}\n", now, text);
  // One write per line so concurrent lines never interleave.
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace kestro::server
