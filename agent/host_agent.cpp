#include "agent/host_agent.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "agent/host_log.hpp"
#include "agent/kept_password.hpp"
#include "common/control_request.hpp"
#include "common/file_io.hpp"
#include "common/log.hpp"

namespace kestro {

namespace {

using stream = asio::local::stream_protocol;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// The allocator heaps (arenas) of the agent process, whatever the number of cores.
constexpr int kHostMallocArenas = 4;

constexpr std::string_view kRefusedFile = "refused to send a file the signed-in user can't read";

}  // namespace

std::filesystem::path host_socket_path(const std::filesystem::path& pipe_dir, const LoginSession& session) {
  return pipe_dir / ("KestroHost-" + session.id);
}

void request_service_update(const std::filesystem::path& control_socket) {
  (void)send_control_request(control_socket, "update");
}

// ---- Replay list ----

std::string_view event_type(const EngineEvent& event) { return engine_event_tag(event); }

void remember_event(std::vector<EngineEvent>& replay, const EngineEvent& event) {
  const std::string_view kind = event_type(event);
  std::vector<std::string_view> removed;
  bool append = true;
  if (kind == "online" || kind == "offline") {
    removed = {"online", "offline"};
  } else if (kind == "password" || kind == "request" || kind == "permissions" || kind == "session_started" ||
             kind == "account" || kind == "support") {
    removed = {kind};
  } else if (kind == "session_ended") {
    removed = {"session_ended", "session_started", "permissions", "request"};
    append = false;
  } else if (kind == "request_withdrawn") {
    removed = {"request_withdrawn", "request"};
    append = false;
  } else {
    return;
  }
  std::erase_if(replay, [&](const EngineEvent& e) {
    return std::find(removed.begin(), removed.end(), event_type(e)) != removed.end();
  });
  if (append) replay.push_back(event);
}

// ---- Connections ----

struct HostAgent::Connection {
  explicit Connection(stream::socket s) : socket(std::move(s)) {}
  stream::socket socket;
  PeerIdentity peer;
  std::shared_ptr<LineQueue> queue;
};

HostAgent::HostAgent(asio::any_io_executor executor, HostOptions options)
    : executor_(executor), listen_strand_(asio::make_strand(executor)), options_(std::move(options)) {}

HostAgent::~HostAgent() { stop(); }

HostConfig HostAgent::config() {
  std::lock_guard lock(shared_.mutex);
  return shared_.config;
}

namespace {

// host.json, or the defaults when it is missing, unreadable or invalid.
HostConfig load_host_config(const std::filesystem::path& file) {
  const std::optional<std::string> bytes = read_whole_file(file);
  if (!bytes) return default_host_config();
  auto config = host_config_from_json(*bytes);
  return config ? *config : default_host_config();
}

// The socket folder must be ours and writable by nobody else, or another user could
// replace the socket under our name.
Result<void> prepare_pipe_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return fail_os("mkdir", errno);
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return fail_os("lstat", errno);
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} is not a folder", dir.string()));
  if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return fail(fmt::format("{} must belong to the agent's user and be writable by it alone", dir.string()));
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<HostAgent>> HostAgent::start(asio::any_io_executor executor, HostOptions options,
                                                    const EngineStarter& start_engine) {
  if (!options.exit_process) options.exit_process = [](int code) { std::_Exit(code); };
  std::shared_ptr<HostAgent> agent(new HostAgent(executor, std::move(options)));
  const HostOptions& opts = agent->options_;
  if (opts.session.unknown_user) {
    // The agent still shares the screen, for root's clients only, and does no file work.
    host_log(opts.data_dir, "the user of this login session is not known, so file transfer is off: " +
                                opts.session.unknown_user->to_string());
  }

  HostConfig config = load_host_config(host_config_path(opts.data_dir));

  // Take the session's socket before the engine starts, so a second agent for the
  // same session never registers a second engine.
  if (auto dir = prepare_pipe_dir(opts.pipe_dir); !dir) return fail(std::move(dir.error()).context("socket folder"));
  agent->socket_path_ = host_socket_path(opts.pipe_dir, opts.session);
  const std::string lock_path = agent->socket_path_.string() + ".lock";
  agent->lock_file_.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!agent->lock_file_) return fail_os("open " + lock_path, errno);
  if (::flock(agent->lock_file_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return fail("another host agent already serves this login session");
    return fail_os("flock", errno);
  }
  // Whatever is left at the path belongs to an agent that has ended.
  if (::unlink(agent->socket_path_.c_str()) != 0 && errno != ENOENT) return fail_os("unlink", errno);
  try {
    agent->acceptor_ =
        std::make_unique<stream::acceptor>(agent->listen_strand_, stream::endpoint(agent->socket_path_.string()));
  } catch (const boost::system::system_error& e) {
    return fail(Error::os("bind " + agent->socket_path_.string(), e.code().value()));
  }
  // Only root and the session's user may connect; the peer check enforces it too.
  if (::geteuid() == 0 && !opts.session.unknown_user &&
      ::chown(agent->socket_path_.c_str(), opts.session.uid, static_cast<gid_t>(-1)) != 0) {
    return fail_os("chown", errno);
  }
  if (::chmod(agent->socket_path_.c_str(), 0600) != 0) return fail_os("chmod", errno);

  // Running with more rights than the session's user, the agent hands the file sender
  // the files it opened as the user, and nothing else may be sent.
  FileHandoff::instance().set_required(::geteuid() != opts.session.uid);

  // Taken only by the agent that holds the session's lock, so a refused second agent
  // never uses it up.
  std::optional<std::string> kept;
  if (!opts.kept_password_file.empty()) {
    auto taken = take_kept_password(opts.kept_password_file);
    if (!taken) {
      host_log(opts.data_dir,
               "the one-time password kept by the agent before is not used: " + taken.error().to_string());
    } else if (*taken) {
      kept = std::move(*taken);
      host_log(opts.data_dir, "the one-time password kept by the agent of the previous login session is in force");
    }
  }
  agent->shared_.password = kept.value_or("");

  auto events = std::make_shared<EngineEventQueue>(executor, kUnbounded);
  auto engine = start_engine(config, events, kept);
  if (!engine) return fail(Error(engine.error().outermost()));
  agent->engine_ = std::move(*engine);
  agent->shared_.config = std::move(config);

  asio::co_spawn(executor, forward_events(agent, events), asio::detached);
  return agent;
}

void HostAgent::stop() {
  if (acceptor_) {
    // On the accept loop's strand: the acceptor is not safe to close from another thread.
    asio::post(listen_strand_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        boost::system::error_code ignored;
        self->acceptor_->close(ignored);
      }
    });
  }
  std::lock_guard lock(connections_mutex_);
  for (auto& weak : connections_) {
    if (auto c = weak.lock()) {
      asio::post(c->socket.get_executor(), [c] {
        boost::system::error_code ignored;
        c->socket.close(ignored);
      });
    }
  }
  connections_.clear();
}

