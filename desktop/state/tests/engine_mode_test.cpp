// The choice between the engine in this process and the service's agent, against a
// plain socket server standing for the agent. The server runs as this test's user; the
// uid the desktop expects of it is the seam that tells an accepted server from a
// refused one.

#include "desktop/state/engine_mode.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "agent/link_client.hpp"
#include "agent/tests/socket_server_support.hpp"
#include "desktop/engine_events.hpp"
#include "desktop/state/app_state.hpp"
#include "state_test_support.hpp"

namespace kestro::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestro::testing::accept_within;
using kestro::testing::listen_at;
using kestro::testing::read_line;
// An upper bound for slow machines; waits end as soon as their condition is met.
constexpr auto kWait = 20s;

// What the peer sends until it closes or goes quiet for the timeout.
std::string read_until_quiet(int fd, std::chrono::milliseconds quiet) {
  std::string text;
  pollfd p{fd, POLLIN, 0};
  char chunk[4096];
  // Ends on a timeout, a poll error, a read error or the peer's close. An empty result therefore
  // means that nothing was sent, not which of these happened.
  while (::poll(&p, 1, static_cast<int>(quiet.count())) > 0) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

// Sends one JSON line per event in a single write. A failed assertion leaves only this helper, and
// the test goes on.
void write_events(int fd, const std::vector<EngineEvent>& events) {
  std::string lines;
  for (const auto& e : events) lines += engine_event_to_json(e) + "\n";
  ASSERT_EQ(::write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
}

// Runs a real route and link client on a two-thread pool. Events from the agent or the local
// engine arrive in events_, and pump applies them to state_ and then records them in received_.
// The tests change installed_ and local_fails_, ask the route to choose again, and check the
// route, the state and the socket.
class EngineMode : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KESTRO_DATA_DIR", (dir_ / "data").c_str(), 1);
    socket_path_ = dir_ / "KestroHost-test";
    // The pump starts before state_ exists. That works because it touches state_ only after an
    // event arrives, and no mode has been chosen yet that could send one.
    events_ = std::make_shared<EngineEventChannel>(pool_.get_executor(), kUnbounded);
    asio::co_spawn(pool_.get_executor(), pump(), asio::detached);
    config_ = default_host_config();
    config_.server = "ws://127.0.0.1:9/ws";
    state_ = std::make_shared<AppState>(route_, std::array<TrayItem, 5>{}, nullptr, nullptr,
                                        initial_ui_state(Settings{}, UiStateStart{}), Settings{});
  }
  // The order matters: the route goes first so that nothing feeds events_, closing the channel
  // then ends pump, and the pool is joined before the members its threads use are destroyed.
  void TearDown() override {
    // Letting the route go ends its link client.
    route_.switch_to(EngineRoute());
    events_->close();
    pool_.stop();
    pool_.join();
    if (listener_ >= 0) ::close(listener_);
  }

  // Stands for the desktop's event pump: each event changes the state the pages read.
  awaitable<void> pump() {
    for (;;) {
      auto [ec, event] = co_await events_->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      {
        auto ui = state_->ui.lock();
        (void)handle_engine_event(*ui, event);
      }
      // Recorded only after the state has changed, so once wait_events(n) sees n events, state_
      // reflects them. The ui lock is already released here, so the two locks are never held
      // together.
      std::lock_guard lock(mutex_);
      received_.push_back(std::move(event));
      changed_.notify_all();
    }
  }

  // n counts all events since the start of the test, not new ones. On a timeout it returns what
  // has arrived so far, so callers that index into the result check its size first.
  std::vector<EngineEvent> wait_events(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kWait, [&] { return received_.size() >= n; });
    return received_;
  }

  // The callbacks read the fixture's members each time they are called, so a test can change
  // installed_ or local_fails_ between two choices without installing the chooser again.
  EngineModeOptions options(uid_t server_uid) {
    EngineModeOptions o;
    o.service_installed = [this] {
      ++service_asked_;
      return installed_.load();
    };
    o.socket_path = [this] { return socket_path_; };
    o.server_uid = server_uid;
    // Short, so that several connection attempts fit into the waits of the tests.
    o.retry = 100ms;
    // Starts no engine: it counts the call, even one that then fails, and keeps the channel so
    // that the test can send events in the engine's place.
    o.start_local = [this](std::shared_ptr<EngineEventChannel> events) -> Result<EngineHandle> {
      ++local_started_;
      if (local_fails_) return fail("no identity");
      local_events_ = std::move(events);
      return EngineHandle{};
    };
    o.host_config = [this] { return config_; };
    // The only place in these tests that sets ui->service, so the flag shows whether the chooser
    // reported its switch.
    o.switched = [this](bool link) {
      auto ui = state_->ui.lock();
      ui->service = link;
    };
    o.events = events_;
    o.executor = pool_.get_executor();
    return o;
  }

  void listen() {
    listener_ = listen_at(socket_path_);
    ASSERT_GE(listener_, 0);
  }

  int accept_link() { return accept_within(listener_, kWait); }

  // The service is installed: the route links, whether or not its agent answers yet.
  void start_link_mode(uid_t server_uid) {
    // Assertions in a helper return from the helper only, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    install_mode_chooser(route_, options(server_uid));
    auto mode = route_.rechoose_mode();
    ASSERT_TRUE(mode) << mode.error().to_string();
    EXPECT_TRUE(*mode);
    // state_ was given its own copy of route_, and it must see the switch too.
    EXPECT_TRUE(state_->route.is_link());
    EXPECT_EQ(local_started_, 0);
  }

  testing::TempDir dir_;
  fs::path socket_path_;
  asio::thread_pool pool_{2};
  std::shared_ptr<EngineEventChannel> events_;
  EngineRoute route_;
  std::shared_ptr<AppState> state_;
  HostConfig config_;
  int listener_ = -1;
  std::atomic<bool> installed_{true};
  std::atomic<int> service_asked_{0};
  std::atomic<int> local_started_{0};
  bool local_fails_ = false;
  std::shared_ptr<EngineEventChannel> local_events_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<EngineEvent> received_;
};

