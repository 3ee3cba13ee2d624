#pragma once
// Test peers for the engine: a scripted WebSocket server on loopback, an event log,
// a fake session factory and a clock the test moves by hand.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/engine.hpp"

namespace kestro::test {

using json = nlohmann::json;
using namespace std::chrono_literals;

inline constexpr auto kWait = 10s;  // generous: only a failing test ever waits this long

// Waits until pred holds, or fails the test after kWait.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = kWait) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// ---- A private temporary folder ----
struct TempDir {
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestro-engine-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

inline void write_file(const std::filesystem::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- The clock ----
struct FakeClock {
  MonotonicTime base = MonotonicClock::now();
  std::atomic<std::int64_t> offset_ns{0};
  std::atomic<std::uint64_t> reads{0};
  MonotonicTime now() {
    reads.fetch_add(1);
    return base + std::chrono::nanoseconds(offset_ns.load());
  }
  void advance(std::chrono::nanoseconds d) { offset_ns.fetch_add(d.count()); }
  // Waits until the engine has read the clock n more times (each tick reads it).
  bool wait_reads(std::uint64_t n) {
    auto target = reads.load() + n;
    return eventually([&] { return reads.load() >= target; });
  }
};

// ---- A TLS certificate for one DNS name, self-signed ----
struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
  static TestCertificate make(const std::string& dns_name);
};

// ---- The scripted signalling server ----

// One accepted connection. Frames are read continuously on the server's thread; the
// test takes them with timeouts and sends from its own thread.
class ServerConn {
 public:
  virtual ~ServerConn() = default;

  // The next text frame (raw text), or none after kWait or once the connection closed.
  std::optional<std::string> next_text(std::chrono::milliseconds limit = kWait) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, limit, [&] { return !texts_.empty() || closed_; });
    if (texts_.empty()) return std::nullopt;
    auto t = std::move(texts_.front());
    texts_.pop_front();
    return t;
  }
  std::optional<json> next_json(std::chrono::milliseconds limit = kWait) {
    auto t = next_text(limit);
    if (!t) return std::nullopt;
    return json::parse(*t);
  }
  // The next message of this type, skipping others.
  std::optional<json> next_of_type(const std::string& type) {
    for (;;) {
      auto j = next_json();
      if (!j) return std::nullopt;
      if ((*j)["type"] == type) return j;
    }
  }
  bool wait_closed(std::chrono::milliseconds limit = kWait) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return closed_; });
  }
  bool is_closed() {
    std::lock_guard lock(m_);
    return closed_;
  }
  int pings() {
    std::lock_guard lock(m_);
    return pings_;
  }
  bool wait_pings(int n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kWait, [&] { return pings_ >= n; });
  }
  std::size_t pending_texts() {
    std::lock_guard lock(m_);
    return texts_.size();
  }

  virtual void send_text(const std::string& text) = 0;
  void send(const json& j) { send_text(j.dump()); }
  virtual void send_binary(const std::string& data) = 0;
  virtual void close() = 0;  // a WebSocket close frame
  virtual void reset() = 0;  // a TCP reset, no close frame
  // Pings the engine and waits for its pong.
  virtual bool ping_and_wait_pong() = 0;

 protected:
  void on_text(std::string t) {
    std::lock_guard lock(m_);
    texts_.push_back(std::move(t));
    cv_.notify_all();
  }
  void on_ping() {
    std::lock_guard lock(m_);
    ++pings_;
    cv_.notify_all();
  }
  void on_closed() {
    std::lock_guard lock(m_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> texts_;
  int pings_ = 0;
  bool closed_ = false;
};

class TestServer {
 public:
  explicit TestServer(std::optional<TestCertificate> cert = std::nullopt);
  ~TestServer();
  unsigned short port() const;
  std::string url(const std::string& host = "127.0.0.1") const;
  std::shared_ptr<ServerConn> accept(std::chrono::milliseconds limit = kWait);
  int accepted();
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// ---- Engine events ----
class EventLog {
 public:
  void start(asio::io_context& ioc, std::shared_ptr<EngineEventChannel> ch);
  void push(EngineEvent ev) {
    std::lock_guard lock(m_);
    if (auto* log = std::get_if<event::Log>(&ev)) logs_.push_back(log->message);
    all_.push_back(std::move(ev));
    cv_.notify_all();
  }
  // The next event not yet taken, logs included.
  std::optional<EngineEvent> next(std::chrono::milliseconds limit = kWait) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, limit, [&] { return pos_ < all_.size(); });
    if (pos_ >= all_.size()) return std::nullopt;
    return all_[pos_++];
  }
  // The next event that is not a log line.
  std::optional<EngineEvent> next_event(std::chrono::milliseconds limit = kWait) {
    for (;;) {
      auto ev = next(limit);
      if (!ev || !std::holds_alternative<event::Log>(*ev)) return ev;
    }
  }
  template <class T>
  T expect() {
    auto ev = next_event();
    if (!ev) {
      ADD_FAILURE() << "no event arrived, expected " << typeid(T).name();
      return T{};
    }
    if (!std::holds_alternative<T>(*ev)) {
      ADD_FAILURE() << "got event " << engine_event_index_name(*ev) << ", expected " << typeid(T).name();
      return T{};
    }
    return std::get<T>(*ev);
  }
  // Skips events until one of type T comes.
  template <class T>
  std::optional<T> wait_for() {
    for (;;) {
      auto ev = next_event();
      if (!ev) return std::nullopt;
      if (auto* t = std::get_if<T>(&*ev)) return *t;
    }
  }
  bool wait_log(const std::string& text) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kWait, [&] { return std::find(logs_.begin(), logs_.end(), text) != logs_.end(); });
  }
  std::vector<std::string> logs() {
    std::lock_guard lock(m_);
    return logs_;
  }
  std::size_t untaken() {
    std::lock_guard lock(m_);
    std::size_t n = 0;
    for (auto i = pos_; i < all_.size(); ++i)
      if (!std::holds_alternative<event::Log>(all_[i])) ++n;
    return n;
  }
  static std::string engine_event_index_name(const EngineEvent& ev) {
    static const char* names[] = {"online",          "offline",       "password", "request", "request_withdrawn",
                                  "session_started", "session_ended", "stats",    "file",    "chat",
                                  "permissions",     "account",       "support",  "log",     "update_now"};
    std::string out = names[ev.index()];
    if (auto* o = std::get_if<event::Offline>(&ev)) out += " (" + o->reason + ")";
    if (auto* l = std::get_if<event::Log>(&ev)) out += " (" + l->message + ")";
    return out;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<EngineEvent> all_;
  std::vector<std::string> logs_;
  std::size_t pos_ = 0;
};

