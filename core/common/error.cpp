#include "common/error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace kestro {

Error Error::os_cause(int errno_value) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in buf.
  const char* text = strerror_r(errno_value, buf, sizeof buf);
  return Error(fmt::format("{} (os error {})", text, errno_value));
}

Error Error::os(std::string_view call, int errno_value) { return os_cause(errno_value).context(std::string(call)); }

std::string Error::to_string() const {
  std::string out;
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
    if (!out.empty()) out += ": ";
    out += *it;
  }
  return out;
}

}  // namespace kestro
