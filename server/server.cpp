/*
 * Accepts TCP connections, with TLS if configured, answers HTTP requests on them and turns
 * upgrades to /ws into WebSocket sessions for the hub. Each connection is a coroutine on one
 * io_context: the accept loop spawns it, it loops over requests, and an upgrade moves its stream
 * into a shared connection object with a read loop and a writer started on demand. They share
 * their state without locks, as one thread runs the io_context. create() builds the parts and
 * binds the port, run() serves until stop(), and the destructor takes the parts down in a fixed
 * order.
 */
#include "server.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <deque>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "account/account_service.hpp"
#include "bus.hpp"
#include "common/async.hpp"
#include "common/private_files.hpp"
#include "hub.hpp"
#include "limits.hpp"
#include "server_log.hpp"
#include "storage.hpp"

namespace kestro::server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// With this token co_await returns the error code in a tuple instead of throwing, so a lost
// connection is an ordinary way out of a loop.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kHttpTimeout = std::chrono::seconds(15);
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// Registrations at once against a PostgreSQL server: each waits a round trip on its own
// connection.
constexpr std::size_t kPostgresWorkers = 4;

// Takes the last entry of the header, where a proxy that appends puts the address it saw; earlier
// entries are what the request arrived with. A missing header or an entry that is no address gives
// the fallback.
std::string forwarded_client(const http::request<http::string_body>& request, const std::string& fallback) {
  auto header = request["X-Forwarded-For"];
  if (header.empty()) return fallback;
  // For "a, b" the cut leaves " b" and the loops below strip the space; without a comma the whole
  // header is the entry.
  auto last = header.substr(header.find_last_of(',') == std::string_view::npos ? 0 : header.find_last_of(',') + 1);
  while (!last.empty() && last.front() == ' ') last.remove_prefix(1);
  while (!last.empty() && last.back() == ' ') last.remove_suffix(1);
  boost::system::error_code ec;
  // Parsing and printing again gives one spelling per address, so two spellings of an IPv6 address
  // share one count.
  auto address = asio::ip::make_address(std::string(last), ec);
  return ec ? fallback : address.to_string();
}

}  // namespace

// Members are destroyed from the last to the first. So io goes after the timers, the acceptor and
// the workers that use it, but before the two socket counters, into which coroutines destroyed
// with it still release their counts.
struct Server::Impl {
  Settings settings;
  std::unique_ptr<RateLimits> limits;
  SocketCounter sockets;
  SocketCounter http_connections;
  std::chrono::steady_clock::time_point last_http_refusal_log{};
  std::unique_ptr<Hub> hub;
  Site site;
  std::optional<ssl::context> tls;
  std::optional<asio::ip::address> proxy;
  asio::io_context io{1};
  // After the io_context: the workers stop (and drop what waits) before it goes.
  std::unique_ptr<StoreWorkers<DeviceStore>> devices;
  std::unique_ptr<Bus> bus;  // with --redis only
  tcp::acceptor acceptor{io};
  asio::steady_timer feed_timer{io};
  // An unchanged file time saves reading the feed again; an unchanged version saves announcing it
  // again.
  std::optional<std::filesystem::file_time_type> feed_time;
  std::string feed_version;
  // Last, so its hashing threads stop before the io_context they report to goes.
  std::unique_ptr<account::AccountService> accounts;

  // The initialisers read the member settings, as s has been moved from by then, so settings must
  // stay declared before the members built from it.
  Impl(Settings s, AssetLookup assets)
      : settings(std::move(s)),
        sockets(settings.sockets_per_address),
        http_connections(settings.http_per_address),
        site(settings, std::move(assets)) {}

  // One counted HTTP connection; the count ends with it or when it becomes a WebSocket,
  // which the socket counter takes over.
  class HttpSlot {
   public:
    HttpSlot(SocketCounter* counter, std::string address) : counter_(counter), address_(std::move(address)) {}
    HttpSlot(const HttpSlot&) = delete;
    HttpSlot& operator=(const HttpSlot&) = delete;
    ~HttpSlot() { release(); }
    // Clearing the pointer makes a second call do nothing, so the destructor does not lower the
    // count again after an upgrade. A null counter marks a connection that was not counted.
    void release() {
      if (counter_) counter_->release(address_);
      counter_ = nullptr;
    }