// ---- The fake session ----
class FakeSession final : public PeerSession {
 public:
  explicit FakeSession(PeerSessionParams p) : params(std::move(p)), rights_(params.perms) {}
  const std::string& sid() const override { return params.sid; }
  awaitable<void> close() override;
  awaitable<void> set_permissions(Permissions perms) override;
  bool queue_file(std::filesystem::path path) override {
    std::lock_guard lock(m);
    if (files_closed) return false;
    files.push_back(std::move(path));
    return true;
  }
  awaitable<Result<void>> send_chat(std::string text) override;
  awaitable<Result<void>> apply_answer(std::string sdp) override;
  awaitable<Result<void>> add_ice_candidate(nlohmann::json candidate) override;
  bool is_closed() {
    std::lock_guard lock(m);
    return closed;
  }

  PeerSessionParams params;
  mutable std::mutex m;
  Permissions rights_;
  bool closed = false;
  bool chat_fails = false;
  std::vector<Permissions> applied_perms;
  std::vector<std::filesystem::path> files;
  bool files_closed = false;  // the files channel has gone: queue_file drops the path
  std::vector<std::string> chats;
  std::vector<std::string> answers;
  std::vector<nlohmann::json> candidates;
};

class FakeSessionFactory final : public SessionFactory {
 public:
  awaitable<Result<std::shared_ptr<PeerSession>>> create_peer_session(PeerSessionParams params) override;
  std::shared_ptr<FakeSession> last() {
    std::lock_guard lock(m);
    return sessions.empty() ? nullptr : sessions.back();
  }
  std::size_t count() {
    std::lock_guard lock(m);
    return sessions.size();
  }
  std::mutex m;
  int calls = 0;
  bool fail_next = false;
  std::vector<std::shared_ptr<FakeSession>> sessions;
};

// ---- One engine against one scripted server ----
struct EngineRig {
  EngineRig();
  ~EngineRig();

  EngineConfig config() {
    EngineConfig c;
    c.server = server.url();
    c.version = "0.13.0";
    c.sessions = sessions;
    c.timers.tick = 10ms;
    c.timers.reconnect_pause = 20ms;
    c.clock = [this] { return clock.now(); };
    return c;
  }
  void start(EngineConfig c) {
    has_token = c.account_token.has_value();
    auto h = start_engine(std::move(c), events, ioc.get_executor());
    ASSERT_TRUE(h.has_value()) << h.error().to_string();
    handle = *h;
  }
  // Accepts the engine's connection, takes register and answers registered.
  std::shared_ptr<ServerConn> connect(const json& registered = json{{"type", "registered"},
                                                                    {"ice_servers", json::array()}}) {
    auto c = server.accept();
    if (!c) {
      ADD_FAILURE() << "the engine did not connect";
      return nullptr;
    }
    auto reg = c->next_json();
    EXPECT_TRUE(reg && (*reg)["type"] == "register");
    c->send(registered);
    auto online = log.wait_for<event::Online>();
    EXPECT_TRUE(online.has_value());
    if (online) password = online->password;
    if (!has_token) {
      EXPECT_TRUE(log.wait_for<event::Account>().has_value());  // the linked account, if any
    }
    // The server's pong to the engine's first ping is traffic too; a marker behind it
    // shows it has been counted, so later clock moves start from a settled state.
    EXPECT_TRUE(c->wait_pings(1));
    c->send(json{{"type", "update_now"}});
    EXPECT_TRUE(log.wait_for<event::UpdateNow>().has_value());
    return c;
  }
  void send(EngineCommand c) { handle.send(std::move(c)); }
  std::string current_password() { return password; }

  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  TempDir dir;
  TestServer server;
  FakeClock clock;
  std::shared_ptr<FakeSessionFactory> sessions = std::make_shared<FakeSessionFactory>();
  std::shared_ptr<EngineEventChannel> events;
  EventLog log;
  EngineHandle handle;
  std::string password;
  bool has_token = false;
  std::vector<std::thread> threads;
};

}  // namespace kestro::test