awaitable<void> HostAgent::forward_events(std::shared_ptr<HostAgent> self, std::shared_ptr<EngineEventQueue> events) {
  HostShared& shared = self->shared_;
  for (;;) {
    auto [ec, event] = co_await events->async_receive(use_tuple);
    if (ec) co_return;
    if (std::holds_alternative<event::UpdateNow>(event)) request_service_update(self->options_.control_socket);
    std::lock_guard lock(shared.mutex);
    if (auto* online = std::get_if<event::Online>(&event)) shared.password = online->password;
    if (auto* password = std::get_if<event::Password>(&event)) shared.password = password->password;
    remember_event(shared.replay, event);
    if (shared.current_client) {
      (void)shared.current_client->try_send(boost::system::error_code{}, engine_event_to_json(event));
    }
  }
}

void HostAgent::keep_password_for_next() {
  if (options_.kept_password_file.empty()) return;
  std::string password;
  {
    std::lock_guard lock(shared_.mutex);
    password = shared_.password;
  }
  if (password.empty()) return;
  if (auto kept = keep_password(options_.kept_password_file, password); !kept) {
    host_log(options_.data_dir,
             "the one-time password could not be kept for the next agent: " + kept.error().to_string());
    return;
  }
  host_log(options_.data_dir, fmt::format("one-time password kept for the agent of the next login session ({} s)",
                                          kKeptPasswordLife.count()));
}

awaitable<Result<void>> HostAgent::serve() { return serve_loop(shared_from_this()); }