   private:
    SocketCounter* counter_;
    std::string address_;
  };

  awaitable<void> accept_loop();
  awaitable<void> serve(tcp::socket socket);
  template <class Stream>
  awaitable<void> http_loop(Stream& stream, std::string address, HttpSlot& slot);
  template <class Stream>
  awaitable<void> websocket_session(Stream stream, http::request<http::string_body> request, std::string address);
  void check_feed(bool announce);
  // The load balancer's check: 200 while this node serves; the body says whether it is
  // on the bus (a node that lost Redis still serves its own hosts).
  http::response<http::string_body> health(const http::request<http::string_body>& request) const {
    http::response<http::string_body> response{http::status::ok, request.version()};
    response.set(http::field::server, "kestro-server");
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.set(http::field::cache_control, "no-store");
    response.body() = !bus ? "ok\n" : (bus->up() ? "ok, on the bus\n" : "ok, alone: Redis is out of reach\n");
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    return response;
  }
  void schedule_feed_check();
};

// One WebSocket: reads frames into the hub, writes what the hub queues.
template <class Stream>
class Connection : public Peer, public std::enable_shared_from_this<Connection<Stream>> {
 public:
  Connection(Stream stream, Server::Impl& server)
      : ws_(std::move(stream)),
        server_(server),
        first_timer_(ws_.get_executor()),
        idle_timer_(ws_.get_executor()),
        slow_reader_timer_(ws_.get_executor()) {}
  // Runs when the last holder lets go, which may be the writer after run() has ended. A refused
  // socket did not raise the count and must not lower it.
  ~Connection() override {
    if (counted_) server_.sockets.release(address);
  }

