// The heavy parts of the test peers, built once for every engine test program.

#include "harness.hpp"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace kestro::test {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// ---- A TLS certificate for "localhost" ----
struct TestCertificateMaker {
  static TestCertificate make_impl(const std::string& dns_name) {
    TestCertificate out;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, the version that allows the
    // extensions added below.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Valid from an hour ago until a day from now, so a small clock difference does not make the
    // certificate look not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600 * 24);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    // The name belongs to x and is edited in place, so it needs no free. Length -1 means a
    // terminated string, position -1 appends, and 0 starts a new name component.
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(dns_name.c_str()), -1,
                               -1, 0);
    // Issuer equals subject, which together with signing by its own key makes the certificate
    // self-signed.
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    // Kept in a named variable because the loop below uses its c_str pointer.
    std::string san = "DNS:" + dns_name;
    // Clients match the host name against the alternative name. CA:TRUE and keyCertSign let the
    // same certificate also serve as the trust root that a client is given.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, san.c_str()},
                              {NID_basic_constraints, "critical,CA:TRUE"},
                              {NID_key_usage, "critical,digitalSignature,keyCertSign"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      // X509_add_ext stores a copy, so the local extension still has to be freed.
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers every field and extension; a later change
    // would invalidate it.
    X509_sign(x, key, EVP_sha256());
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char* data;
    long n = BIO_get_mem_data(b, &data);
    // data points into the BIO's own buffer, so the bytes are copied out before BIO_free.
    out.cert_pem.assign(data, n);
    BIO_free(b);
    b = BIO_new(BIO_s_mem());
    // No cipher is passed, so the key is written unencrypted and can be loaded without a
    // passphrase.
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    n = BIO_get_mem_data(b, &data);
    out.key_pem.assign(data, n);
    BIO_free(b);
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
  }
};

TestCertificate TestCertificate::make(const std::string& dns_name) { return TestCertificateMaker::make_impl(dns_name); }

// One connection for both plain and TLS streams. Stream work runs on the server's thread, while
// the test's thread enters through run() and reads results from the mutex-guarded queue of
// ServerConn.
template <class Stream>
class BasicServerConn final : public ServerConn, public std::enable_shared_from_this<BasicServerConn<Stream>> {
 public:
  template <class... Args>
  explicit BasicServerConn(Args&&... args) : ws_(std::forward<Args>(args)...) {}
  Stream& ws() { return ws_; }

