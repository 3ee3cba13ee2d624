#pragma once
// The host agent: runs the engine for one login session and serves that session's
// desktop over a Unix-domain stream socket, one JSON document a line (link messages in,
// engine events out). Every peer is checked with SO_PEERCRED: root or the session's
// user; anyone else is disconnected at once.

#include <sys/types.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/host_config.hpp"
#include "agent/login_session.hpp"
#include "common/async.hpp"
#include "common/error.hpp"
#include "messages/messages.hpp"

namespace kestro {

// The longest line a client may send; a longer one ends its connection.
inline constexpr std::size_t kMaxLinkLine = 1024 * 1024;
// Where the per-session sockets live unless KESTRO_PIPE_DIR says otherwise; the
// service's control socket is there too.
inline constexpr const char* kDefaultPipeDir = "/run/kestro";
inline constexpr const char* kControlSocketName = "control.sock";

using LineQueue = Channel<std::string>;
using EngineEventQueue = Channel<EngineEvent>;

// The running engine as the agent uses it: a command sink. The real one wraps
// start_engine; tests pass a recorder.
using EngineCommandSink = std::function<void(EngineCommand)>;
// kept_password: the one-time password the agent of the previous login session kept, to
// start with.
using EngineStarter = std::function<Result<EngineCommandSink>(
    const HostConfig&, std::shared_ptr<EngineEventQueue> events, std::optional<std::string> kept_password)>;

struct HostOptions {
  std::filesystem::path data_dir;  // host.json and host.log
  std::filesystem::path pipe_dir = kDefaultPipeDir;
  // The service's control socket, where "update" asks for an update check at once.
  std::filesystem::path control_socket = std::filesystem::path(kDefaultPipeDir) / kControlSocketName;
  LoginSession session;
  // Where the one-time password is handed to the agent of the next login session: taken
  // (once) at start, written when the agent is told to stop (SIGTERM). Empty: neither.
  std::filesystem::path kept_password_file;
  std::size_t max_line = kMaxLinkLine;
  // Ends the process for a restart with new settings (tests replace it).
  std::function<void(int)> exit_process;
};

// The path of the socket of a login session.
std::filesystem::path host_socket_path(const std::filesystem::path& pipe_dir, const LoginSession& session);

// Asks the service for an update check at once; nothing happens without a service.
void request_service_update(const std::filesystem::path& control_socket);

// ---- Replay list ----

// The event's type text ("online", "file", ...).
std::string_view event_type(const EngineEvent& event);
// Updates the list of events a newly connected client receives first.
void remember_event(std::vector<EngineEvent>& replay, const EngineEvent& event);

// ---- The agent ----

struct HostShared {
  std::mutex mutex;
  HostConfig config;
  std::vector<EngineEvent> replay;
  std::shared_ptr<LineQueue> current_client;
  std::string password;  // the engine's one-time password as its events last told it
};

class HostAgent : public std::enable_shared_from_this<HostAgent> {
 public:
  // Loads host.json (defaults when missing or unreadable), starts the engine, takes the
  // session's socket (refused when another agent serves the session; a stale socket
  // file is replaced) and starts forwarding events. Serve with serve().
  static Result<std::shared_ptr<HostAgent>> start(asio::any_io_executor executor, HostOptions options,
                                                  const EngineStarter& start_engine);
  ~HostAgent();

  // The accept loop; returns only with an error (or when stop() closed the socket).
  // Spawn it on listen_executor(), which serialises it with stop().
  awaitable<Result<void>> serve();
  asio::any_io_executor listen_executor() const { return listen_strand_; }
  // Closes the listening socket and every connection (tests).
  void stop();

  const std::filesystem::path& socket_path() const { return socket_path_; }
  HostConfig config();

  // Writes the one-time password in force to the kept-password file, for the agent the
  // service starts next; nothing without a file or a password. Never logs the password.
  void keep_password_for_next();

 private:
  struct Connection;
  HostAgent(asio::any_io_executor executor, HostOptions options);
  // The tasks own the agent through self from the moment they are made.
  static awaitable<Result<void>> serve_loop(std::shared_ptr<HostAgent> self);
  static awaitable<void> forward_events(std::shared_ptr<HostAgent> self, std::shared_ptr<EngineEventQueue> events);
  static awaitable<void> serve_connection(std::shared_ptr<HostAgent> self, std::shared_ptr<Connection> connection);
  awaitable<bool> handle_line(Connection& connection, const std::string& line);
  awaitable<void> handle_command(Connection& connection, EngineCommand command);
  void handle_config(HostConfig config);

  asio::any_io_executor executor_;
  asio::any_io_executor listen_strand_;
  HostOptions options_;
  std::filesystem::path socket_path_;
  UniqueFd lock_file_;
  std::unique_ptr<asio::local::stream_protocol::acceptor> acceptor_;
  EngineCommandSink engine_;
  HostShared shared_;
  std::mutex connections_mutex_;
  std::vector<std::weak_ptr<Connection>> connections_;
};

// The agent's own options from its environment: data folder from KESTRO_DATA_DIR,
// socket folder from KESTRO_PIPE_DIR, the login session from the display.
HostOptions host_options_from_environment();

// Start-up and accept loop on the given executor; returns only with an error text.
awaitable<Result<void>> host_main(asio::any_io_executor executor, HostOptions options, EngineStarter start_engine);
// Runs host_main on a multi-threaded runtime until it ends; make_starter gets the
// runtime's executor.
using EngineStarterFactory = std::function<EngineStarter(asio::any_io_executor)>;
Result<void> run_host(HostOptions options, const EngineStarterFactory& make_starter);

}  // namespace kestro