  // Covers the connection from the handshake to the end of reading. A failed handshake returns
  // before the hub has heard of the peer; otherwise on_closed() is the last step.
  awaitable<void> run(http::request<http::string_body> request) {
    auto self = this->shared_from_this();
    counted_ = server_.sockets.acquire(address);
    // The HTTP loop left its deadline on this same stream, and it would cut the WebSocket off.
    // From here the WebSocket timeouts and the idle watch apply.
    beast::get_lowest_layer(ws_).expires_never();
    // Beast's own idle timeout counts only data messages, not the pings a host keeps its
    // connection alive with; the idle watch below counts every frame.
    websocket::stream_base::timeout timeout{kHandshakeTimeout, websocket::stream_base::none(), false};
    ws_.set_option(timeout);
    // async_read handles control frames inside and does not return for them, so this callback is
    // how they reach the idle watch.
    ws_.control_callback([this](websocket::frame_type, beast::string_view) { last_heard_ = Clock::now(); });
    ws_.read_message_max(server_.settings.max_message_bytes);
    ws_.write_buffer_bytes(4096);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(http::field::server, "kestro-server"); }));
    auto [accept_error] = co_await ws_.async_accept(request, use_tuple);
    if (accept_error) co_return;
    last_heard_ = Clock::now();
    watch_idle(server_.settings.idle_timeout);
    // The handshake is completed even for a socket over the limit, as only an open WebSocket can
    // carry the sentence that says why. After that closing_ keeps what the peer sends from the
    // hub.
    if (!counted_) {
      server_log("socket refused from {}: too many open sockets", address);
      send(signalling::to_text(signalling::Error{kTooManySockets.text()}));
      close_after_send();
    } else {
      arm_first_message_timer();
    }
    beast::flat_buffer buffer;
    // A closing handshake, a lost peer and a socket closed by one of the timers all end up here as
    // a read error, so the cleanup below has one place.
    for (;;) {
      auto [error, size] = co_await ws_.async_read(buffer, use_tuple);
      if (error) {
        if (error == websocket::error::message_too_big) {
          server_log("socket from {} closed: {} (more than {} bytes)", address, kMessageTooLarge,
                     server_.settings.max_message_bytes);
        }
        break;
      }
      last_heard_ = Clock::now();
      if (!closing_ && ws_.got_text()) {
        auto data = buffer.cdata();
        if (role == Role::unknown) got_first_ = true;
        server_.hub->on_message(self, std::string_view(static_cast<const char*>(data.data()), data.size()));
        // Once the peer has a role, the deadline for its first message no longer applies.
        if (role != Role::unknown) first_timer_.cancel();
      }
      // async_read appends to the buffer; without this the next message would be handed over glued
      // to this one.
      buffer.consume(buffer.size());
      // Keep idle sockets small: a large message's buffer is not kept.
      if (buffer.capacity() > 2048) buffer.shrink_to_fit();
    }
    // Set before the hub is told, so that a send() or close_after_send() it makes on this peer
    // does nothing.
    closed_ = true;
    drop_queue();
    first_timer_.cancel();
    idle_timer_.cancel();
    slow_reader_timer_.cancel();
    server_.hub->on_closed(self);
  }

  // Queues one frame and starts the writer if none runs; after a close was asked for, the text is
  // dropped. With a soft limit of 100 and a hard limit of 400 bytes, 90 pending and a text of 50
  // make 140, which starts the grace period; a further 300 make 440, which drops the socket at
  // once.
  void send(std::string text) override {
    if (closing_ || closed_) return;
    queued_bytes_ += text.size();
    queue_.push_back(std::move(text));
    if (pending_bytes() > server_.settings.send_queue_hard_limit) return drop_slow_reader();
    if (pending_bytes() > server_.settings.send_queue_soft_limit) watch_slow_reader();
    start_writer();
  }

  std::size_t queued_bytes() const override { return pending_bytes(); }

  // Takes no more frames and leaves the closing handshake to the writer, which makes it once the
  // queue is empty. If no writer runs, one is started just for that.
  void close_after_send() override {
    if (closing_ || closed_) return;
    closing_ = true;
    start_writer();
  }

 private:
  using Clock = std::chrono::steady_clock;

  // A frame being written has left the queue but is still held in memory, so it counts against the
  // limits too.
  std::size_t pending_bytes() const { return queued_bytes_ + in_flight_bytes_; }

  // Leaves in_flight_bytes_ alone: the writer owns that frame and resets the count itself.
  void drop_queue() {
    queue_.clear();
    queued_bytes_ = 0;
  }

  // Closes the TCP socket without a closing handshake, which would have to wait behind data the
  // peer does not read. The pending read then fails and run() cleans up.
  void drop_slow_reader() {
    server_log("socket from {} dropped: it does not read what it is sent", address);
    closing_ = true;
    drop_queue();
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  // A queue above the soft limit must come back under it within the grace period.
  void watch_slow_reader() {
    // Sends made while the timer is armed must not push the deadline back, or a steady flow would
    // put it off for ever.
    if (slow_reader_armed_) return;
    slow_reader_armed_ = true;
    slow_reader_timer_.expires_after(server_.settings.slow_reader_grace);
    // Destroying the timer still runs this handler, with an error, when the connection may be
    // gone. The weak pointer covers that and does not keep a finished connection alive.
    slow_reader_timer_.async_wait([weak = this->weak_from_this()](boost::system::error_code ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      self->slow_reader_armed_ = false;
      if (self->closing_ || self->closed_) return;
      if (self->pending_bytes() > self->server_.settings.send_queue_soft_limit) self->drop_slow_reader();
    });
  }

  // Disarming here gives the next rise above the soft limit a full grace period of its own.
  void note_written() {
    if (slow_reader_armed_ && pending_bytes() <= server_.settings.send_queue_soft_limit) {
      slow_reader_timer_.cancel();
      slow_reader_armed_ = false;
    }
  }

  void start_writer() {
    if (writing_) return;
    // Beast allows one async_write at a time on a stream. The flag is set here and not in the
    // loop, as the coroutine may start later and a second send() before that would spawn another
    // writer.
    writing_ = true;
    asio::co_spawn(ws_.get_executor(), write_loop(this->shared_from_this()), asio::detached);
  }

  // Static, with the pointer as a parameter: the coroutine frame holds it and so keeps the
  // connection alive until the write under way ends, even if run() has returned.
  static awaitable<void> write_loop(std::shared_ptr<Connection> self) {
    while (!self->queue_.empty() && !self->closed_) {
      // The frame under way belongs to this loop, not to the queue, which send() and the
      // end of the read loop may clear while the write is in progress.
      std::string frame = std::move(self->queue_.front());
      self->queue_.pop_front();
      // The bytes move from one count to the other without a suspension between, so
      // pending_bytes() does not dip while a frame is started.
      self->queued_bytes_ -= frame.size();
      self->in_flight_bytes_ = frame.size();
      auto [error, written] = co_await self->ws_.async_write(asio::buffer(frame), use_tuple);
      self->in_flight_bytes_ = 0;
      if (error) {
        self->drop_queue();
        break;
      }
      self->note_written();
    }
    // The close comes after the last queued frame, so a refusal sentence goes out before it. It is
    // skipped when the read loop has already ended.
    if (self->closing_ && !self->closed_ && self->ws_.is_open()) {
      co_await self->ws_.async_close(websocket::close_code::normal, use_tuple);
    }
    // No frame is left without a writer: the one suspension after the loop happens with closing_
    // set, when send() takes nothing more.
    self->writing_ = false;
  }

  // The deadline counts from the end of the handshake, and messages that leave the role unknown do
  // not extend it. got_first_ only chooses the wording of the log line.
  void arm_first_message_timer() {
    first_timer_.expires_after(server_.settings.first_message_timeout);
    first_timer_.async_wait([weak = this->weak_from_this()](boost::system::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->role != Role::unknown || self->closing_ || self->closed_) return;
      server_log("socket from {} closed: {}", self->address,
                 self->got_first_ ? "no register, connect or presence in time" : "idle");
      self->close_after_send();
    });
  }

  // Closes the socket once nothing at all (no message, ping, pong or close frame) has
  // come for the idle timeout.
  void watch_idle(Clock::duration wait) {
    idle_timer_.expires_after(wait);
    idle_timer_.async_wait([weak = this->weak_from_this()](boost::system::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->closed_) return;
      const auto limit = self->server_.settings.idle_timeout;
      const auto silent = Clock::now() - self->last_heard_;
      // Waits for the rest instead of resetting the timer on each frame. With a limit of 60 s and
      // the last frame at 45 s, the check at 60 s finds 15 s of silence and waits 45 s more, to
      // 105 s, which is 60 s after that frame.
      if (silent < limit) return self->watch_idle(limit - silent);
      server_log("socket from {} closed: nothing received for {}s", self->address, limit.count());
      boost::system::error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().close(ignored);
    });
  }

  websocket::stream<Stream> ws_;
  Server::Impl& server_;
  asio::steady_timer first_timer_;
  asio::steady_timer idle_timer_;
  asio::steady_timer slow_reader_timer_;
  Clock::time_point last_heard_ = Clock::now();
  std::deque<std::string> queue_;  // frames not yet started
  std::size_t queued_bytes_ = 0;
  std::size_t in_flight_bytes_ = 0;
  // True while this socket holds a place in the server's socket counter.
  bool counted_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool closed_ = false;
  bool got_first_ = false;
  bool slow_reader_armed_ = false;
};

