// The desktop's link client against a plain socket server standing for the host agent.

#include "agent/link_client.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "agent/tests/socket_server_support.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestro::testing::accept_within;
using kestro::testing::listen_at;
using kestro::testing::read_line;
constexpr auto kWait = 20s;

class LinkClient : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestro-link-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ::chmod(dir_.c_str(), 0777);
    messages_ = std::make_shared<LinkMessageQueue>(io_, kUnbounded);
    events_ = std::make_shared<LinkEventQueue>(io_, kUnbounded);
    config_ = default_host_config();
    config_.server = "ws://127.0.0.1:9/ws";
    asio::co_spawn(io_, collect(), asio::detached);
  }
  void TearDown() override {
    messages_->close();
    events_->close();
    // A link client between connections does not read its queue: stop the runtime.
    io_.stop();
    if (thread_.joinable()) thread_.join();
    fs::remove_all(dir_);
  }

  awaitable<void> collect() {
    for (;;) {
      auto [ec, event] = co_await events_->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::lock_guard lock(mutex_);
      received_.push_back(std::move(event));
      changed_.notify_all();
    }
  }

  void start(std::chrono::milliseconds retry = 1000ms) {
    LinkClientOptions options;
    options.socket_path = dir_ / "KestroHost-test";
    options.retry = retry;
    spawn_link_client(io_.get_executor(), config_, messages_, events_, options);
    thread_ = std::thread([this] { io_.run(); });
  }

  std::vector<EngineEvent> wait_events(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kWait, [&] { return received_.size() >= n; });
    return received_;
  }

  void queue(LinkMessage m) { (void)messages_->try_send(boost::system::error_code{}, std::move(m)); }

  static EngineEvent offline(std::string_view reason) { return event::Offline{std::string(reason)}; }

  fs::path dir_;
  asio::io_context io_;
  std::shared_ptr<LinkMessageQueue> messages_;
  std::shared_ptr<LinkEventQueue> events_;
  HostConfig config_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<EngineEvent> received_;
};

TEST_F(LinkClient, WaitsOnceThenSendsConfigFirstAndPassesEventsOn) {
  start();
  auto events = wait_events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], offline(kLinkWaiting));
  // Queued while nobody listens: delivered after the next connection's Config line.
  queue(link_message::Command{command::RegeneratePassword{}});
  std::this_thread::sleep_for(2500ms);  // a few failed attempts: still one report
  EXPECT_EQ(wait_events(1).size(), 1u);

  int listener = listen_at(dir_ / "KestroHost-test");
  ASSERT_GE(listener, 0);
  int peer = accept_within(listener, kWait);
  ASSERT_GE(peer, 0);
  std::string buffer;
  EXPECT_EQ(read_line(peer, buffer), *link_message_to_json(link_message::Config{config_}));
  EXPECT_EQ(read_line(peer, buffer), R"({"Command":{"cmd":"regenerate_password"}})");
  const std::string lines = engine_event_to_json(event::Password{"abc"}) + "\nnot json\n" +
                            engine_event_to_json(event::Online{"123456789", "abc"}) + "\r\n";
  ASSERT_EQ(::write(peer, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  events = wait_events(3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1], EngineEvent(event::Password{"abc"}));
  EXPECT_EQ(events[2], EngineEvent(event::Online{"123456789", "abc"}));

  // A new configuration becomes the one sent first on the next connection.
  HostConfig changed = config_;
  changed.fps = 10;
  queue(link_message::Config{changed});
  EXPECT_EQ(read_line(peer, buffer), *link_message_to_json(link_message::Config{changed}));
  ::close(peer);
  events = wait_events(4);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3], offline(kLinkReconnecting));
  peer = accept_within(listener, kWait);
  ASSERT_GE(peer, 0);
  buffer.clear();
  EXPECT_EQ(read_line(peer, buffer), *link_message_to_json(link_message::Config{changed}));
  ::close(peer);
  ::close(listener);
}

// The agent's side ends (here with a line that is not UTF-8) while the client is writing a
// long message and another one is queued: the loss is noticed once that write is done, and
// the queued message is not dropped: it went before the loss was seen, or it goes after the
// next connection's Config.
TEST_F(LinkClient, ALossFoundDuringAWriteIsNoticedAndLosesNoMessage) {
  start(100ms);
  ASSERT_EQ(wait_events(1).size(), 1u);
  int listener = listen_at(dir_ / "KestroHost-test");
  ASSERT_GE(listener, 0);
  int peer = accept_within(listener, kWait);
  ASSERT_GE(peer, 0);
  std::string buffer;
  ASSERT_EQ(read_line(peer, buffer), *link_message_to_json(link_message::Config{config_}));
  HostConfig large = config_;
  large.server = "ws://127.0.0.1:9/" + std::string(4 << 20, 'p');  // more than the socket holds
  queue(link_message::Config{large});
  ASSERT_EQ(::write(peer, "\xff\n", 2), 2);
  // Time for the client to read that line while its write waits (the checks below hold
  // either way).
  std::this_thread::sleep_for(300ms);
  queue(link_message::Command{command::RegeneratePassword{}});
  const std::string large_line = *link_message_to_json(link_message::Config{large});
  const std::string command_line = R"({"Command":{"cmd":"regenerate_password"}})";
  EXPECT_TRUE(read_line(peer, buffer) == large_line);
  auto events = wait_events(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], offline(kLinkReconnecting));
  const bool sent_before = read_line(peer, buffer, 2s) == command_line;  // the client has closed its end
  ::close(peer);
  peer = accept_within(listener, kWait);
  ASSERT_GE(peer, 0);
  buffer.clear();
  EXPECT_TRUE(read_line(peer, buffer) == large_line);
  if (!sent_before) EXPECT_EQ(read_line(peer, buffer), command_line);
  ::close(peer);
  ::close(listener);
}

TEST_F(LinkClient, EndsWhenItsQueueClosesWhileItWaits) {
  start(100ms);
  EXPECT_EQ(wait_events(1).size(), 1u);
  messages_->close();
  // The agent comes up afterwards: nobody connects to it any more.
  int listener = listen_at(dir_ / "KestroHost-test");
  ASSERT_GE(listener, 0);
  EXPECT_LT(accept_within(listener, 1500ms), 0);
  ::close(listener);
}

TEST_F(LinkClient, TellsNothingToAServerThatIsNotRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const fs::path path = dir_ / "KestroHost-test";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    int listener = listen_at(path);
    (void)!::write(report[1], "L", 1);
    std::size_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + 4s;
    while (std::chrono::steady_clock::now() < deadline) {
      int peer = accept_within(listener, 200ms);
      if (peer < 0) continue;
      pollfd p{peer, POLLIN, 0};
      char buffer[4096];
      while (::poll(&p, 1, 300) > 0) {
        ssize_t n = ::read(peer, buffer, sizeof buffer);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      ::close(peer);
    }
    (void)!::write(report[1], got == 0 ? "0" : "1", 1);
    ::_exit(0);
  }
  ::close(report[1]);
  char c = 0;
  ASSERT_EQ(::read(report[0], &c, 1), 1);
  start();
  auto events = wait_events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], offline(kLinkWaiting));
  ASSERT_EQ(::read(report[0], &c, 1), 1);
  EXPECT_EQ(c, '0') << "the link client sent something to a server that is not root";
  ::waitpid(child, nullptr, 0);
  ::close(report[0]);
  EXPECT_EQ(wait_events(1).size(), 1u);
}

}  // namespace
}  // namespace kestro
