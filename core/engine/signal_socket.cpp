/*
 * Opens the WebSocket to the signalling server and wraps it so that plain and TLS connections look
 * alike to the engine. open_signal_socket checks the URL, looks up the host, connects, does the
 * TLS handshake for wss and then the WebSocket handshake, and the first step to fail ends the
 * attempt with an error naming it. Unencrypted connections are held to loopback twice: by the host
 * in the URL and by the addresses the lookup returns. Once open, reads report their outcome as a
 * frame kind and writes as a bool, so network errors do not arrive as exceptions.
 */
#include "engine/signal_socket.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace kestro {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// A frame larger than this ends the connection rather than growing our buffer.
constexpr std::size_t kMaxMessageBytes = 1 << 20;

// System errors keep their number; those of other categories, such as TLS or WebSocket, have only
// their message to pass on.
Error error_from(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return Error::os_cause(ec.value());
  return Error(ec.message());
}

// The match is exact apart from case and one trailing dot, so a name under localhost, such as
// "a.localhost", is not accepted.
bool is_loopback_name(std::string_view host) {
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "localhost" || lower == "localhost.";
}

template <class Stream>
class WebSocket final : public SignalSocket {
 public:
  template <class... Args>
  WebSocket(std::unique_ptr<ssl::context> ctx, Args&&... args)
      : ctx_(std::move(ctx)), ws_(std::forward<Args>(args)...) {}

  Stream& stream() { return ws_; }

  // Reads share buffer_, so only one may run at a time.
  awaitable<SignalFrame> read() override {
    // A binary or failed read leaves its bytes behind, and without this they would lead the next
    // message.
    buffer_.clear();
    auto [ec, n] = co_await ws_.async_read(buffer_, asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      if (!ws_.got_text()) co_return SignalFrame{SignalFrame::Kind::Binary};
      SignalFrame frame{SignalFrame::Kind::Text};
      frame.text = beast::buffers_to_string(buffer_.data());
      buffer_.clear();
      co_return frame;
    }
    // A peer that drops the connection without a WebSocket close or a TLS shutdown counts as
    // closed, not failed.
    if (ec == websocket::error::closed || ec == asio::error::eof || ec == ssl::error::stream_truncated)
      co_return SignalFrame{SignalFrame::Kind::Closed};
    SignalFrame frame{SignalFrame::Kind::Failed};
    frame.error = error_from(ec);
    co_return frame;
  }

  // The text is taken by value because the write only refers to its bytes, which must live until
  // it completes. Beast allows one write at a time, so callers must wait for each.
  awaitable<bool> write_text(std::string text) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  awaitable<bool> ping() override {
    auto [ec] = co_await ws_.async_ping({}, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  // Beast runs this callback only while a read is in progress, for ping, pong and close frames.
  void on_control_frame(std::function<void()> callback) override {
    ws_.control_callback([cb = std::move(callback)](websocket::frame_type, beast::string_view) { cb(); });
  }

  // Cuts the TCP connection at once without a closing handshake. Pending operations then complete
  // with an error, which frees coroutines waiting on them.
  void close() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
  }

 private:
  std::unique_ptr<ssl::context> ctx_;  // outlives the stream that uses it
  Stream ws_;
  beast::flat_buffer buffer_;
};

using PlainWebSocket = WebSocket<websocket::stream<beast::tcp_stream>>;
using TlsWebSocket = WebSocket<websocket::stream<ssl::stream<beast::tcp_stream>>>;

// Name lookup on the blocking pool, abandoned (not waited for) when it takes too long.
awaitable<Result<tcp::resolver::results_type>> resolve_within(std::string host, std::string port,
                                                              std::chrono::nanoseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  using Answer = Channel<tcp::resolver::results_type>;
  // Shared with the pool job, which may outlast this coroutine after a timeout. The one slot lets
  // a late answer be stored without a receiver.
  auto answer = std::make_shared<Answer>(ex, 1);
  asio::post(blocking_pool(), [answer, host = std::move(host), port = std::move(port)] {
    tcp::resolver resolver(blocking_pool().get_executor());
    boost::system::error_code ec;
    auto results = resolver.resolve(host, port, ec);
    answer->try_send(ec, std::move(results));
  });
  asio::steady_timer timer(ex, limit);
  // The first to complete wins and the other is cancelled. as_tuple matters: a lookup error would
  // otherwise be an exception, which this operator does not count as success, so it would wait for
  // the timer and report a timeout.
  auto outcome = co_await (answer->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) co_return fail(Error("timed out").context("name lookup"));
  auto [ec, results] = std::get<0>(std::move(outcome));
  if (ec) co_return fail(error_from(ec).context("name lookup"));
  co_return results;
}

}  // namespace