// Walks through one link's life: connect, events in, a command out, loss of the agent, and a
// second connection. Each connection must begin with the Config line, before anything else.
TEST_F(EngineMode, LinksToAnAgentOfTheExpectedUserAndTheStateFollowsItsEvents) {
  listen();
  ASSERT_NO_FATAL_FAILURE(start_link_mode(::geteuid()));
  EXPECT_TRUE(state_->ui.copy().service);

  const int peer = accept_link();
  ASSERT_GE(peer, 0);
  std::string buffer;
  EXPECT_EQ(read_line(peer, buffer), *link_message_to_json(link_message::Config{config_}));
  write_events(peer, {event::Online{"123456789", "pw1"}, event::SessionStarted{"s1", "viewer"}});
  wait_events(2);
  auto ui = state_->ui.copy();
  EXPECT_TRUE(ui.online);
  EXPECT_EQ(ui.device_id, "123456789");
  EXPECT_TRUE(ui.in_session);
  EXPECT_EQ(ui.session_from, "viewer");

  // Commands go to the agent.
  state_->route.send(command::EndSession{});
  EXPECT_EQ(read_line(peer, buffer), R"({"Command":{"cmd":"end_session"}})");

  // The agent goes away: offline, then the client connects again and sends its
  // configuration first.
  ::close(peer);
  // The third event is the client's own Offline report, after the two sent by the peer.
  auto events = wait_events(3);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[2], EngineEvent(event::Offline{std::string(kLinkReconnecting)}));
  EXPECT_FALSE(state_->ui.copy().online);
  EXPECT_EQ(state_->ui.copy().status, "Offline: " + std::string(kLinkReconnecting));
  const int again = accept_link();
  ASSERT_GE(again, 0);
  // The second connection starts with an empty buffer, so nothing left from the first can pass for
  // its first line.
  buffer.clear();
  EXPECT_EQ(read_line(again, buffer), *link_message_to_json(link_message::Config{config_}));
  write_events(again, {event::Online{"123456789", "pw2"}});
  wait_events(4);
  EXPECT_TRUE(state_->ui.copy().online);
  EXPECT_EQ(state_->ui.copy().password, "pw2");
  ::close(again);
}