  // Call it once, after the WebSocket handshake, on an object owned by a shared_ptr:
  // shared_from_this needs that owner, and the read loop then keeps the connection alive until
  // reading fails.
  void start() {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) on_ping();
    });
    asio::co_spawn(ws_.get_executor(), read_loop(this->shared_from_this()), asio::detached);
  }

  void send_text(const std::string& text) override {
    run([this, text]() -> awaitable<void> {
      ws_.text(true);
      co_await ws_.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    });
  }
  void send_binary(const std::string& data) override {
    run([this, data]() -> awaitable<void> {
      // The message type is a setting that stays on the stream, so both senders set it before each
      // write.
      ws_.binary(true);
      co_await ws_.async_write(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    });
  }
  void close() override {
    run([this]() -> awaitable<void> {
      // With a control callback set, a read that finds the peer's close reply already
      // buffered first yields to run the callback. If our close's own write completes in
      // that gap, the close parks on the read lock while holding the write lock, and the
      // read then parks on the write lock: neither ever finishes. Without a callback the
      // read marks the stream closed at once and the close tears down. Pings no longer
      // matter once we are closing.
      ws_.control_callback();
      co_await ws_.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
    });
  }
  bool ping_and_wait_pong() override {
    // Shared with the callback, which stays installed after this method returns; a pong that comes
    // after the timeout still finds a live promise.
    auto pong = std::make_shared<std::promise<void>>();
    auto got = pong->get_future();
    run([this, pong]() -> awaitable<void> {
      // This replaces the callback from start(), so it has to go on counting pings. The fired flag
      // stops a second pong from calling set_value again, which would throw.
      ws_.control_callback(
          [this, pong, fired = std::make_shared<bool>(false)](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::ping) on_ping();
            if (kind == websocket::frame_type::pong && !*fired) {
              *fired = true;
              pong->set_value();
            }
          });
      co_await ws_.async_ping({}, asio::as_tuple(asio::use_awaitable));
    });
    // run() has only waited for the ping to be written. The pong is noticed by the read loop, so
    // it needs a wait of its own.
    return got.wait_for(kWait) == std::future_status::ready;
  }
  void reset() override {
    run([this]() -> awaitable<void> {
      auto& sock = beast::get_lowest_layer(ws_).socket();
      // Lingering with a zero timeout makes the close send a TCP reset instead of an orderly
      // shutdown. It must be set before the close.
      sock.set_option(asio::socket_base::linger(true, 0));
      beast::get_lowest_layer(ws_).close();
      co_return;
    });
  }

 private:
  // Runs f on the server's thread and waits for it, failing the test rather than hanging
  // when it does not finish in time.
  template <class F>
  void run(F f) {
    auto self = this->shared_from_this();
    // A coroutine lambda keeps its captures in the lambda object, not in the coroutine frame. job
    // therefore owns f, and also self, so both survive even if the wait below gives up first.
    auto job = [self, f]() mutable -> awaitable<void> { co_await f(); };
    // Never call this from the server's thread: the wait would block the only thread that can
    // complete the job.
    auto done = asio::co_spawn(ws_.get_executor(), std::move(job), asio::use_future);
    if (done.wait_for(kWait) != std::future_status::ready) ADD_FAILURE() << "the test server did not finish in time";
  }
  // static with self by value, so the coroutine frame itself holds a reference to the connection.
  static awaitable<void> read_loop(std::shared_ptr<BasicServerConn> self) {
    beast::flat_buffer buf;
    for (;;) {
      auto [ec, n] = co_await self->ws_.async_read(buf, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      if (self->ws_.got_text()) self->on_text(beast::buffers_to_string(buf.data()));
      // Without this the next message would be appended to the last one, since async_read adds to
      // the buffer.
      buf.consume(buf.size());
    }
    // Any read error ends up here, whether a close frame, a reset or a local close, and wakes
    // tests waiting for text or for the close.
    self->on_closed();
  }
  Stream ws_;
};

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<ssl::stream<beast::tcp_stream>>;

// The listening side. One thread runs accepting, handshakes and all connections; only conns_ and
// accepted_ are shared with the test's thread, under m_.
struct TestServer::Impl {
  explicit Impl(std::optional<TestCertificate> cert)
      : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    if (cert) {
      tls_ = std::make_unique<ssl::context>(ssl::context::tls_server);
      tls_->use_certificate_chain(asio::buffer(cert->cert_pem));
      tls_->use_private_key(asio::buffer(cert->key_pem), ssl::context::pem);
    }
    // Spawned before the thread starts, because run() returns at once when there is no work.
    asio::co_spawn(ioc_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Impl() {
    // The thread is joined before any member is destroyed. ioc_ is declared first and so goes
    // last, after the acceptor that uses it.
    ioc_.stop();
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::string url(const std::string& host) const {
    return fmt::format("{}://{}:{}/ws", tls_ ? "wss" : "ws", host, port());
  }

  // Hands out each connection once, oldest first, and returns null when none is ready within the
  // limit.
  std::shared_ptr<ServerConn> accept(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, limit, [&] { return !conns_.empty(); });
    if (conns_.empty()) return nullptr;
    auto c = conns_.front();
    conns_.pop_front();
    return c;
  }
  int accepted() {
    std::lock_guard lock(m_);
    return accepted_;
  }

  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Each handshake gets its own coroutine, so a client that stalls in one does not keep others
      // from being accepted.
      asio::co_spawn(ioc_, handshake(std::move(sock)), asio::detached);
    }
  }
  awaitable<void> handshake(tcp::socket sock) {
    std::shared_ptr<ServerConn> conn;
    if (tls_) {
      auto c = std::make_shared<BasicServerConn<TlsStream>>(beast::tcp_stream(std::move(sock)), *tls_);
      auto [hec] =
          co_await c->ws().next_layer().async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
      // A client that refuses the certificate ends here: it is neither counted nor queued, and its
      // socket closes with c.
      if (hec) co_return;
      auto [aec] = co_await c->ws().async_accept(asio::as_tuple(asio::use_awaitable));
      if (aec) co_return;
      c->start();
      conn = c;
    } else {
      auto c = std::make_shared<BasicServerConn<PlainStream>>(beast::tcp_stream(std::move(sock)));
      auto [aec] = co_await c->ws().async_accept(asio::as_tuple(asio::use_awaitable));
      if (aec) co_return;
      c->start();
      conn = c;
    }
    // Taken after the last co_await, so the mutex is never held across a suspension.
    std::lock_guard lock(m_);
    ++accepted_;
    conns_.push_back(conn);
    cv_.notify_all();
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::unique_ptr<ssl::context> tls_;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<ServerConn>> conns_;
  int accepted_ = 0;
};

