#include "agent/login_session.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "agent/logind.hpp"

namespace kestro {

namespace {

std::string safe_id(std::string_view text) {
  std::string out;
  for (char c : text) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    out += ok ? c : '_';
  }
  return out;
}

}  // namespace

namespace {

// The user of the session (or of the display) as the login manager knows it; none when
// no login manager can be asked, with the reason in unreachable.
std::optional<Result<uid_t>> logind_user(const char* session_id, const char* display, Error& unreachable) {
  auto bus = SystemBus::open();
  if (!bus) {
    unreachable = std::move(bus.error()).context("no system bus");
    return std::nullopt;
  }
  if (!bus->has_login_manager()) {
    unreachable = Error("the login manager is not on the system bus");
    return std::nullopt;
  }
  if (session_id && *session_id) {
    auto session = bus->session(session_id);
    if (session) return Result<uid_t>(session->uid);
    // Told which session to serve, the agent serves that one or none.
    return Result<uid_t>(fail(std::move(session.error()).context(fmt::format("login session {}", session_id))));
  }
  if (!display) return std::nullopt;
  auto session = bus->session_for_display(display);
  if (!session) return Result<uid_t>(fail(std::move(session.error())));
  if (*session) return Result<uid_t>((*session)->uid);
  return Result<uid_t>(fail(fmt::format("no login session shows display {}", display)));
}

// KESTRO_SESSION_UID: the session's user for a machine without a login manager.
std::optional<uid_t> named_session_user() {
  const char* text = std::getenv("KESTRO_SESSION_UID");
  if (!text || !*text) return std::nullopt;
  uid_t uid = 0;
  auto [end, ec] = std::from_chars(text, text + std::strlen(text), uid);
  if (ec != std::errc() || *end != '\0' || uid == static_cast<uid_t>(-1)) return std::nullopt;
  return uid;
}

}  // namespace

LoginSession detect_login_session() {
  LoginSession session;
  session.uid = ::getuid();
  const char* display_text = std::getenv("DISPLAY");
  const std::optional<int> display = display_text ? local_display_number(display_text) : std::nullopt;
  const char* xdg = std::getenv("XDG_SESSION_ID");
  if (xdg && *xdg) {
    session.id = safe_id(xdg);
  } else if (display) {
    session.id = fmt::format("display-{}", *display);
  } else {
    session.id = fmt::format("uid-{}", session.uid);
  }

  std::optional<uid_t> socket_owner;
  if (display) {
    struct stat st{};
    std::string socket = fmt::format("/tmp/.X11-unix/X{}", *display);
    if (::stat(socket.c_str(), &st) == 0) socket_owner = st.st_uid;
  }
  Error unreachable("no login manager");
  if (auto known = logind_user(xdg, display ? display_text : nullptr, unreachable)) {
    if (*known) {
      session.uid = **known;
    } else if (socket_owner && *socket_owner != 0) {
      // A user's own X server (not a display manager's): its owner is the user.
      session.uid = *socket_owner;
    } else {
      session.unknown_user = std::move(known->error());
    }
    return session;
  }
  if (auto named = named_session_user()) {
    // Where no login manager runs (a container, a test), the user is named outright.
    session.uid = *named;
  } else if (socket_owner && *socket_owner != 0) {
    session.uid = *socket_owner;
  } else if (::geteuid() == 0) {
    // Root's display is a display manager's X server, whose user only the login
    // manager could name; root's own rights are never the answer.
    session.unknown_user = std::move(unreachable);
  } else if (socket_owner) {
    session.uid = *socket_owner;
  }
  return session;
}

Result<PeerIdentity> peer_identity(int fd) {
  struct ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return fail_os("getsockopt(SO_PEERCRED)", errno);
  PeerIdentity who{cred.pid, cred.uid, cred.gid, {}};
  std::vector<gid_t> groups(64);
  for (;;) {
    socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
      groups.resize(bytes / sizeof(gid_t));
      break;
    }
    if (errno != ERANGE || groups.size() >= 65536) return fail_os("getsockopt(SO_PEERGROUPS)", errno);
    groups.resize(std::max<std::size_t>(bytes / sizeof(gid_t), groups.size() * 2));
  }
  who.groups = std::move(groups);
  return who;
}

namespace {

// Opens path read-only as a regular file; -errno on failure. Only system calls, so it
// is safe in a child forked from a threaded process.
int open_regular(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -errno;
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return -err;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return S_ISDIR(st.st_mode) ? -EISDIR : -EINVAL;
  }
  // Blocking reads from here on; O_NONBLOCK only kept a FIFO from hanging the open.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

[[noreturn]] void child_open_and_send(int channel, const PeerIdentity& who, const char* path) {
  int result = 0;
  int fd = -1;
  if (::setgroups(who.groups.size(), who.groups.data()) != 0 || ::setresgid(who.gid, who.gid, who.gid) != 0 ||
      ::setresuid(who.uid, who.uid, who.uid) != 0) {
    result = errno;
  } else {
    fd = open_regular(path);
    if (fd < 0) result = -fd;
  }
  struct msghdr msg{};
  struct iovec iov{&result, sizeof result};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    struct cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), &fd, sizeof(int));
  }
  (void)::sendmsg(channel, &msg, MSG_NOSIGNAL);
  ::_exit(0);
}

}  // namespace

Result<UniqueFd> open_file_as(const PeerIdentity& who, const std::filesystem::path& path) {
  const std::string text = path.string();
  if (::geteuid() != 0 || who.uid == 0) {
    // Not privileged, or opening for root: our own rights are the peer's or fewer.
    int fd = open_regular(text.c_str());
    if (fd < 0) return fail_os("open", -fd);
    return UniqueFd(fd);
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return fail_os("socketpair", errno);
  UniqueFd parent_end(pair[0]);
  UniqueFd child_end(pair[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return fail_os("fork", errno);
  if (pid == 0) child_open_and_send(child_end.get(), who, text.c_str());
  child_end.reset();

  int result = EIO;
  struct msghdr msg{};
  struct iovec iov{&result, sizeof result};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(parent_end.get(), &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  const int recv_errno = errno;
  UniqueFd received;
  for (struct cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); n > 0 && cmsg; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
    if (cmsg->cmsg_level == SOL_SOCKET && cmsg->cmsg_type == SCM_RIGHTS && cmsg->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(cmsg), sizeof(int));
      received.reset(fd);
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (n < 0) return fail_os("recvmsg", recv_errno);
  if (n != sizeof result) return fail("the opening helper ended without an answer");
  if (result != 0) return fail_os("open", result);
  if (!received) return fail("the opening helper passed no file");
  return received;
}

}  // namespace kestro
