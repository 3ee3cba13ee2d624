// Engine start, the signalling connection and the loop that serves it.

#include "engine/engine.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <climits>
#include <exception>

#include "common/json_dump.hpp"
#include "common/log.hpp"
#include "engine/engine_state.hpp"

namespace kestro {

// Copies of a handle share one Link, so its destructor runs once, with the last of them. It cannot
// be copied itself, since a copy's destructor would send the end mark early and cut off later
// commands.
struct EngineHandle::Link {
  explicit Link(std::shared_ptr<CommandChannel> ch) : channel(std::move(ch)) {}
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  // The last handle is gone: tell the engine, behind every command already sent.
  ~Link() { channel->try_send(boost::system::error_code{}, CommandItem{}); }
  std::shared_ptr<CommandChannel> channel;
};

// Returns without waiting for the engine to act. A handle without a link ignores the command.
void EngineHandle::send(EngineCommand command) const {
  if (link_) link_->channel->try_send(boost::system::error_code{}, CommandItem{std::move(command)});
}

// ---- Reporting ----

void emit_event(Engine& engine, EngineEvent event) {
  // The engine holds the event channel weakly, so once its owner lets go of it, events are dropped
  // and the engine runs on.
  if (auto channel = engine.events.lock()) channel->try_send(boost::system::error_code{}, std::move(event));
}

void engine_log(Engine& engine, std::string_view text) {
  agent_log_line(text);
  emit_event(engine, event::Log{std::string(text)});
}

void send_signal(Engine& engine, const signalling::ToServer& message) {
  // Without a connection the message is dropped, not kept for the next one. What must survive a
  // reconnection has to be in the state and be sent again by handle_registered.
  if (engine.conn) engine.conn->signal_sender.send(signalling::to_value(message));
}

void send_reject(Engine& engine, const std::string& sid, std::string_view reason) {
  send_signal(engine, signalling::to_server::Reject{sid, std::string(reason)});
}

void end_connection(Engine& engine, Error error) {
  // The first reason is kept and later ones are ignored. Nothing is closed here: the loop in
  // run_signalling_session sees the mark when the current handler returns, and does the teardown.
  if (engine.conn && !engine.conn->end) engine.conn->end = std::move(error);
}

namespace {

std::string device_name() {
  // The array is zeroed and its last byte is withheld from gethostname, so the name stays
  // terminated even if the call cuts it short.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string duration_text(std::chrono::nanoseconds d) {
  // Whole seconds print as seconds and the rest as milliseconds: 2000 ms gives "2s", 1500 ms gives
  // "1500ms".
  if (d % std::chrono::seconds(1) == std::chrono::nanoseconds::zero())
    return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
  return fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// ---- Tasks of one connection ----

// Drains the connection's queue into frames. An empty text is the pinger's mark for a
// ping (a JSON message is never empty), so pings and messages share one writer.
awaitable<void> signalling_writer_task(std::shared_ptr<Connection> conn) {
  // A failed write does not mark the connection as ended. It stops this task and closes the queue,
  // which in turn makes the pinger's next try_send fail and stops that task too.
  for (;;) {
    auto [ec, text] = co_await conn->signal_queue->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || conn->closed) break;
    bool sent = text.empty() ? co_await conn->socket->ping() : co_await conn->socket->write_text(std::move(text));
    if (!sent) break;
  }
  // Later sends on the connection's SignalSender are dropped from here on.
  conn->signal_queue->close();
}

awaitable<void> pinger_task(std::shared_ptr<Connection> conn, std::chrono::nanoseconds period) {
  for (;;) {
    // The first ping is queued at once and the next ones a period apart. When the teardown cancels
    // the timer, the loop comes back here, sees closed and leaves.
    if (conn->closed || !conn->signal_queue->try_send(boost::system::error_code{}, std::string())) co_return;
    conn->ping_timer.expires_after(period);
    auto [ec] = co_await conn->ping_timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
}

// Hands frames to the loop through a single slot. It reads no further until take_input has emptied
// the slot, so at most one frame waits there and a slow handler holds back reading. A closed or
// failed frame is passed on as the last one.
awaitable<void> reader_task(std::shared_ptr<Engine> engine, std::shared_ptr<Connection> conn) {
  for (;;) {
    SignalFrame frame = co_await conn->socket->read();
    if (conn->closed) co_return;
    bool last = frame.kind == SignalFrame::Kind::Closed || frame.kind == SignalFrame::Kind::Failed;
    conn->frame = std::move(frame);
    engine->wake.notify();
    if (last) co_return;
    co_await conn->frame_taken.wait();
    if (conn->closed) co_return;
  }
}

awaitable<void> tick_task(std::shared_ptr<Engine> engine, std::shared_ptr<Connection> conn) {
  const auto period = std::chrono::duration_cast<asio::steady_timer::duration>(engine->config.timers.tick);
  auto next = asio::steady_timer::clock_type::now();  // the first tick comes at once
  for (;;) {
    conn->tick_timer.expires_at(next);
    auto [ec] = co_await conn->tick_timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (conn->closed) co_return;
    if (!ec) {
      // A flag and not a count: ticks that fall due while a handler is busy merge into one.
      conn->tick_pending = true;
      engine->wake.notify();
    }
    auto now = asio::steady_timer::clock_type::now();
    next += period;
    // With a period of 1 s and a stall of 5 s, next would be 4 s in the past; it is moved to 1 s
    // from now instead.
    if (next < now) next = now + period;  // after a stall, no burst of catch-up ticks
  }
}

// Moves events from the unbounded session queue into a single slot, waiting until each is taken,
// as reader_task does with frames. The loop therefore sees them in the order they were queued.
awaitable<void> session_event_task(std::shared_ptr<Engine> engine, std::shared_ptr<Connection> conn) {
  for (;;) {
    auto [ec, ev] = co_await conn->session_queue->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || conn->closed) co_return;
    conn->session_event = std::move(ev);
    engine->wake.notify();
    co_await conn->session_event_taken.wait();
    if (conn->closed) co_return;
  }
}

// Lives as long as the engine: commands survive reconnections.
awaitable<void> command_task(std::shared_ptr<Engine> engine) {
  for (;;) {
    // An empty item is the end mark sent by the last handle's Link. Only this task stops then; the
    // connection and its sessions go on.
    auto [ec, item] = co_await engine->commands->async_receive(asio::as_tuple(asio::use_awaitable));
    // Every handle dropped: the source is exhausted and simply no longer produces.
    if (ec || !item) co_return;
    // The slot belongs to the engine, not to a connection, so a command that arrives during the
    // reconnect pause waits here until the next connection's loop takes it.
    engine->command = std::move(*item);
    engine->wake.notify();
    co_await engine->command_taken.wait();
  }
}

// ---- Server messages ----

namespace to_host = signalling::to_host;

// Runs after every registration, including those after a reconnection, and sends the stored
// account token and support code again.
void handle_registered(Engine& e, const to_host::Registered& msg) {
  auto& s = e.state;
  e.conn->ice_servers = msg.ice_servers;
  emit_event(e, event::Online{s.device_id, s.password});
  s.linked_account = msg.account;
  // With a token, the account event is left to handle_account, once the server has replied;
  // without one it is sent right away.
  if (s.account_token)
    send_signal(e, signalling::to_server::Account{*s.account_token});
  else
    emit_event(e, event::Account{s.linked_account, std::nullopt});
  if (s.support_code) send_signal(e, signalling::to_server::Support{*s.support_code, s.support_note});
}

void handle_account(Engine& e, const to_host::Account& msg) {
  e.state.linked_account = msg.email;
  emit_event(e, event::Account{e.state.linked_account, msg.error});
}

void handle_support(Engine& e, const to_host::Support& msg) {
  e.state.supporter = msg.supporter;
  // Without a supporter the code is forgotten too, so the next registration does not send it
  // again.
  if (!e.state.supporter) e.state.support_code.reset();
  emit_event(e, event::Support{e.state.supporter, msg.error});
}

void handle_server_error(Engine& e, const signalling::Error& msg) {
  // An error message from the server ends the whole connection, and engine_run_loop then starts a
  // new one after its pause.
  end_connection(e, Error("server: " + json_dump(msg.message)));
}

awaitable<void> handle_frame(Engine& e, SignalFrame frame) {
  // Every frame counts as a sign of life, even a binary one or text that is then ignored.
  e.conn->last_received = e.now();
  switch (frame.kind) {
    case SignalFrame::Kind::Closed:
      end_connection(e, Error("signaling connection closed"));
      co_return;
    case SignalFrame::Kind::Failed:
      end_connection(e, frame.error.value_or(Error("read failed")));
      co_return;
    case SignalFrame::Kind::Binary:
      co_return;
    case SignalFrame::Kind::Text:
      break;
  }
  // What is no message of this protocol, or of a type a host does not read, is ignored.
  auto read = signalling::read_to_host(frame.text);
  if (!read) co_return;
  // Held by value in this coroutine because the handlers get references into it and may suspend;
  // it has to live until they finish.
  const signalling::ToHost msg = std::move(*read);
  if (auto* m = std::get_if<to_host::Registered>(&msg)) {
    handle_registered(e, *m);
  } else if (auto* m = std::get_if<to_host::Account>(&msg)) {
    handle_account(e, *m);
  } else if (auto* m = std::get_if<to_host::Support>(&msg)) {
    handle_support(e, *m);
  } else if (std::holds_alternative<to_host::UpdateNow>(msg)) {
    emit_event(e, event::UpdateNow{});
  } else if (auto* m = std::get_if<signalling::Error>(&msg)) {
    handle_server_error(e, *m);
  } else if (auto* m = std::get_if<to_host::Connect>(&msg)) {
    co_await handle_connect(e, *m);
  } else if (auto* m = std::get_if<to_host::Answer>(&msg)) {
    co_await handle_answer(e, *m);
  } else if (auto* m = std::get_if<to_host::Ice>(&msg)) {
    co_await handle_ice(e, *m);
  } else if (auto* m = std::get_if<to_host::End>(&msg)) {
    co_await handle_end(e, m->sid);
  }
}

awaitable<void> handle_tick(Engine& e) {
  // Silence is checked first. When it ends the connection, the request timeout is skipped, as the
  // teardown withdraws a waiting request anyway.
  if (e.now() - e.conn->last_received > e.config.timers.silence_limit) {
    end_connection(e, Error("signaling connection timed out"));
    co_return;
  }
  check_request_timeout(e);
}

// One input of the loop, taken from the first ready source after a random start.
struct Input {
  enum class Source { Tick, Frame, Command, SessionEvent } source;
  std::optional<SignalFrame> frame;
  std::optional<EngineCommand> command;
  std::optional<SessionEvent> session_event;
};

// Takes at most one input and never waits; an empty result means that all four sources were empty.
// With a start of 2 the order is command, session event, tick, frame. The random start keeps a
// busy source from always going ahead of the others.
std::optional<Input> take_input(Engine& e, Connection& c) {
  const int start = static_cast<int>(e.rng() % 4);
  for (int k = 0; k < 4; ++k) {
    switch ((start + k) % 4) {
      case 0:
        if (c.tick_pending) {
          c.tick_pending = false;
          return Input{Input::Source::Tick};
        }
        break;
      case 1:
        if (c.frame) {
          Input in{Input::Source::Frame};
          in.frame = std::move(c.frame);
          // A moved-from optional still counts as filled, so without the reset the same slot would
          // be taken again. The notify then lets the waiting reader task refill it.
          c.frame.reset();
          c.frame_taken.notify();
          return in;
        }
        break;
      case 2:
        if (e.command) {
          Input in{Input::Source::Command};
          in.command = std::move(e.command);
          e.command.reset();
          e.command_taken.notify();
          return in;
        }
        break;
      case 3:
        if (c.session_event) {
          Input in{Input::Source::SessionEvent};
          in.session_event = std::move(c.session_event);
          c.session_event.reset();
          c.session_event_taken.notify();
          return in;
        }
        break;
    }
  }
  return std::nullopt;
}

// Each source fills its own optional in Input, so the one read here is the one take_input set.
awaitable<void> handle_input(Engine& e, Input in) {
  switch (in.source) {
    case Input::Source::Tick:
      co_await handle_tick(e);
      break;
    case Input::Source::Frame:
      co_await handle_frame(e, std::move(*in.frame));
      break;
    case Input::Source::Command:
      co_await handle_command(e, std::move(*in.command));
      break;
    case Input::Source::SessionEvent:
      co_await handle_session_event(e, std::move(*in.session_event));
      break;
  }
}

// Runs one connection from opening to teardown and returns the reason it ended. Helper tasks only
// fill slots and wake this coroutine, which handles the inputs one after another, so two handlers
// do not overlap even when one suspends.
awaitable<Error> run_signalling_session(std::shared_ptr<Engine> engine) {
  Engine& e = *engine;
  const auto& timers = e.config.timers;
  auto opened = co_await open_signal_socket(
      e.config.server,
      SignalSocketLimits{timers.connect_limit, timers.tls_handshake_limit, timers.websocket_handshake_limit},
      e.config.tls_ca_file);
  if (!opened) co_return std::move(opened.error()).context("cannot reach signaling server " + e.config.server);

  auto conn = std::make_shared<Connection>(e.executor);
  conn->socket = std::move(*opened);
  conn->signal_queue = std::make_shared<Channel<std::string>>(e.executor, kUnbounded);
  conn->signal_sender = SignalSender(conn->signal_queue);
  conn->session_queue = std::make_shared<SessionEventChannel>(e.executor, kUnbounded);
  conn->session_event_sender = SessionEventSender(conn->session_queue);
  conn->ice_servers = nullptr;
  // Starts the silence limit at the opening, before any frame has arrived.
  conn->last_received = e.now();
  // Must come before the register message below, since send_signal drops messages while e.conn is
  // null.
  e.conn = conn;

  // Pings, pongs and close frames are traffic too.
  conn->socket->on_control_frame([weak_engine = std::weak_ptr<Engine>(engine), weak_conn = std::weak_ptr(conn)] {
    // The connection owns the socket that keeps this callback, so a strong pointer to it here
    // could keep both alive for good.
    auto en = weak_engine.lock();
    auto c = weak_conn.lock();
    if (en && c && !c->closed) c->last_received = en->now();
  });

  asio::co_spawn(e.executor, signalling_writer_task(conn), asio::detached);
  // Queued before the loop starts, register is the connection's first text frame.
  send_signal(e,
              signalling::to_server::Register{e.state.device_id, e.state.device_key, device_name(), e.config.version});
  // Started after register is queued, so the immediate first ping goes behind it.
  asio::co_spawn(e.executor, pinger_task(conn, timers.ping), asio::detached);
  asio::co_spawn(e.executor, reader_task(engine, conn), asio::detached);
  asio::co_spawn(e.executor, tick_task(engine, conn), asio::detached);
  asio::co_spawn(e.executor, session_event_task(engine, conn), asio::detached);

  while (!conn->end) {
    auto in = take_input(e, *conn);
    if (!in) {
      // After a wake all sources are looked at again, so one wake may stand for several inputs,
      // and a wake with nothing ready just leads back to waiting.
      co_await e.wake.wait();
      continue;
    }
    try {
      co_await handle_input(e, std::move(*in));
    } catch (const std::exception& ex) {
      // An exception costs only the input being handled; the connection goes on.
      agent_log("engine handler failed: {}", ex.what());
    }
  }

  Error error = std::move(*conn->end);
  // Set before the tasks are woken below, because each of them checks it on waking to know that it
  // should leave.
  conn->closed = true;
  // A session that outlives its signalling connection ends like any other end, so the
  // one-time password it was opened with is replaced.
  try {
    co_await close_active_session(e, "Connection lost", false);
  } catch (const std::exception& ex) {
    agent_log("closing the session failed: {}", ex.what());
  }
  // A waiting request cannot be answered any more; the pages must drop its dialog.
  if (conn->pending_request) {
    // Taken out before the reset destroys the request, as the event still needs the sid.
    std::string sid = std::move(conn->pending_request->sid);
    conn->pending_request.reset();
    emit_event(e, event::RequestWithdrawn{sid});
  }
  // Each task may be waiting on something different, so every wait is released: queues closed,
  // socket closed, timers cancelled and both slot waits notified. The tasks hold the connection by
  // shared pointer, so it lives until the last of them has left.
  conn->signal_queue->close();
  conn->session_queue->close();
  conn->socket->close();
  conn->tick_timer.cancel();
  conn->ping_timer.cancel();
  conn->frame_taken.notify();
  conn->session_event_taken.notify();
  e.conn.reset();
  co_return error;
}

// Has no normal end: each connection's error is logged and reported as Offline, then a fixed pause
// comes before the next attempt. A failure to connect takes the same path as a lost connection.
awaitable<void> engine_run_loop(std::shared_ptr<Engine> engine) {
  for (;;) {
    Error error = co_await run_signalling_session(engine);
    const std::string text = error.to_string();
    agent_log("{}. Reconnecting in {}...", text, duration_text(engine->config.timers.reconnect_pause));
    emit_event(*engine, event::Offline{text});
    engine->pause_timer.expires_after(
        std::chrono::duration_cast<asio::steady_timer::duration>(engine->config.timers.reconnect_pause));
    auto [ec] = co_await engine->pause_timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
}

void report_task_end(std::exception_ptr ep) {
  // A null pointer means that the task finished normally, as command_task does when the last
  // handle is gone.
  if (!ep) return;
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& ex) {
    agent_log("engine task failed: {}", ex.what());
  } catch (...) {
    agent_log("engine task failed");
  }
}

}  // namespace

Result<EngineHandle> start_engine(EngineConfig config, std::shared_ptr<EngineEventChannel> events,
                                  asio::any_io_executor executor) {
  auto commands = std::make_shared<CommandChannel>(executor, kUnbounded);
  auto identity = load_or_create_identity(data_dir());
  // Without an identity the error goes back to the caller before any task has been started.
  if (!identity) return fail(std::move(identity.error()));

  AccessState state;
  state.device_id = std::move(identity->device_id);
  state.device_key = std::move(identity->device_key);
  // A configured password that does not pass is_session_password is replaced by a new one without
  // an error.
  state.password = config.password && is_session_password(*config.password) ? *config.password : new_session_password();
  state.unattended = config.unattended;
  state.account_token = config.account_token;
  state.support_code = config.support_code;
  state.auto_accept = config.auto_accept;
  state.default_perms = config.default_perms;
  state.account_trust = config.account_trust;

  // Both tasks, and the connection tasks spawned on the engine's executor, share its state without
  // locks; the strand keeps them from running at the same time.
  auto strand = asio::make_strand(executor);
  // The state had to be filled in above, because config is moved away here. The command channel is
  // copied, as the handle's Link takes it below.
  auto engine = std::make_shared<Engine>(std::move(config), std::move(state), std::weak_ptr(events), commands, strand);
  // Drops this function's own reference, since the engine is meant to keep only a weak one.
  events.reset();
  asio::co_spawn(strand, command_task(engine), report_task_end);
  asio::co_spawn(strand, engine_run_loop(engine), report_task_end);
  return EngineHandle(std::make_shared<EngineHandle::Link>(std::move(commands)));
}

}  // namespace kestro
