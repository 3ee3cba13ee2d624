// A host and a session on the real server with every default time limit of the server
// and the engine: both live past the longest of them (the server's 90 s idle limit).

#include "harness.hpp"
#include "real_server_rig.hpp"

namespace kestro::test {
namespace {

TEST(RealServerDefaults, HostAndSessionOutliveEveryTimeLimit) {
  TempDir server_data;
  kestro::testing::ServerProcess server;
  ASSERT_TRUE(server.start({"--data", server_data.path.string()})) << "kestro-server did not start";
  EngineRig rig;
  auto cfg = rig.config();
  cfg.server = fmt::format("ws://127.0.0.1:{}/ws", server.port());
  cfg.auto_accept = true;
  cfg.clock = {};
  cfg.timers = EngineTimers{};
  rig.start(std::move(cfg));
  // The viewer page pings every 30 s.
  expect_session_outlives(server, rig, /*lifetime=*/100s, /*viewer_ping=*/30s);
}

}  // namespace
}  // namespace kestro::test
