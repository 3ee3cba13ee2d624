#include "agent/service.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "agent/host_log.hpp"
#include "agent/login_session.hpp"
#include "agent/logind.hpp"
#include "agent/x_authority.hpp"
#include "common/file_handoff.hpp"
#include "common/log.hpp"

extern char** environ;

namespace kestro {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kMaxRequest = 64;

// The run folder holds sockets that root's processes trust: it must be root's alone.
Result<void> prepare_run_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return fail_os("mkdir " + dir.string(), errno);
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return fail_os("lstat " + dir.string(), errno);
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} is not a folder", dir.string()));
  if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return fail(fmt::format("{} must belong to the service's user and be writable by it alone", dir.string()));
  }
  return {};
}

// The root-only control socket: 0600 in a folder only root writes to; every peer is
// checked with SO_PEERCRED as well.
Result<UniqueFd> open_control_socket(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof(address.sun_path)) return fail("control socket path is too long");
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail_os("socket", errno);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail_os("unlink " + path.string(), errno);
  // Created 0600 from the start: no moment in which another user could connect.
  const mode_t old_mask = ::umask(0177);
  const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) return fail_os("bind " + path.string(), bind_errno);
  if (::chmod(path.c_str(), 0600) != 0) return fail_os("chmod " + path.string(), errno);
  if (::listen(fd.get(), 16) != 0) return fail_os("listen", errno);
  return fd;
}