awaitable<void> Server::Impl::accept_loop() {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(use_tuple);
    // A closed acceptor ends the loop; other errors are logged and tried again.
    if (error == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (error) {
      // Out of descriptors or a passing network error: pause instead of spinning.
      server_log("accept failed: {}", error.message());
      asio::steady_timer pause(io, std::chrono::milliseconds(100));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    // Spawned and not awaited, so the next connection is accepted while this one is served.
    asio::co_spawn(io, serve(std::move(socket)), asio::detached);
  }
}

awaitable<void> Server::Impl::serve(tcp::socket socket) {
  boost::system::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  // A peer that has already gone leaves no address to compare or count.
  if (ec) co_return;
  if (proxy && remote.address() != *proxy) {
    server_log("connection from {} refused: only the trusted proxy may connect", remote.address().to_string());
    co_return;
  }
  // Sends small frames at once instead of letting Nagle's algorithm hold them back. A failure
  // costs only latency, so ec is not looked at.
  socket.set_option(tcp::no_delay(true), ec);
  auto address = remote.address().to_string();
  // The trusted proxy carries every client's connections; its clients are told apart
  // (and their WebSockets counted) by the address it forwards.
  const bool counted = !proxy && http_connections.acquire(address);
  if (!proxy && !counted) {
    const auto now = std::chrono::steady_clock::now();
    // One log line a second at most, or a burst of refused connections would write one each.
    if (now - last_http_refusal_log >= std::chrono::seconds(1)) {
      last_http_refusal_log = now;
      server_log("connection from {} refused: too many open connections", address);
    }
    co_return;
  }
  // Held in this coroutine's frame, so the count is given back on each way out, even when the
  // frame is destroyed with the io_context.
  HttpSlot slot(counted ? &http_connections : nullptr, address);
  if (tls) {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls);
    beast::get_lowest_layer(stream).expires_after(kHandshakeTimeout);
    auto [handshake_error] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
    if (handshake_error) co_return;
    co_await http_loop(stream, std::move(address), slot);
  } else {
    beast::tcp_stream stream(std::move(socket));
    co_await http_loop(stream, std::move(address), slot);
  }
}