// Nothing listens on the socket at first. The client must report that once, keep trying, and hold
// on to commands given meanwhile.
TEST_F(EngineMode, WaitsInLinkModeUntilTheServiceAgentIsUp) {
  ASSERT_NO_FATAL_FAILURE(start_link_mode(::geteuid()));
  auto events = wait_events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], EngineEvent(event::Offline{std::string(kLinkWaiting)}));
  auto ui = state_->ui.copy();
  EXPECT_TRUE(ui.service);
  EXPECT_FALSE(ui.online);
  EXPECT_EQ(ui.status, "Offline: " + std::string(kLinkWaiting));

  // A command given meanwhile waits for the agent.
  state_->route.send(command::EndSession{});
  listen();
  const int peer = accept_link();
  ASSERT_GE(peer, 0);
  std::string buffer;
  // The configuration comes first even though the command was given before the connection existed.
  EXPECT_EQ(read_line(peer, buffer), *link_message_to_json(link_message::Config{config_}));
  EXPECT_EQ(read_line(peer, buffer), R"({"Command":{"cmd":"end_session"}})");
  write_events(peer, {event::Online{"123456789", "pw1"}});
  // One report however long the wait, then the agent's events.
  events = wait_events(2);
  // Exactly two: the failed attempts before listen() must not have added further Offline reports.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], EngineEvent(event::Online{"123456789", "pw1"}));
  EXPECT_TRUE(state_->ui.copy().online);
  EXPECT_EQ(local_started_, 0);
  ::close(peer);
}

// The server really runs as this user; expecting the next uid makes it look like someone else's.
// The connection itself succeeds, so accept_link returns a peer, but the client must close it
// without sending the configuration or the waiting command.
TEST_F(EngineMode, AServerOfAnotherUserIsToldNothingAndTheLinkWaitsOn) {
  listen();
  ASSERT_NO_FATAL_FAILURE(start_link_mode(::geteuid() + 1));
  state_->route.send(command::EndSession{});
  // Attempt after attempt is dropped before anything is written.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int peer = accept_link();
    ASSERT_GE(peer, 0);
    // Normally returns as soon as the client closes; the long limit leaves time for any text to
    // show up.
    EXPECT_EQ(read_until_quiet(peer, kWait), "");
    ::close(peer);
  }
  // Still one report after three dropped connections.
  auto events = wait_events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], EngineEvent(event::Offline{std::string(kLinkWaiting)}));
  EXPECT_TRUE(state_->ui.copy().service);
}

TEST_F(EngineMode, RunsItsOwnEngineWithoutTheService) {
  struct Case {
    const char* name;
    bool support_edition;
    bool installed;
  };
  const Case cases[] = {
      {"service not installed", false, false},
      {"support edition", true, true},
  };
  // The socket is open so that a wrong attempt to link would be noticed: the 300 ms wait in the
  // loop is three retry periods long.
  listen();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    installed_ = c.installed;
    service_asked_ = 0;
    local_started_ = 0;
    // A new route for each case, so the mode chosen by the first cannot influence the second.
    EngineRoute route;
    auto o = options(::geteuid());
    o.support_edition = c.support_edition;
    install_mode_chooser(route, o);
    auto mode = route.rechoose_mode();
    ASSERT_TRUE(mode) << mode.error().to_string();
    EXPECT_FALSE(*mode);
    EXPECT_FALSE(route.is_link());
    EXPECT_EQ(local_started_, 1);
    // The support edition decides without asking, even though the service counts as installed
    // here.
    if (c.support_edition) EXPECT_EQ(service_asked_, 0);
    // The agent's socket is not even looked at.
    EXPECT_LT(accept_within(listener_, 300ms), 0);
  }
}