awaitable<Result<void>> HostAgent::serve_loop(std::shared_ptr<HostAgent> self) {
  auto& acceptor = self->acceptor_;
  auto& options = self->options_;
  for (;;) {
    // Each connection runs on a strand of its own.
    stream::socket socket(asio::make_strand(self->executor_));
    auto [ec] = co_await acceptor->async_accept(socket, use_tuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return fail("the agent was stopped");
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
        co_return fail(Error::os("accept", ec.value()));
      }
      continue;
    }
    auto peer = peer_identity(socket.native_handle());
    const bool session_user = peer && !options.session.unknown_user && peer->uid == options.session.uid;
    if (!peer || (peer->uid != 0 && !session_user)) {
      // Another user's process: disconnected without a word.
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto connection = std::make_shared<Connection>(std::move(socket));
    connection->peer = std::move(*peer);
    {
      std::lock_guard lock(self->connections_mutex_);
      std::erase_if(self->connections_, [](const auto& w) { return w.expired(); });
      self->connections_.push_back(connection);
    }
    asio::co_spawn(connection->socket.get_executor(), serve_connection(self, connection), asio::detached);
  }
}

namespace {

awaitable<void> write_lines(std::shared_ptr<LineQueue> queue, stream::socket& socket) {
  for (;;) {
    auto [ec, line] = co_await queue->async_receive(use_tuple);
    if (ec) co_return;
    line += '\n';
    auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(line), use_tuple);
    if (write_ec || written == 0) co_return;
  }
}

}  // namespace

awaitable<void> HostAgent::serve_connection(std::shared_ptr<HostAgent> self, std::shared_ptr<Connection> connection) {
  HostShared& shared = self->shared_;
  const HostOptions& options = self->options_;
  auto executor = co_await asio::this_coro::executor;
  connection->queue = std::make_shared<LineQueue>(executor, kUnbounded);
  {
    // Replay and the switch of the current client happen under the forwarder's lock,
    // so the new client misses no event and gets none twice.
    std::lock_guard lock(shared.mutex);
    for (const EngineEvent& event : shared.replay) {
      (void)connection->queue->try_send(boost::system::error_code{}, engine_event_to_json(event));
    }
    shared.current_client = connection->queue;
  }
  asio::co_spawn(
      executor, [connection]() -> awaitable<void> { co_await write_lines(connection->queue, connection->socket); },
      asio::detached);

  LineSplitter splitter(options.max_line);
  std::array<char, 65536> buffer;
  bool open = true;
  while (open) {
    auto [ec, n] = co_await connection->socket.async_read_some(asio::buffer(buffer), use_tuple);
    if (n > 0) splitter.feed(std::string_view(buffer.data(), n));
    std::string line;
    for (;;) {
      auto status = splitter.next(line);
      if (status == LineSplitter::Status::NeedMore) break;
      if (status == LineSplitter::Status::TooLong) {
        host_log(options.data_dir, fmt::format("link line longer than {} bytes, connection closed", options.max_line));
        open = false;
        break;
      }
      if (!co_await self->handle_line(*connection, line)) {
        open = false;
        break;
      }
    }
    if (open && ec) {
      if (auto last = splitter.finish()) (void)co_await self->handle_line(*connection, *last);
      open = false;
    }
  }

  {
    std::lock_guard lock(shared.mutex);
    if (shared.current_client == connection->queue) shared.current_client.reset();
  }
  connection->queue->close();
  boost::system::error_code ignored;
  connection->socket.close(ignored);
}

awaitable<bool> HostAgent::handle_line(Connection& connection, const std::string& line) {
  // Text that is not UTF-8 is a broken stream, not a bad message.
  if (!is_utf8(line)) co_return false;
  auto message = link_message_from_json(line);
  if (!message) co_return true;
  if (auto* command = std::get_if<link_message::Command>(&*message)) {
    co_await handle_command(connection, std::move(command->command));
  } else {
    handle_config(std::move(std::get<link_message::Config>(*message).config));
  }
  co_return true;
}

awaitable<void> HostAgent::handle_command(Connection& connection, EngineCommand command) {
  if (auto* send = std::get_if<command::SendFile>(&command)) {
    // Opened with the client's rights; the engine's file sender gets this open file,
    // so what was checked is what is sent.
    auto open_as_client = [peer = connection.peer, path = send->path] { return open_file_as(peer, path); };
    auto opened = co_await run_blocking(std::move(open_as_client));
    if (!opened) {
      host_log(options_.data_dir, kRefusedFile);
      co_return;
    }
    FileHandoff::instance().put(send->path, std::move(*opened));
  }
  std::lock_guard lock(shared_.mutex);
  bool stored = true;
  HostConfig& config = shared_.config;
  if (auto* c = std::get_if<command::SetUnattended>(&command)) {
    config.unattended = c->secret;
  } else if (auto* c = std::get_if<command::SetAutoAccept>(&command)) {
    config.auto_accept = c->enabled;
  } else if (auto* c = std::get_if<command::SetDefaultPermissions>(&command)) {
    config.perms = c->perms;
  } else if (auto* c = std::get_if<command::SetAccount>(&command)) {
    config.account_token = c->token;
  } else if (auto* c = std::get_if<command::SetAccountTrust>(&command)) {
    config.account_trust = c->enabled;
  } else {
    stored = false;
  }
  if (stored) save_host_config(config, host_config_path(options_.data_dir));
  engine_(std::move(command));
}