// Serves one request after another until an error, the deadline, an answer without keep-alive or
// an upgrade. The first match wins: upgrade to /ws, account API, /healthz, then the site. An
// upgrade to another path falls through and is answered like a plain request.
template <class Stream>
awaitable<void> Server::Impl::http_loop(Stream& stream, std::string address, HttpSlot& slot) {
  // Outside the loop, as one read may already take in the start of the next request.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // A parser serves one message, so each round makes its own. More than 8 KiB of header or 16
    // KiB of body fails the read, and the connection ends without an answer.
    parser.header_limit(8 * 1024);
    parser.body_limit(16 * 1024);
    // Set anew each round, this covers the wait for the request as well as the writing of the
    // answer, so it also ends idle kept-alive connections.
    beast::get_lowest_layer(stream).expires_after(kHttpTimeout);
    auto [read_error, read] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (read_error) co_return;
    auto request = parser.release();
    // Worked out per request, as a proxy may send requests of different clients over one
    // connection.
    auto client = proxy ? forwarded_client(request, address) : address;
    if (websocket::is_upgrade(request)) {
      std::string_view target = request.target();
      // "/ws?x=1" is cut to "/ws"; without a "?" find() gives npos and the target stays whole.
      if (target.substr(0, target.find('?')) == "/ws") {
        // Released before the wait, as this frame lives as long as the WebSocket does.
        slot.release();
        co_await websocket_session(std::move(stream), std::move(request), std::move(client));
        // The stream has been moved out, so the shutdown below must not be reached.
        co_return;
      }
    }
    if (account::AccountService::is_api_path(request.target())) {
      auto answer = co_await accounts->handle(request, client);
      bool keep_alive = answer.keep_alive();
      auto [write_error, written] = co_await http::async_write(stream, answer, use_tuple);
      if (write_error || !keep_alive) break;
      continue;
    }
    if (std::string_view target = request.target(); target.substr(0, target.find('?')) == "/healthz") {
      auto [write_error, written] = co_await http::async_write(stream, health(request), use_tuple);
      if (write_error || !request.keep_alive()) break;
      continue;
    }
    // A support link's desk is looked up on the store's workers, never on this thread.
    std::optional<SupportDesk> desk;
    // Only GET and HEAD cost a lookup; for other methods the site gets an empty desk.
    if (auto code = Site::support_code_in(request.target());
        code && accounts && (request.method() == http::verb::get || request.method() == http::verb::head))
      desk = co_await accounts->support_desk(std::move(*code));
    auto response = site.handle(request, desk);
    // Read before the response is moved into the write.
    bool keep_alive = response.keep_alive();
    auto [write_error, written] = co_await beast::async_write(stream, std::move(response), use_tuple);
    if (write_error || !keep_alive) break;
  }
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  } else {
    // A new deadline, so a client that does not answer the TLS shutdown cannot hold the connection
    // open.
    beast::get_lowest_layer(stream).expires_after(kHandshakeTimeout);
    co_await stream.async_shutdown(use_tuple);
  }
}

template <class Stream>
awaitable<void> Server::Impl::websocket_session(Stream stream, http::request<http::string_body> request,
                                                std::string address) {
  auto connection = std::make_shared<Connection<Stream>>(std::move(stream), *this);
  // Must be set before run(), which counts the socket under this address, and stay the same until
  // the destructor releases it.
  connection->address = std::move(address);
  co_await connection->run(std::move(request));
}

