/*
 * Builds log text in memory and hands it to the kernel with plain write calls, either to standard
 * error or to the end of a file. File entries get a Unix time in seconds in front. A failed open
 * or write drops the text silently, because callers get no status back.
 */
#include "common/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <string>

namespace kestro {

void agent_log_line(std::string_view text) {
  std::string line;
  // Nine extra bytes: eight for the prefix and one for the line feed.
  line.reserve(text.size() + 9);
  line += "[agent] ";
  line += text;
  line += '\n';
  // Standard error is unbuffered; one write keeps the line whole.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string log_file_entry(std::string_view text) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long long seconds = now.tv_sec < 0 ? 0 : static_cast<long long>(now.tv_sec);
  return fmt::format("{} {}\n", seconds, text);
}

void append_log_entry(const std::filesystem::path& file, std::string_view text) {
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return;
  const std::string entry = log_file_entry(text);
  (void)!::write(fd, entry.data(), entry.size());
  ::close(fd);
}

}  // namespace kestro