void HostAgent::handle_config(HostConfig config) {
  std::unique_lock lock(shared_.mutex);
  HostConfig old = std::move(shared_.config);
  shared_.config = std::move(config);
  const HostConfig& now = shared_.config;
  save_host_config(now, host_config_path(options_.data_dir));
  if (now.server != old.server || now.fps != old.fps || now.bitrate_kbps != old.bitrate_kbps) {
    lock.unlock();
    host_log(options_.data_dir, "restarting for new settings");
    options_.exit_process(0);
    return;
  }
  if (now.auto_accept != old.auto_accept) engine_(command::SetAutoAccept{now.auto_accept});
  const bool unattended_changed =
      now.unattended.has_value() != old.unattended.has_value() ||
      (now.unattended && unattended_secret_to_json(*now.unattended) != unattended_secret_to_json(*old.unattended));
  if (unattended_changed) engine_(command::SetUnattended{now.unattended});
  if (now.perms != old.perms) engine_(command::SetDefaultPermissions{now.perms});
  if (now.account_token != old.account_token) engine_(command::SetAccount{now.account_token});
  if (now.account_trust != old.account_trust) engine_(command::SetAccountTrust{now.account_trust});
}

// ---- Start-up ----

HostOptions host_options_from_environment() {
  HostOptions options;
  const char* data = std::getenv("KESTRO_DATA_DIR");
  options.data_dir = data ? data : "";
  const char* pipe = std::getenv("KESTRO_PIPE_DIR");
  if (pipe && *pipe) options.pipe_dir = pipe;
  options.control_socket = options.pipe_dir / kControlSocketName;
  options.session = detect_login_session();
  if (const char* kept = std::getenv("KESTRO_KEPT_PASSWORD"); kept && *kept) options.kept_password_file = kept;
  return options;
}

awaitable<Result<void>> host_main(asio::any_io_executor executor, HostOptions options, EngineStarter start_engine) {
  const bool keeps_password = !options.kept_password_file.empty();
  // Told to stop (the service does when the seat's session moves), the agent first hands
  // its one-time password on, then ends as SIGTERM ends a process. The signal is caught
  // before the start takes the kept password: one that arrives meanwhile waits for the
  // handler instead of ending the process with the password taken and not kept again.
  asio::signal_set stop_signal(executor);
  if (keeps_password) stop_signal.add(SIGTERM);
  auto agent = HostAgent::start(executor, std::move(options), start_engine);
  if (!agent) co_return fail(std::move(agent.error()));
  if (keeps_password) {
    stop_signal.async_wait([weak = std::weak_ptr(*agent)](const boost::system::error_code& ec, int) {
      if (ec) return;
      if (auto self = weak.lock()) self->keep_password_for_next();
      ::signal(SIGTERM, SIG_DFL);
      ::raise(SIGTERM);
    });
  }
  co_return co_await asio::co_spawn((*agent)->listen_executor(), (*agent)->serve(), asio::use_awaitable);
}

Result<void> run_host(HostOptions options, const EngineStarterFactory& make_starter) {
  // Every session starts GStreamer threads of its own, and glibc gives threads up to eight
  // heaps per core: each of them keeps pages freed by earlier sessions, and the agent's
  // memory crept up session after session. A few heaps serve all threads well enough.
  ::mallopt(M_ARENA_MAX, kHostMallocArenas);
  asio::io_context io;
  Result<void> result = fail("the host agent did not run");
  asio::co_spawn(io, host_main(io.get_executor(), std::move(options), make_starter(io.get_executor())),
                 [&](std::exception_ptr error, Result<void> r) {
                   result = error ? fail("the host agent failed unexpectedly") : std::move(r);
                   io.stop();
                 });
  const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  io.stop();
  for (auto& t : threads) t.join();
  return result;
}

}  // namespace kestro
