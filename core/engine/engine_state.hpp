#pragma once
// The engine task's own state. Everything here lives on the engine's strand and is
// touched by nothing else, so it needs no lock.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>

#include "common/async.hpp"
#include "engine/engine.hpp"
#include "engine/signal_socket.hpp"
#include "session_types/events.hpp"
#include "session_types/peer_session.hpp"
#include "signalling/signalling.hpp"

namespace kestro {

using EngineExecutor = asio::strand<asio::any_io_executor>;

// A wake-up between coroutines of one strand. A notify that comes before the wait is
// kept, so none is lost; several notifies before a wait count as one.
class Notifier {
 public:
  explicit Notifier(const EngineExecutor& ex) : timer_(ex) {}
  void notify() {
    pending_ = true;
    timer_.cancel();
  }
  awaitable<void> wait() {
    while (!pending_) {
      timer_.expires_at(asio::steady_timer::time_point::max());
      auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
    }
    pending_ = false;
  }

 private:
  asio::steady_timer timer_;
  bool pending_ = false;
};

// What the command queue carries: a command, or the note that the last handle is gone.
using CommandItem = std::optional<EngineCommand>;
using CommandChannel = Channel<CommandItem>;

struct PendingRequest {
  std::string sid;
  std::string from;
  MonotonicTime since;
};

// The fields of one signalling connection; made when the socket opens.
struct Connection {
  explicit Connection(const EngineExecutor& ex)
      : tick_timer(ex), ping_timer(ex), frame_taken(ex), session_event_taken(ex) {}

  std::shared_ptr<SignalSocket> socket;
  std::shared_ptr<Channel<std::string>> signal_queue;
  SignalSender signal_sender;
  std::shared_ptr<SessionEventChannel> session_queue;
  SessionEventSender session_event_sender;
  std::shared_ptr<PeerSession> active_session;
  // The rights the active session was given last; only the engine changes them.
  Permissions active_perms;
  std::optional<PendingRequest> pending_request;
  nlohmann::json ice_servers;  // null until registered
  MonotonicTime last_received;

  // The loop's inputs, each taken one at a time.
  asio::steady_timer tick_timer;
  asio::steady_timer ping_timer;
  bool tick_pending = false;
  std::optional<SignalFrame> frame;
  Notifier frame_taken;
  std::optional<SessionEvent> session_event;
  Notifier session_event_taken;

  std::optional<Error> end;  // set by the handler that ends the connection
  bool closed = false;       // the connection's tasks stop once this is set
};

struct Engine : std::enable_shared_from_this<Engine> {
  Engine(EngineConfig cfg, AccessState st, std::weak_ptr<EngineEventChannel> ev, std::shared_ptr<CommandChannel> cmd,
         EngineExecutor ex)
      : config(std::move(cfg)),
        state(std::move(st)),
        events(std::move(ev)),
        commands(std::move(cmd)),
        executor(ex),
        wake(ex),
        command_taken(ex),
        pause_timer(ex),
        rng(std::random_device{}()) {}

  EngineConfig config;
  AccessState state;
  std::weak_ptr<EngineEventChannel> events;
  std::shared_ptr<CommandChannel> commands;
  EngineExecutor executor;

  Notifier wake;  // any input became ready
  std::optional<EngineCommand> command;
  Notifier command_taken;
  asio::steady_timer pause_timer;
  std::minstd_rand rng;  // only picks which source is looked at first

  std::shared_ptr<Connection> conn;  // the current connection, if any

  MonotonicTime now() const { return config.clock ? config.clock() : MonotonicClock::now(); }
};

// ---- Reporting (engine.cpp) ----
void emit_event(Engine& engine, EngineEvent event);
void engine_log(Engine& engine, std::string_view text);
void send_reject(Engine& engine, const std::string& sid, std::string_view reason);
void send_signal(Engine& engine, const signalling::ToServer& message);
// Ends the current connection with this error once the running handler returns.
void end_connection(Engine& engine, Error error);

// ---- Requests and the session's start and end (requests.cpp) ----
awaitable<void> handle_connect(Engine& engine, const signalling::to_host::Connect& message);
awaitable<void> handle_answer(Engine& engine, const signalling::to_host::Answer& message);
awaitable<void> handle_ice(Engine& engine, const signalling::to_host::Ice& message);
awaitable<void> handle_end(Engine& engine, const std::string& sid);
awaitable<void> accept_request(Engine& engine, const std::string& sid, Permissions perms);
void reject_request(Engine& engine, const std::string& sid);
void check_request_timeout(Engine& engine);
awaitable<void> close_active_session(Engine& engine, std::string_view reason, bool tell_server);
// Reads a trickled candidate, in object or array form, into the object form.
Result<nlohmann::json> read_candidate_init(const nlohmann::json& value);

// ---- Commands and session events (commands.cpp) ----
awaitable<void> handle_command(Engine& engine, EngineCommand command);
awaitable<void> handle_session_event(Engine& engine, SessionEvent event);

}  // namespace kestro