// Reads the feed when its file time has changed and tells the hub when its version has too.
// create() passes false, so the version found at the start is remembered without being announced.
void Server::Impl::check_feed(bool announce) {
  if (settings.downloads_dir.empty()) return;
  const auto file = settings.downloads_dir / "latest.json";
  std::error_code ec;
  auto time = std::filesystem::last_write_time(file, ec);
  if (ec || (feed_time && *feed_time == time)) return;
  // Stored before parsing, so a file that is no valid feed is not read again until its time
  // changes.
  feed_time = time;
  std::ifstream in(file);
  auto feed = nlohmann::json::parse(in, nullptr, false);
  if (feed.is_discarded() || !feed.is_object() || !feed.contains("version") || !feed["version"].is_string()) return;
  auto version = feed["version"].get<std::string>();
  if (version == feed_version) return;
  feed_version = version;
  if (announce) hub->announce_update(version);
}

// The timer fires once per wait, so each check arms the next; cancelling it ends the chain.
void Server::Impl::schedule_feed_check() {
  feed_timer.expires_after(settings.feed_check_period);
  feed_timer.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    check_feed(true);
    schedule_feed_check();
  });
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  if (!impl_) return;
  // From here no queued handler runs, so none can reach a part that is already gone.
  impl_->io.stop();
  // Calls under way finish; their answers wait in the stopped io_context and are dropped.
  impl_->devices.reset();
  // The bus first: replies it still holds are answered (with nothing) into a live hub.
  impl_->bus.reset();
  // Peers go before the io_context; the coroutines holding connections are destroyed
  // with it and only touch the socket counter, which outlives it.
  impl_->hub.reset();
  impl_->acceptor.close();
  impl_->feed_timer.cancel();
}

