/*
 * Sends one line over a Unix stream socket: it builds the address, connects, writes the whole line
 * in a single call and closes the descriptor whether or not that worked. System call failures come
 * back as errors that name the call.
 */
#include "common/control_request.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace kestro {

Result<void> send_control_request(const std::filesystem::path& socket_path, std::string_view word) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto& text = socket_path.native();
  // The length must stay below sun_path's size because the copy also carries the terminating zero
  // byte.
  if (text.empty() || text.size() >= sizeof(address.sun_path)) return fail("control socket path is too long");
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail_os("socket", errno);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    int e = errno;
    ::close(fd);
    return fail_os("connect", e);
  }
  const std::string line = std::string(word) + "\n";
  // MSG_NOSIGNAL turns a peer that has already closed into an EPIPE error instead of a SIGPIPE
  // that could end the process.
  ssize_t sent = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  // Saved before close, which may overwrite errno. A short send sets no errno, so it is reported
  // as EIO.
  int e = errno;
  ::close(fd);
  if (sent != static_cast<ssize_t>(line.size())) return fail_os("send", sent < 0 ? e : EIO);
  return {};
}

}  // namespace kestro
