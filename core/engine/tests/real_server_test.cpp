// The engine against the real signalling server (build/kestro-server): it registers,
// goes online, a viewer's request reaches it and is answered with an offer, and a host
// with its session outlives every time limit of both.

#include "harness.hpp"
#include "real_server_rig.hpp"

namespace kestro::test {
namespace {

TEST(RealServer, RegistersAndServesAViewer) {
  TempDir server_data;
  kestro::testing::ServerProcess server;
  EngineRig rig;
  auto online = start_host_on_real_server(server, server_data, rig);
  ASSERT_TRUE(online);
  EXPECT_EQ(online->device_id, read_file(rig.dir.path / "device_id"));

  Viewer viewer(server.port());
  viewer.send(
      json{{"type", "connect"}, {"device_id", online->device_id}, {"password", online->password}, {"client", "web"}});
  auto started = rig.log.wait_for<event::SessionStarted>();
  ASSERT_TRUE(started);
  auto offer = viewer.expect("offer");
  EXPECT_EQ(offer["sdp"], "v=0 fake");
  // The viewer's end reaches the engine as the end of the session.
  viewer.send(json{{"type", "end"}});
  EXPECT_EQ(rig.log.wait_for<event::SessionEnded>()->reason, "Viewer disconnected");
  rig.log.expect<event::Password>();

  // A wrong password is refused by the engine and the viewer hears the reason.
  Viewer wrong(server.port());
  wrong.send(json{{"type", "connect"}, {"device_id", online->device_id}, {"password", "nope"}, {"client", "web"}});
  auto reject = wrong.expect("reject");
  EXPECT_EQ(reject["reason"], "Invalid ID or password");
}

TEST(RealServer, WrongPasswordsFromOneViewerDoNotLockTheOwnerOut) {
  TempDir server_data;
  kestro::testing::ServerProcess server;
  EngineRig rig;
  auto online = start_host_on_real_server(server, server_data, rig);
  ASSERT_TRUE(online);

  // Someone who knows the ID guesses until the server stops passing the guesses on; the
  // host's lock-out (five in a row) is never reached.
  int refused_by_server = 0;
  for (int i = 0; i < 8; ++i) {
    Viewer guesser(server.port(), "127.0.0.7");
    guesser.send(json{{"type", "connect"}, {"device_id", online->device_id}, {"password", "guess"}});
    auto answer = guesser.read();
    if (answer["type"] == "pending") {
      EXPECT_EQ(guesser.expect("reject")["reason"], "Invalid ID or password");
    } else {
      EXPECT_EQ(answer["type"], "error");
      EXPECT_NE(answer["message"].get<std::string>().find("Too many attempts"), std::string::npos) << answer;
      ++refused_by_server;
    }
  }
  EXPECT_GT(refused_by_server, 0);
  // The owner, elsewhere, gets in with the password.
  Viewer owner(server.port(), "127.0.0.8");
  owner.send(json{{"type", "connect"}, {"device_id", online->device_id}, {"password", online->password}});
  EXPECT_EQ(owner.expect("offer")["sdp"], "v=0 fake");
  ASSERT_TRUE(rig.log.wait_for<event::SessionStarted>());
}

// The server's limits shortened through its options, the engine's through its timers:
// a host that only pings and a viewer that only pings live past all of them.
TEST(RealServer, HostAndSessionOutliveEveryTimeLimit) {
  TempDir server_data;
  kestro::testing::ServerProcess server;
  EngineRig rig;
  auto online = start_host_on_real_server(
      server, server_data, rig, {"--idle-timeout", "2", "--first-message-timeout", "1"}, [](EngineConfig& cfg) {
        cfg.clock = {};  // real time: the server's limits run on it too
        cfg.timers.tick = 100ms;
        cfg.timers.ping = 400ms;
        cfg.timers.silence_limit = 1500ms;
        cfg.timers.answer_limit = 1s;
      });
  ASSERT_TRUE(online);
  expect_session_outlives(server, rig, *online, /*lifetime=*/7s, /*viewer_ping=*/600ms);
}

}  // namespace
}  // namespace kestro::test
