#include "agent/host_log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <ctime>
#include <string>

namespace kestro {

void host_log(const std::filesystem::path& data_dir, std::string_view text) {
  append_log_line(data_dir / "host.log", text);
}

void append_log_line(const std::filesystem::path& file, std::string_view text) {
  const std::time_t now = std::time(nullptr);
  const std::string line = fmt::format("{} {}\n", now < 0 ? 0 : static_cast<long long>(now), text);
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return;
  // One write call, so lines of concurrent writers stay whole.
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace kestro