// Goes from the own engine to the link and back. The state the pages read must survive both
// switches, while events of a replaced engine must not reach it.
TEST_F(EngineMode, SwitchesBothWaysAndKeepsTheState) {
  installed_ = false;
  install_mode_chooser(route_, options(::geteuid()));
  ASSERT_TRUE(route_.rechoose_mode());
  EXPECT_FALSE(state_->route.is_link());
  ASSERT_TRUE(local_events_);
  (void)local_events_->try_send(boost::system::error_code{}, EngineEvent(event::Online{"111222333", "pw"}));
  wait_events(1);
  EXPECT_EQ(state_->ui.copy().device_id, "111222333");

  // Asking again without a change keeps the engine.
  ASSERT_TRUE(route_.rechoose_mode());
  // Still 1: choosing the same mode again must not start a second engine.
  EXPECT_EQ(local_started_, 1);

  // The service is installed: link mode; the replaced engine is heard no more.
  installed_ = true;
  listen();
  // Keeps the first engine's channel at hand, since local_events_ is assigned anew when
  // start_local runs again.
  auto old_local = local_events_;
  auto mode = route_.rechoose_mode();
  ASSERT_TRUE(mode);
  EXPECT_TRUE(*mode);
  EXPECT_TRUE(state_->route.is_link());
  EXPECT_TRUE(state_->ui.copy().service);
  EXPECT_EQ(state_->ui.copy().device_id, "111222333");
  // The send must fail because the switch closed this channel; "stale" never gets to the pump.
  EXPECT_FALSE(old_local->try_send(boost::system::error_code{}, EngineEvent(event::Password{"stale"})));
  const int peer = accept_link();
  ASSERT_GE(peer, 0);
  std::string buffer;
  EXPECT_EQ(read_line(peer, buffer), *link_message_to_json(link_message::Config{config_}));
  write_events(peer, {event::Password{"linked"}});
  // Two in total: Online from the first engine and Password from the agent.
  wait_events(2);
  EXPECT_EQ(state_->ui.copy().password, "linked");

  // The service is removed: the own engine again; the link client ends and does not
  // come back.
  installed_ = false;
  mode = route_.rechoose_mode();
  ASSERT_TRUE(mode);
  EXPECT_FALSE(*mode);
  EXPECT_EQ(local_started_, 2);
  EXPECT_FALSE(state_->ui.copy().service);
  EXPECT_EQ(read_until_quiet(peer, kWait), "");  // closed by the client
  ::close(peer);
  // Eight retry periods without a connection show that the client has ended and is not just
  // waiting to try again.
  EXPECT_LT(accept_within(listener_, 800ms), 0);
  // The new engine has sent no event, so the password from the link is still there.
  EXPECT_EQ(state_->ui.copy().password, "linked");
}

// A failed start must come back as an error and change nothing: the route stays linked and the
// service flag stays set, so the program is not left without an engine.
TEST_F(EngineMode, AnEngineThatCannotStartLeavesTheRouteAsItWas) {
  listen();
  install_mode_chooser(route_, options(::geteuid()));
  ASSERT_TRUE(route_.rechoose_mode());
  ASSERT_TRUE(route_.is_link());
  installed_ = false;
  local_fails_ = true;
  auto mode = route_.rechoose_mode();
  ASSERT_FALSE(mode);
  EXPECT_EQ(mode.error().to_string(), "the engine did not start: no identity");
  EXPECT_TRUE(route_.is_link());
  EXPECT_TRUE(state_->ui.copy().service);
}

}  // namespace
}  // namespace kestro::desktop