// Builds the parts in the order they need each other: stores, bus, limits, hub, accounts. The port
// is opened last, so no client connects to a half-built server. A failure returns its error and
// unwinds what was built.
Result<std::unique_ptr<Server>> Server::create(Settings settings, AssetLookup assets) {
  auto impl = std::make_unique<Impl>(std::move(settings), std::move(assets));
  // The parameter has been moved from, so the code below works on the copy the parts are built
  // from.
  auto& s = impl->settings;
  if (s.data_dir.empty()) s.data_dir = default_data_dir();
  // The database holds device IDs, key fingerprints, names and addresses: no one else's business.
  if (auto made = create_private_dirs(s.data_dir); !made) return fail(made.error());
  if (auto tightened = remove_others_rights(s.data_dir); !tightened) return fail(tightened.error());
  // One connection per worker: a few for a PostgreSQL server, one for the SQLite file.
  const std::size_t workers = is_postgresql_url(s.store_location()) ? kPostgresWorkers : 1;
  std::vector<std::unique_ptr<DeviceStore>> stores;
  for (std::size_t i = 0; i < workers; ++i) {
    auto database = open_database(s.store_location());
    if (!database) return fail(database.error());
    auto store = DeviceStore::open(std::move(*database));
    if (!store) return fail(store.error());
    stores.push_back(std::move(*store));
  }
  impl->devices = std::make_unique<StoreWorkers<DeviceStore>>(std::move(stores));
  if (!s.redis.empty()) {
    auto address = parse_redis_url(s.redis);
    if (!address) return fail(address.error());
    impl->bus = std::make_unique<Bus>(impl->io, std::move(*address));
    impl->limits = std::make_unique<SharedRateLimits>(*impl->bus);
  } else {
    impl->limits = std::make_unique<LocalRateLimits>();
  }
  impl->hub = std::make_unique<Hub>(impl->settings, *impl->devices, impl->io.get_executor(), *impl->limits);
  // Null without Redis.
  impl->hub->set_bus(impl->bus.get());
  auto accounts = account::AccountService::create(impl->settings, *impl->limits, impl->io.get_executor());
  if (!accounts) return fail(accounts.error());
  impl->accounts = std::move(*accounts);
  impl->hub->set_accounts(impl->accounts.get());
  // The lambdas hold the hub's own pointer, as the local impl is moved into the Server at the end
  // while the Hub stays where it is.
  account::HostDirectory directory{[hub = impl->hub.get()](const std::string& id) { return hub->online(id); },
                                   [hub = impl->hub.get()](const std::string& id, const signalling::ToHost& message) {
                                     hub->send_to_host(id, message);
                                   },
                                   nullptr};
  if (impl->bus) {
    directory.online_anywhere = [bus = impl->bus.get()](std::vector<std::string> ids,
                                                        std::function<void(std::vector<bool>)> done) {
      // Kept aside because the answer may be missing or of another length, and done() must get one
      // flag per ID. For three IDs and the nodes "n1", "", "n2" the flags are true, false, true;
      // no answer leaves them all false.
      const auto count = ids.size();
      bus->lookup(ids, [count, done = std::move(done)](std::optional<std::vector<std::string>> nodes) {
        std::vector<bool> online(count, false);
        for (std::size_t i = 0; nodes && i < nodes->size() && i < count; ++i) online[i] = !(*nodes)[i].empty();
        done(std::move(online));
      });
    };
  }
  impl->accounts->set_hosts(std::move(directory));

  if (s.tls()) {
    impl->tls.emplace(ssl::context::tls_server);
    auto& context = *impl->tls;
    context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    // Lets OpenSSL free a connection's read and write buffers while they are empty, which saves
    // memory with many quiet sockets.
    SSL_CTX_set_mode(context.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    boost::system::error_code tls_error;
    context.use_certificate_chain_file(s.tls_cert.string(), tls_error);
    if (tls_error)
      return fail(Error(tls_error.message()).context(fmt::format("TLS certificate {}", s.tls_cert.string())));
    context.use_private_key_file(s.tls_key.string(), ssl::context::pem, tls_error);
    if (tls_error) return fail(Error(tls_error.message()).context(fmt::format("TLS key {}", s.tls_key.string())));
    if (SSL_CTX_check_private_key(context.native_handle()) != 1) {
      return fail("the TLS key does not belong to the certificate");
    }
  }
  if (!s.trusted_proxy.empty()) impl->proxy = asio::ip::make_address(s.trusted_proxy);

  boost::system::error_code net_error;
  tcp::endpoint endpoint(asio::ip::make_address(s.listen_host, net_error), s.listen_port);
  if (net_error) return fail(Error(net_error.message()).context("listen address " + s.listen_host));
  auto& acceptor = impl->acceptor;
  acceptor.open(endpoint.protocol(), net_error);
  // Lets a restarted server bind while old connections are still in TIME_WAIT. Each step runs only
  // if those before it succeeded, so net_error keeps the first failure.
  if (!net_error) acceptor.set_option(tcp::acceptor::reuse_address(true), net_error);
  if (!net_error) acceptor.bind(endpoint, net_error);
  if (!net_error) acceptor.listen(asio::socket_base::max_listen_connections, net_error);
  if (net_error) {
    return fail(Error(net_error.message()).context(fmt::format("listen on {}:{}", s.listen_host, s.listen_port)));
  }
  impl->check_feed(false);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

// Asks the socket and not the settings, so a configured port 0 gives the one the system chose.
std::uint16_t Server::port() const { return impl_->acceptor.local_endpoint().port(); }

void Server::run() {
  auto& impl = *impl_;
  asio::co_spawn(impl.io, impl.accept_loop(), asio::detached);
  impl.schedule_feed_check();
  // The bus starts here, when the hub its callbacks point to is complete.
  if (impl.bus) {
    auto* hub = impl.hub.get();
    impl.bus->start({[hub](const nlohmann::json& message) { hub->on_bus_message(message); },
                     [hub] { hub->announce_hosts(); }, [hub](std::size_t slice) { return hub->claims(slice); },
                     [hub] { return hub->relay_nodes(); },
                     [hub](const std::vector<std::string>& nodes) { hub->nodes_gone(nodes); }});
  }
  server_log("listening on {}:{} ({})", impl.settings.listen_host, port(),
             impl.tls ? "TLS" : (impl.proxy ? "plain, behind the trusted proxy" : "plain, loopback"));
  // Blocks the calling thread, on which the handlers run. The accept loop and the feed timer keep
  // work pending, so it goes on until stop().
  impl.io.run();
}

// May be called from another thread, as main does on a signal. Handlers still queued do not run,
// so open WebSockets get no closing handshake.
void Server::stop() { impl_->io.stop(); }

AssetLookup embedded_assets() {
  return [](std::string_view path) { return ui::find_asset(path); };
}

}  // namespace kestro::server
