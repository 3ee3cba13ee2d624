#include "common/log.hpp"

#include <unistd.h>

#include <string>

namespace kestro {

void agent_log_line(std::string_view text) {
  std::string line;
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

}  // namespace kestro