// A wss URL with host h, path /a and query x=1 gives port "443", host_header "h" and target
// "/a?x=1". A fragment is left out of the target.
Result<SignalUrl> parse_signal_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return fail(Error(parsed.error().message()).context("invalid URL"));
  const boost::urls::url_view& u = *parsed;
  SignalUrl out;
  if (u.scheme_id() == boost::urls::scheme::wss) {
    out.tls = true;
  } else if (u.scheme_id() == boost::urls::scheme::ws) {
    out.tls = false;
  } else {
    return fail(fmt::format("unsupported URL scheme \"{}\" (ws or wss expected)", std::string_view(u.scheme())));
  }
  // Address literals are stored without brackets, the form that the lookup and make_address take.
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      out.host = u.host_ipv4_address().to_string();
      break;
    case boost::urls::host_type::ipv6:
      out.host = u.host_ipv6_address().to_string();
      break;
    case boost::urls::host_type::name:
      out.host = u.host_name();
      break;
    default:
      return fail("URL has no usable host");
  }
  if (out.host.empty()) return fail("URL has no host");
  if (u.has_userinfo()) return fail("URL must not carry a user name or password");
  if (u.has_port()) {
    // A colon with no digits after it is refused and does not fall back to the default port.
    if (u.port().empty()) return fail("URL has an empty port");
    out.port = std::string(u.port());
  } else {
    out.port = out.tls ? "443" : "80";
  }
  // Kept as written in the URL, with IPv6 brackets and any explicit port, for the Host header.
  out.host_header = std::string(u.encoded_host_and_port());
  out.target = std::string(u.encoded_path());
  if (out.target.empty()) out.target = "/";
  if (u.has_query()) out.target += "?" + std::string(u.encoded_query());

  if (!out.tls) {
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(out.host, ec);
    // When the host does not parse as an address it is judged by name, and the addresses behind
    // that name are filtered later in open_signal_socket.
    bool loopback = ec ? is_loopback_name(out.host) : addr.is_loopback();
    if (!loopback) return fail("unencrypted ws:// is only allowed to a loopback host; use wss://");
  }
  return out;
}

// Each step has its own limit, and limits.connect applies to the lookup and again to the connect.
// With 10 s for every limit, a wss attempt can take about 40 s.
awaitable<Result<std::shared_ptr<SignalSocket>>> open_signal_socket(std::string url_text, SignalSocketLimits limits,
                                                                    std::optional<std::filesystem::path> ca_file) {
  auto url = parse_signal_url(url_text);
  if (!url) co_return fail(url.error());
  auto ex = co_await asio::this_coro::executor;

  auto endpoints = co_await resolve_within(url->host, url->port, limits.connect);
  if (!endpoints) co_return fail(endpoints.error());
  std::vector<tcp::endpoint> targets;
  for (const auto& entry : *endpoints) {
    // A name that passed the loopback rule for ws:// must also lead only to loopback.
    if (!url->tls && !entry.endpoint().address().is_loopback()) continue;
    targets.push_back(entry.endpoint());
  }
  if (targets.empty()) co_return fail(Error("no usable address").context("name lookup"));

  std::unique_ptr<ssl::context> ctx;
  if (url->tls) {
    ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    // Leaves TLS 1.2 and later.
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    boost::system::error_code ec;
    // A given file replaces the system store, so only its authorities are then trusted.
    if (ca_file)
      ctx->load_verify_file(ca_file->string(), ec);
    else
      ctx->set_default_verify_paths(ec);
    if (ec) co_return fail(error_from(ec).context("loading trusted certificates"));
    // An OpenSSL client does not reject an untrusted certificate unless this is set.
    ctx->set_verify_mode(ssl::verify_peer);
  }

  // Captures locals by reference, so it must be awaited before this function returns, as both
  // calls below do.
  auto finish = [&](auto& socket) -> awaitable<Result<void>> {
    auto& ws = socket.stream();
    auto& tcp_layer = beast::get_lowest_layer(ws);
    tcp_layer.expires_after(limits.connect);
    auto [cec, ep] = co_await tcp_layer.async_connect(targets, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return fail(error_from(cec).context("connect"));
    tcp_layer.socket().set_option(tcp::no_delay(true));
    if constexpr (std::is_same_v<std::decay_t<decltype(socket)>, TlsWebSocket>) {
      auto& tls = ws.next_layer();
      boost::system::error_code ignored;
      // Used only as a test: an error means the host is a name.
      asio::ip::make_address(url->host, ignored);
      // Server name indication is for names only, never for address literals.
      if (ignored && !SSL_set_tlsext_host_name(tls.native_handle(), url->host.c_str()))
        co_return fail(Error("cannot set the server name").context("TLS handshake"));
      // Chain verification alone would accept a valid certificate issued for another host; this
      // ties it to the one asked for.
      tls.set_verify_callback(ssl::host_name_verification(url->host));
      tcp_layer.expires_after(limits.tls_handshake);
      auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
      if (hec) co_return fail(error_from(hec).context("TLS handshake"));
    }
    // The TCP stream's timer must be off before the WebSocket layer's own timeouts take over, or
    // the last deadline would cut the open connection.
    tcp_layer.expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(limits.websocket_handshake);
    timeouts.idle_timeout = websocket::stream_base::none();  // the engine watches silence itself
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    ws.read_message_max(kMaxMessageBytes);
    auto [wec] = co_await ws.async_handshake(url->host_header, url->target, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return fail(error_from(wec).context("WebSocket handshake"));
    co_return Result<void>{};
  };

  if (url->tls) {
    // The pointer is taken before ctx is moved from. It stays valid because the context itself
    // does not move, only its ownership.
    auto raw_ctx = ctx.get();
    auto socket = std::make_shared<TlsWebSocket>(std::move(ctx), ex, *raw_ctx);
    auto r = co_await finish(*socket);
    if (!r) co_return fail(r.error());
    co_return socket;
  }
  auto socket = std::make_shared<PlainWebSocket>(nullptr, ex);
  auto r = co_await finish(*socket);
  if (!r) co_return fail(r.error());
  co_return socket;
}

}  // namespace kestro