// One request word from a root peer; empty for anyone else or for nothing readable in time.
std::string read_request(int listener) {
  UniqueFd peer(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!peer) return {};
  struct ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != 0) return {};
  std::string text;
  const auto deadline = Clock::now() + milliseconds(500);
  while (text.size() < kMaxRequest && text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{peer.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buffer[kMaxRequest];
    ssize_t n = ::read(peer.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text.substr(0, text.find('\n'));
}

struct RunningAgent {
  pid_t pid = -1;
  std::string session;
  Clock::time_point started{};
};

// Stops an agent and the processes it started (its own process group); a polite
// SIGTERM first, then SIGKILL.
void terminate_agent(RunningAgent& agent) {
  if (agent.pid <= 0) return;
  ::kill(-agent.pid, SIGTERM);
  ::kill(agent.pid, SIGTERM);
  const auto deadline = Clock::now() + milliseconds(2000);
  int status = 0;
  bool reaped = false;
  while (Clock::now() < deadline) {
    pid_t r = ::waitpid(agent.pid, &status, WNOHANG);
    if (r == agent.pid || (r < 0 && errno == ECHILD)) {
      reaped = true;
      break;
    }
    ::usleep(20'000);
  }
  if (!reaped) {
    ::kill(-agent.pid, SIGKILL);
    ::kill(agent.pid, SIGKILL);
    while (::waitpid(agent.pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  agent = {};
}

Result<pid_t> start_host_agent(const ServiceOptions& options, const LogindSession& session, bool follows) {
  auto authority = find_x_authority(session);
  if (!authority) return fail(std::move(authority.error()));

  // The service's environment, with the session's display and names set here and
  // nothing of systemd's notification channel (only the service itself reports).
  static constexpr std::string_view kReplaced[] = {
      "DISPLAY=",         "XAUTHORITY=",    "XDG_SESSION_ID=",       "KESTRO_PIPE_DIR=",
      "KESTRO_DATA_DIR=", "NOTIFY_SOCKET=", "KESTRO_KEPT_PASSWORD=", "KESTRO_FOLLOW_SEAT="};
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view item = *e;
    if (std::none_of(std::begin(kReplaced), std::end(kReplaced), [&](auto p) { return item.starts_with(p); })) {
      env.emplace_back(item);
    }
  }
  env.push_back("DISPLAY=" + session.display);
  if (*authority) env.push_back("XAUTHORITY=" + (*authority)->string());
  env.push_back("XDG_SESSION_ID=" + session.id);
  env.push_back("KESTRO_PIPE_DIR=" + options.paths.run_dir.string());
  // An agent stopped because the seat's session moved hands its one-time password to the
  // next one here, so the viewer of the session that was running can come back.
  env.push_back("KESTRO_KEPT_PASSWORD=" + options.paths.kept_password().string());
  // As root for the seat, the agent moves with the seat's active session by itself.
  if (follows) env.push_back("KESTRO_FOLLOW_SEAT=" + options.seat);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string program = options.agent_program.string();
  std::string role = "--host";
  std::string data = options.paths.data_dir.string();
  char* argv[] = {program.data(), role.data(), data.data(), nullptr};

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGTERM, SIGINT, SIGCHLD, SIGPIPE, SIGHUP}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A process group of its own, so stopping the agent stops its helpers too.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int r = ::posix_spawn(&pid, program.c_str(), nullptr, &attr, argv, envp.data());
  posix_spawnattr_destroy(&attr);
  if (r != 0) return fail(Error::os("starting " + program, r));
  return pid;
}

class ServiceLoop {
 public:
  explicit ServiceLoop(ServiceOptions options)
      : options_(std::move(options)),
        follows_(options_.agent_follows && ::geteuid() == 0 && options_.seat == "seat0") {}

  Result<void> run() {
    const ServicePaths& paths = options_.paths;
    // The previous program after an update: the new one runs, so it is no longer needed.
    ::unlink(paths.old_executable().c_str());
    service_log(paths, fmt::format("service v{} started", kServiceVersion));

    UniqueFd signals;
    if (options_.handle_signals) {
      sigset_t set;
      sigemptyset(&set);
      for (int s : {SIGTERM, SIGINT, SIGCHLD}) sigaddset(&set, s);
      if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return fail("blocking the stop signals failed");
      signals.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
      if (!signals) return fail_os("signalfd", errno);
    }
    if (auto dir = prepare_run_dir(paths.run_dir); !dir) return fail(std::move(dir.error()));
    auto control = open_control_socket(paths.control_socket());
    if (!control) return fail(std::move(control.error()));
    if (options_.update.feed_url.empty() || options_.update.public_key.empty()) {
      service_log(paths, "self-update is off: this build has no update feed or key");
    }
    (void)sd_notify(0, "READY=1");

    const auto start = Clock::now();
    next_start_ = start;
    next_update_ = start + options_.first_update_delay;
    for (;;) {
      if (stop_requested()) break;
      supervise();

      // Wait for a request or a signal, at most a second, less when an agent start or
      // an update check falls due sooner.
      auto now = Clock::now();
      auto wake = now + milliseconds(1000);
      if (agent_.pid <= 0 && wanted_) wake = std::min(wake, std::max(now, next_start_));
      wake = std::min(wake, std::max(now, next_update_));
      const int timeout = static_cast<int>(std::chrono::duration_cast<milliseconds>(wake - now).count());
      pollfd fds[2] = {{control->get(), POLLIN, 0}, {signals ? signals.get() : -1, POLLIN, 0}};
      const int ready = ::poll(fds, 2, std::max(timeout, 0));
      bool update_now = false;
      if (ready > 0 && (fds[1].revents & POLLIN)) {
        signalfd_siginfo info{};
        while (::read(signals.get(), &info, sizeof info) == sizeof info) {
          if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) stop_signalled_ = true;
        }
      }
      if (ready > 0 && (fds[0].revents & POLLIN)) {
        const std::string word = read_request(control->get());
        if (word == "update") {
          update_now = true;
        } else if (word == "cad") {
          note_ctrl_alt_del();
        }
      }
      if (stop_requested()) break;
      if (update_now || Clock::now() >= next_update_) {
        if (check_for_update()) return {};
      }
    }
    (void)sd_notify(0, "STOPPING=1");
    terminate_agent(agent_);
    // A stopped service keeps no password for a later start (an update's restart does).
    ::unlink(paths.kept_password().c_str());
    ::unlink(paths.control_socket().c_str());
    return {};
  }

 private:
  bool stop_requested() const { return stop_signalled_ || (options_.stop && options_.stop->load()); }

  // The session that should have an agent now: the active session of the seat when it
  // is an X11 session; none otherwise. A login manager that cannot be asked leaves
  // everything as it is.
  void refresh_wanted() {
    if (!bus_) {
      auto bus = SystemBus::open();
      if (!bus) {
        note_bus_trouble(bus.error());
        return;
      }
      bus_.emplace(std::move(*bus));
    }
    auto active = bus_->active_session(options_.seat);
    if (!active) {
      note_bus_trouble(active.error());
      bus_.reset();
      return;
    }
    bus_trouble_.clear();
    known_ = true;
    wanted_.reset();
    active_id_ = *active ? (*active)->id : std::string("none");
    if (!*active) return;
    const LogindSession& s = **active;
    if (s.type != "x11" || s.display.empty()) {
      if (unsupported_noted_.insert(s.id).second) {
        service_log(options_.paths,
                    fmt::format("session {} is a {} session without an X display: only X11 sessions can be shared",
                                s.id, s.type.empty() ? "unspecified" : s.type));
      }
      return;
    }
    wanted_ = s;
  }

  void note_bus_trouble(const Error& error) {
    known_ = false;
    const std::string text = error.to_string();
    if (text != bus_trouble_) service_log(options_.paths, "login manager not reachable: " + text);
    bus_trouble_ = text;
  }

  void supervise() {
    refresh_wanted();
    const auto now = Clock::now();
    if (agent_.pid > 0) {
      int status = 0;
      const pid_t r = ::waitpid(agent_.pid, &status, WNOHANG);
      if (r == agent_.pid || (r < 0 && errno == ECHILD)) {
        const bool failed = r == agent_.pid && WIFEXITED(status) && WEXITSTATUS(status) != 0;
        note_agent_end(failed, now);
        agent_ = {};
      } else if (follows_ && !(known_ && wanted_ && !follows_into(*wanted_, agent_.session))) {
        // The agent follows the seat's active session itself (to a session without an X
        // display it cannot follow: it stays on the display it last reached).
        if (known_ && active_id_ != followed_noted_) {
          if (!followed_noted_.empty()) {
            service_log(options_.paths, fmt::format("session {} is now the active one of {}: the agent of session {} "
                                                    "follows it",
                                                    active_id_, options_.seat, agent_.session));
          }
          followed_noted_ = active_id_;
        }
      } else if (known_ && (!wanted_ || wanted_->id != agent_.session)) {
        // Another session took the seat (another user; for an agent that does not follow, also
        // a display manager's greeter). A lock inside the session's own X server only sets its
        // LockedHint and lands here never.
        service_log(options_.paths,
                    fmt::format("session {} is no longer the active one of {} (now {}): its agent is stopped",
                                agent_.session, options_.seat, active_id_));
        terminate_agent(agent_);
        next_start_ = Clock::now() + options_.restart_delay;
      }
    }
    if (agent_.pid <= 0 && wanted_ && Clock::now() >= next_start_) {
      auto pid = start_host_agent(options_, *wanted_, follows_);
      if (pid) {
        agent_ = {*pid, wanted_->id, Clock::now()};
        followed_noted_ = wanted_->id;
      } else {
        service_log(options_.paths,
                    fmt::format("host not started in session {}: {}", wanted_->id, pid.error().to_string()));
        next_start_ = Clock::now() + options_.retry_delay;
      }
    }
  }

  // An agent that ended by itself with an error would fail the same way at once: it is
  // started again at doubling intervals, said once per run of failures. One that ran
  // for a while, or ended with 0 ("restarting for new settings") or by a signal, is
  // started again after the usual pause.
  void note_agent_end(bool failed, Clock::time_point now) {
    const bool lasted = now - agent_.started >= options_.max_restart_delay;
    if (!failed || lasted || agent_.session != failing_session_) {
      failures_ = 0;
      failing_session_.clear();
    }
    if (!failed) {
      next_start_ = now + options_.restart_delay;
      return;
    }
    auto delay = options_.restart_delay;
    for (int i = 0; i < failures_ && delay < options_.max_restart_delay; ++i) delay *= 2;
    delay = std::min(delay, options_.max_restart_delay);
    if (failures_ == 0) {
      service_log(options_.paths,
                  fmt::format("the host agent of session {} failed (host.log says why); it is started again at "
                              "growing intervals of up to {} s",
                              agent_.session,
                              std::chrono::duration_cast<std::chrono::seconds>(options_.max_restart_delay).count()));
    }
    failing_session_ = agent_.session;
    ++failures_;
    next_start_ = now + delay;
  }

  // X11 has no secure attention sequence that a program could send; the request is
  // noted once per session.
  void note_ctrl_alt_del() {
    const std::string session = agent_.pid > 0 ? agent_.session : (wanted_ ? wanted_->id : std::string("none"));
    if (cad_noted_.insert(session).second) {
      service_log(options_.paths,
                  fmt::format("Ctrl+Alt+Del asked for in session {}: X11 has no secure attention sequence, "
                              "nothing was sent",
                              session));
    }
  }

  // True when an update replaced the program and the loop must end.
  bool check_for_update() {
    next_update_ = Clock::now() + options_.update_interval;
    if (options_.update.feed_url.empty() || options_.update.public_key.empty()) {
      service_log(options_.paths, "update check failed: self-update is off in this build");
      return false;
    }
    auto outcome = service_update_check(options_.paths.install_dir, kServiceVersion, options_.update);
    if (!outcome) {
      service_log(options_.paths, "update check failed: " + outcome.error().to_string());
      return false;
    }
    auto* installed = std::get_if<UpdateInstalled>(&*outcome);
    if (!installed) return false;
    service_log(options_.paths, "updated to " + installed->version);
    terminate_agent(agent_);
    service_log(options_.paths, "updated; restarting");
    // Exit code 1 counts as a failure for systemd, whose Restart=on-failure then starts
    // the new program.
    options_.exit_process(1);
    return true;
  }

  ServiceOptions options_;
  // Agents run as root for seat0 follow its active session; any other agent serves the
  // session it was started for and is replaced when another session takes the seat.
  bool follows_;
  std::string followed_noted_;  // the active session the log last named
  std::optional<SystemBus> bus_;
  std::string bus_trouble_;
  bool known_ = false;
  std::optional<LogindSession> wanted_;
  std::string active_id_;  // the seat's active session, "none" without one
  RunningAgent agent_;
  int failures_ = 0;  // agents of failing_session_ that failed in a row
  std::string failing_session_;
  Clock::time_point next_start_;
  Clock::time_point next_update_;
  std::set<std::string> unsupported_noted_;
  std::set<std::string> cad_noted_;
  bool stop_signalled_ = false;
};

}  // namespace

void service_log(const ServicePaths& paths, std::string_view text) { append_log_entry(paths.service_log(), text); }

ServiceOptions service_options_from_environment() {
  ServiceOptions options;
  options.paths = service_paths_from_environment();
  options.agent_program = own_executable();
  options.update = default_update_options();
  if (const char* feed = std::getenv("KESTRO_UPDATE_FEED"); feed && *feed) options.update.feed_url = feed;
  if (const char* off = std::getenv("KESTRO_SERVICE_NO_FOLLOW"); off && std::string_view(off) == "1") {
    options.agent_follows = false;
  }
  return options;
}

Result<void> run_service(ServiceOptions options) {
  if (!options.exit_process) options.exit_process = [](int code) { std::_Exit(code); };
  if (options.agent_program.empty()) options.agent_program = own_executable();
  ServiceLoop loop(std::move(options));
  return loop.run();
}

}  // namespace kestro