TestServer::TestServer(std::optional<TestCertificate> cert) : impl_(std::make_unique<Impl>(std::move(cert))) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
TestServer::~TestServer() = default;
unsigned short TestServer::port() const { return impl_->port(); }
std::string TestServer::url(const std::string& host) const { return impl_->url(host); }
std::shared_ptr<ServerConn> TestServer::accept(std::chrono::milliseconds limit) { return impl_->accept(limit); }
int TestServer::accepted() { return impl_->accepted(); }

// The coroutine keeps the channel alive but only points to the log, so the log must outlive the
// running context. A single receiver keeps events in order even with several threads.
void EventLog::start(asio::io_context& ioc, std::shared_ptr<EngineEventChannel> ch) {
  asio::co_spawn(
      ioc,
      [this, ch]() -> awaitable<void> {
        for (;;) {
          auto [ec, ev] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          push(std::move(ev));
        }
      },
      asio::detached);
}

// ---- The fake session ----
awaitable<void> FakeSession::close() {
  // The fake's coroutines never suspend while holding the lock, so it is released on the thread
  // that took it.
  std::lock_guard lock(m);
  closed = true;
  co_return;
}
awaitable<void> FakeSession::set_permissions(Permissions perms) {
  std::lock_guard lock(m);
  rights_ = perms;
  applied_perms.push_back(perms);
  co_return;
}
awaitable<Result<void>> FakeSession::send_chat(std::string text) {
  std::lock_guard lock(m);
  chats.push_back(std::move(text));
  if (chat_fails) co_return fail("control channel closed");
  co_return Result<void>{};
}
awaitable<Result<void>> FakeSession::apply_answer(std::string sdp) {
  std::lock_guard lock(m);
  answers.push_back(sdp);
  // The text "bad" is the agreed trigger for a failure. It is recorded all the same, so a test can
  // check that it arrived.
  if (sdp == "bad") co_return fail(Error("no media section").context("cannot read the answer"));
  co_return Result<void>{};
}
awaitable<Result<void>> FakeSession::add_ice_candidate(nlohmann::json candidate) {
  std::lock_guard lock(m);
  candidates.push_back(candidate);
  if (candidate["candidate"] == "bad") co_return fail("cannot add candidate");
  co_return Result<void>{};
}

awaitable<Result<std::shared_ptr<PeerSession>>> FakeSessionFactory::create_peer_session(PeerSessionParams params) {
  std::lock_guard lock(m);
  // Counts failed attempts as well, whereas sessions grows only on success. fail_next applies to
  // one call and resets itself.
  ++calls;
  if (fail_next) {
    fail_next = false;
    co_return fail(Error("no screen to capture").context("cannot start capture"));
  }
  // Like the real session, the offer goes out through the connection's queue.
  params.signal.send(json{{"type", "offer"}, {"sid", params.sid}, {"sdp", "v=0 fake"}});
  // Has to follow the offer, since params is moved from here.
  auto s = std::make_shared<FakeSession>(std::move(params));
  sessions.push_back(s);
  co_return s;
}

// ---- The rig ----
EngineRig::EngineRig() {
  ::setenv("KESTRO_DATA_DIR", dir.path.c_str(), 1);
  events = std::make_shared<EngineEventChannel>(ioc, kUnbounded);
  log.start(ioc, events);
  // Two threads, so the engine's handlers can run in parallel as in real use. The work guard keeps
  // run() from returning before an engine is started.
  for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
}

EngineRig::~EngineRig() {
  // The engine handle goes first, while the context still runs. Stopping and joining then make
  // sure no coroutine touches the log, clock or server while the members are destroyed.
  handle = EngineHandle();
  work.reset();
  ioc.stop();
  for (auto& t : threads) t.join();
  ::unsetenv("KESTRO_DATA_DIR");
}

}  // namespace kestro::test
