#include "session/connection_watch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <thread>
#include <vector>

namespace kestro {
namespace {

using namespace std::chrono_literals;

// Runs the handler's posted watchdogs to completion on a private io_context.
struct Rig {
  asio::io_context io;
  std::shared_ptr<SessionEventChannel> events = std::make_shared<SessionEventChannel>(io.get_executor(), kUnbounded);
  std::shared_ptr<ConnectedNotifier> connected = std::make_shared<ConnectedNotifier>(io.get_executor());
  std::shared_ptr<SessionEventHandler> handler;

  explicit Rig(std::chrono::nanoseconds grace = 50ms)
      : handler(std::make_shared<SessionEventHandler>(io.get_executor(), "sid-1", SessionEventSender(events), connected,
                                                      grace)) {}

  int closed_events() {
    io.run();
    io.restart();
    int n = 0;
    while (events->try_receive([&](boost::system::error_code ec, SessionEvent ev) {
      if (!ec && std::holds_alternative<session_event::Closed>(ev.body)) {
        EXPECT_EQ(ev.sid, "sid-1");
        ++n;
      }
    })) {
    }
    return n;
  }
};

TEST(ConnectionWatch, StateNames) {
  EXPECT_EQ(connection_state_name(PeerConnectionState::Unspecified), "Unspecified");
  EXPECT_EQ(connection_state_name(PeerConnectionState::New), "new");
  EXPECT_EQ(connection_state_name(PeerConnectionState::Connecting), "connecting");
  EXPECT_EQ(connection_state_name(PeerConnectionState::Connected), "connected");
  EXPECT_EQ(connection_state_name(PeerConnectionState::Disconnected), "disconnected");
  EXPECT_EQ(connection_state_name(PeerConnectionState::Failed), "failed");
  EXPECT_EQ(connection_state_name(PeerConnectionState::Closed), "closed");
}

TEST(ConnectionWatch, Sequences) {
  using S = PeerConnectionState;
  struct Case {
    const char* name;
    std::vector<S> states;
    int closed;
  };
  for (const auto& c : std::vector<Case>{
           {"vanished viewer", {S::Connected, S::Disconnected}, 1},
           {"came back within the grace", {S::Connected, S::Disconnected, S::Connected}, 0},
           {"first watchdog finds the second disconnection",
            {S::Connected, S::Disconnected, S::Connected, S::Disconnected},
            2},
           {"failed at once, watchdog silent", {S::Disconnected, S::Failed}, 1},
           {"failed then closed", {S::Failed, S::Closed}, 2},
           {"only new and connecting", {S::New, S::Connecting, S::Connected}, 0},
       }) {
    Rig rig;
    for (auto s : c.states) rig.handler->on_connection_state_change(s);
    EXPECT_EQ(rig.closed_events(), c.closed) << c.name;
  }
}

TEST(ConnectionWatch, ConnectedBeforeTheWaitReturnsAtOnce) {
  Rig rig;
  rig.handler->on_connection_state_change(PeerConnectionState::Connected);
  bool notified = false;
  asio::co_spawn(rig.io, [&]() -> awaitable<void> { notified = co_await rig.connected->wait(); }, asio::detached);
  rig.io.run();
  EXPECT_TRUE(notified);
}

TEST(ConnectionWatch, CancelEndsTheWait) {
  Rig rig;
  bool notified = true;
  asio::co_spawn(rig.io, [&]() -> awaitable<void> { notified = co_await rig.connected->wait(); }, asio::detached);
  rig.connected->cancel();
  rig.io.run();
  EXPECT_FALSE(notified);
}

TEST(ConnectionWatch, ClosedQueueDropsSilently) {
  Rig rig;
  rig.events->close();
  rig.handler->on_connection_state_change(PeerConnectionState::Failed);
  rig.handler->on_connection_state_change(PeerConnectionState::Disconnected);
  EXPECT_EQ(rig.closed_events(), 0);
}

}  // namespace
}  // namespace kestro
