#include "agent/link_client.hpp"

#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>

#include "agent/host_agent.hpp"
#include "agent/login_session.hpp"

namespace kestro {

namespace {

using stream = asio::local::stream_protocol;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

void emit_offline(LinkEventQueue& events, std::string_view reason) {
  (void)events.try_send(boost::system::error_code{}, EngineEvent(event::Offline{std::string(reason)}));
}

bool server_is(int fd, uid_t uid) {
  struct ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == uid;
}

// How the reading side tells the writing side that the connection is lost: the flag stays
// set, and a wait for the next message is cancelled. Both sides run on the connection's
// strand.
struct ReadEnd {
  bool lost = false;
  asio::cancellation_signal cancel;
};

// Reads event lines until the stream ends or breaks; then marks the connection lost.
awaitable<void> read_events(std::shared_ptr<stream::socket> socket, std::shared_ptr<LinkEventQueue> events,
                            std::shared_ptr<ReadEnd> end, std::size_t max_line) {
  LineSplitter splitter(max_line);
  std::array<char, 65536> buffer;
  std::string line;
  auto handle = [&](const std::string& text) {
    if (!is_utf8(text)) return false;
    if (auto event = engine_event_from_json(text)) (void)events->try_send(boost::system::error_code{}, *event);
    return true;
  };
  for (bool open = true; open;) {
    auto [ec, n] = co_await socket->async_read_some(asio::buffer(buffer), use_tuple);
    if (n > 0) splitter.feed(std::string_view(buffer.data(), n));
    for (;;) {
      auto status = splitter.next(line);
      if (status == LineSplitter::Status::NeedMore) break;
      if (status == LineSplitter::Status::TooLong || !handle(line)) {
        open = false;
        break;
      }
    }
    if (open && ec) {
      if (auto last = splitter.finish()) (void)handle(*last);
      open = false;
    }
  }
  end->lost = true;
  end->cancel.emit(asio::cancellation_type::terminal);
}

awaitable<bool> write_line(stream::socket& socket, std::string line) {
  line += '\n';
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(line), use_tuple);
  co_return !ec && n == line.size();
}

std::string line_of(const LinkMessage& message) {
  auto text = link_message_to_json(message);
  // A message that cannot be written goes out as an empty line, which the agent drops.
  return text ? *text : std::string();
}

// Serves one connection; false when the message queue closed (the link ends), true
// when the connection was lost.
awaitable<bool> serve(std::shared_ptr<stream::socket> socket, HostConfig& current,
                      std::shared_ptr<LinkMessageQueue> messages, std::shared_ptr<LinkEventQueue> events,
                      const LinkClientOptions& options) {
  if (!co_await write_line(*socket, line_of(link_message::Config{current}))) co_return true;
  auto end = std::make_shared<ReadEnd>();
  asio::co_spawn(socket->get_executor(), read_events(socket, events, end, options.max_line), asio::detached);
  for (;;) {
    // Only one wait at a time, on the queue: a loss found while a message was being
    // written is seen here, and a message taken from the queue is always written.
    if (end->lost) co_return true;
    auto [ec, message] = co_await messages->async_receive(asio::bind_cancellation_slot(end->cancel.slot(), use_tuple));
    // The queue leaves its cancellation handler in the slot after the wait, and the handler
    // points into the queue, which the desktop may have let go by the time the reading side
    // emits: the handler goes with the wait.
    end->cancel.slot().clear();
    if (ec && end->lost) co_return true;
    if (ec) {
      boost::system::error_code ignored;
      socket->close(ignored);
      co_return false;
    }
    if (auto* config = std::get_if<link_message::Config>(&message)) current = config->config;
    if (!co_await write_line(*socket, line_of(message))) {
      boost::system::error_code ignored;
      socket->close(ignored);
      co_return true;
    }
  }
}

}  // namespace

std::filesystem::path link_socket_path() {
  const char* pipe = std::getenv("KESTRO_PIPE_DIR");
  return host_socket_path(pipe && *pipe ? std::filesystem::path(pipe) : std::filesystem::path(kDefaultPipeDir),
                          detect_login_session());
}

awaitable<void> link_client(HostConfig initial, std::shared_ptr<LinkMessageQueue> messages,
                            std::shared_ptr<LinkEventQueue> events, LinkClientOptions options) {
  auto strand = co_await asio::this_coro::executor;
  HostConfig current = std::move(initial);
  bool waiting_reported = false;
  asio::steady_timer timer(strand);
  for (;;) {
    // A desktop that stopped using the link closed the queue: no more attempts.
    if (!messages->is_open()) co_return;
    auto socket = std::make_shared<stream::socket>(strand);
    auto [ec] = co_await socket->async_connect(stream::endpoint(options.socket_path.string()), use_tuple);
    // A server that is not root is treated like no server: nothing is sent to it.
    if (ec || !server_is(socket->native_handle(), options.server_uid)) {
      boost::system::error_code ignored;
      socket->close(ignored);
      if (!waiting_reported) {
        waiting_reported = true;
        emit_offline(*events, kLinkWaiting);
      }
    } else {
      waiting_reported = false;
      const bool lost = co_await serve(socket, current, messages, events, options);
      boost::system::error_code ignored;
      socket->close(ignored);
      if (!lost) co_return;
      emit_offline(*events, kLinkReconnecting);
    }
    timer.expires_after(options.retry);
    co_await timer.async_wait(use_tuple);
  }
}

void spawn_link_client(asio::any_io_executor executor, HostConfig initial, std::shared_ptr<LinkMessageQueue> messages,
                       std::shared_ptr<LinkEventQueue> events, LinkClientOptions options) {
  asio::co_spawn(asio::make_strand(executor),
                 link_client(std::move(initial), std::move(messages), std::move(events), std::move(options)),
                 asio::detached);
}

}  // namespace kestro
