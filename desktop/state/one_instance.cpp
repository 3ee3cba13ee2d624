/*
 * Decides by a file lock in the data folder which program is the first, and lets later starts
 * reach it over an abstract Unix socket. claim_instance either takes the lock and wraps it in a
 * FirstInstance, or sends "show" to the name derived from the same folder and waits for "ok". The
 * holder must call answer before such a request can succeed; until then the later start keeps
 * trying both the lock and the socket. Both ends check that the other runs under the same user id.
 */
#include "desktop/state/one_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/crypto.hpp"

namespace kestro::desktop {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kShow = "show\n";
constexpr std::string_view kShown = "ok\n";

// An abstract socket address: no file to go stale, gone with the process.
socklen_t abstract_address(const std::string& name, sockaddr_un& addr) {
  // The zeroed first byte of sun_path is what marks the address as abstract.
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::size_t n = std::min(name.size(), sizeof addr.sun_path - 1);
  std::memcpy(addr.sun_path + 1, name.data(), n);
  // The length takes part in an abstract name, so it covers just the bytes used: a name of 47
  // characters gives 2 + 1 + 47 = 50. Bind and connect must both get it from here, or they would
  // mean different names.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

bool peer_is_me(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

void set_timeouts(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 µs. The limit applies to each read or send, not to the whole
  // exchange.
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::string read_some(int fd) {
  char buffer[16];
  std::string text;
  while (text.size() < sizeof buffer && !text.ends_with('\n')) {
    // The room shrinks with what has arrived, so the text never passes 16 bytes. A timeout or a
    // closed peer ends the loop with a partial text, which then fails the caller's comparison.
    const ssize_t n = ::read(fd, buffer, sizeof buffer - text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // Without MSG_NOSIGNAL a peer that has hung up would raise SIGPIPE, which by default ends the
    // process.
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Asks the program behind the name to show its window: true once it said so.
bool ask_to_show(const std::string& name) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_un addr;
  const socklen_t len = abstract_address(name, addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) return false;
  // Another user's process in the name's place is told nothing.
  if (!peer_is_me(fd.get())) return false;
  set_timeouts(fd.get(), std::chrono::seconds(5));
  if (!write_all(fd.get(), kShow)) return false;
  return read_some(fd.get()) == kShown;
}

}  // namespace

struct FirstInstance::Listener {
  UniqueFd socket;
  int stop_pipe[2] = {-1, -1};
  std::thread thread;

  // The byte in the pipe wakes poll, and the join comes before any descriptor is closed, so run
  // never polls a closed one. The wait includes a show() in progress; it must not happen on the
  // listener thread itself. After a failed answer the pipe may still be -1 and the thread
  // unstarted, hence the checks.
  ~Listener() {
    if (stop_pipe[1] >= 0) (void)::write(stop_pipe[1], "x", 1);
    if (thread.joinable()) thread.join();
    for (int fd : stop_pipe)
      if (fd >= 0) ::close(fd);
  }

  void run(const std::function<void()>& show) {
    for (;;) {
      pollfd fds[2] = {{socket.get(), POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Stopping goes before a waiting client, which then gets no "ok".
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      UniqueFd client(::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) continue;
      if (!peer_is_me(client.get())) continue;
      // Clients are served one by one, so a silent one must not hold up the thread for long.
      set_timeouts(client.get(), std::chrono::seconds(2));
      if (read_some(client.get()) != kShow) continue;
      // The "ok" follows only once show() has returned.
      show();
      (void)write_all(client.get(), kShown);
    }
  }
};

FirstInstance::~FirstInstance() { stop_answering(); }

Result<void> FirstInstance::answer(std::function<void()> show) {
  auto listener = std::make_shared<Listener>();
  listener->socket.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener->socket) return fail_os("socket", errno);
  sockaddr_un addr;
  const socklen_t len = abstract_address(socket_name_, addr);
  if (::bind(listener->socket.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) return fail_os("bind", errno);
  if (::listen(listener->socket.get(), 8) != 0) return fail_os("listen", errno);
  if (::pipe2(listener->stop_pipe, O_CLOEXEC) != 0) return fail_os("pipe2", errno);
  // The thread gets a raw pointer: a shared one would keep the Listener alive from inside its own
  // thread, and the destructor that stops it would not run.
  listener->thread = std::thread([raw = listener.get(), show = std::move(show)] { raw->run(show); });
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
  return {};
}

void FirstInstance::stop_answering() {
  // Declared outside the locked block, so the Listener's destructor, which waits for the thread,
  // runs after the mutex is released.
  std::shared_ptr<Listener> gone;
  {
    std::lock_guard lock(mutex_);
    gone = std::move(listener_);
  }
}

std::string instance_socket_name(const fs::path& data_dir) {
  std::error_code ec;
  // Resolves links and ".." so that different spellings of one folder give one name.
  fs::path folder = fs::weakly_canonical(data_dir, ec);
  if (ec) folder = data_dir;
  return "kestro-desktop-" + sha256_hex(folder.string()).substr(0, 32);
}

Result<InstanceClaim> claim_instance(const fs::path& data_dir, std::chrono::milliseconds wait) {
  const fs::path lock_path = data_dir / "desktop.lock";
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock) return fail(Error::os("open", errno).context(lock_path.string()));
  const std::string name = instance_socket_name(data_dir);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      InstanceClaim claim;
      claim.first = std::make_unique<FirstInstance>(std::move(lock), name);
      return claim;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return fail(Error::os("flock", errno).context(lock_path.string()));
    if (ask_to_show(name)) return InstanceClaim{InstanceClaim::Kind::HandedOver, nullptr};
    // Checked after the attempts, so even a wait of zero tries the lock and the socket once.
    if (std::chrono::steady_clock::now() >= deadline) return InstanceClaim{InstanceClaim::Kind::NoAnswer, nullptr};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace kestro::desktop
