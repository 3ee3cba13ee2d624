// A host and a session on the real server with every default time limit of the server
// and the engine: both live past the longest of them (the server's 90 s idle limit).

#include "harness.hpp"
#include "real_server_rig.hpp"

namespace kestro::test {
namespace {

TEST(RealServerDefaults, HostAndSessionOutliveEveryTimeLimit) {
  TempDir server_data;
  kestro::testing::ServerProcess server;
  EngineRig rig;
  auto online = start_host_on_real_server(server, server_data, rig, {}, [](EngineConfig& cfg) {
    cfg.clock = {};
    cfg.timers = EngineTimers{};
  });
  ASSERT_TRUE(online);
  // The viewer page pings every 30 s.
  expect_session_outlives(server, rig, *online, /*lifetime=*/100s, /*viewer_ping=*/30s);
}

}  // namespace
}  // namespace kestro::test
