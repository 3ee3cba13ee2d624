// The host engine against the real kestro-server with accounts: a computer added to an
// account opens for that account's viewer without a password (at once when it trusts the
// account, after asking otherwise), and a device waiting on a support link is opened by
// the supporter after its user is asked.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "../../core/engine/tests/harness.hpp"
#include "account_fixture.hpp"

namespace kestro::server::testing {
namespace {

using EngineWithAccounts = AccountServer;
namespace event = kestro::event;

// Starts an engine against the real server (no scripted test server is used).
void start_engine_rig(test::EngineRig& rig, std::uint16_t port, std::optional<std::string> token, bool trust,
                      std::optional<std::string> support_code = std::nullopt) {
  auto config = rig.config();
  config.server = fmt::format("ws://127.0.0.1:{}/ws", port);
  config.account_token = std::move(token);
  config.account_trust = trust;
  config.support_code = std::move(support_code);
  rig.start(std::move(config));
}

// A viewer that asks for device_id with token and no password.
std::unique_ptr<WsClient> connect_by_account(std::uint16_t port, const std::string& device_id,
                                             const std::string& token) {
  auto viewer = std::make_unique<WsClient>(port);
  viewer->send({{"type", "connect"}, {"device_id", device_id}, {"password", ""}, {"token", token}, {"client", "web"}});
  viewer->expect("pending");
  return viewer;
}

TEST_F(EngineWithAccounts, ATrustingComputerStartsAtOnceForItsAccount) {
  start();
  const auto desktop = make_account("uma@example.org");
  const auto browser = login("uma@example.org", "correct horse", "Web browser");
  test::EngineRig rig;
  start_engine_rig(rig, port(), desktop, true);
  auto online = rig.log.wait_for<event::Online>();
  ASSERT_TRUE(online);
  auto account = rig.log.wait_for<event::Account>();
  ASSERT_TRUE(account);
  EXPECT_EQ(account->email, "uma@example.org");
  EXPECT_FALSE(account->error);

  auto viewer = connect_by_account(port(), online->device_id, browser);
  auto started = rig.log.wait_for<event::SessionStarted>();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->from, "uma@example.org (127.0.0.1)");
  EXPECT_EQ(viewer->expect("offer")["sdp"], "v=0 fake");
  // Without the token an empty password is refused by the host.
  auto anonymous = std::make_unique<WsClient>(port());
  anonymous->send({{"type", "connect"}, {"device_id", online->device_id}, {"password", ""}, {"client", "web"}});
  anonymous->expect("pending");
  EXPECT_EQ(anonymous->expect("reject")["reason"], "Invalid ID or password");
}

TEST_F(EngineWithAccounts, AComputerThatDoesNotTrustTheAccountAsks) {
  start();
  const auto desktop = make_account("vera@example.org");
  test::EngineRig rig;
  start_engine_rig(rig, port(), desktop, false);
  auto online = rig.log.wait_for<event::Online>();
  ASSERT_TRUE(online);
  ASSERT_TRUE(rig.log.wait_for<event::Account>());
  auto viewer = connect_by_account(port(), online->device_id, desktop);
  auto request = rig.log.wait_for<event::Request>();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->from, "vera@example.org (127.0.0.1)");
  rig.send(command::Accept{request->sid, Permissions{true, true, true}});
  ASSERT_TRUE(rig.log.wait_for<event::SessionStarted>());
  viewer->expect("offer");
}

TEST_F(EngineWithAccounts, TheSupporterOpensAWaitingDeviceAfterItsUserIsAsked) {
  start();
  const auto supporter = make_account("walt@example.org");
  post("/support/link", {{"name", "Walt"}, {"handle", "walt-help"}}, supporter);
  test::EngineRig rig;
  auto config = rig.config();
  config.server = fmt::format("ws://127.0.0.1:{}/ws", port());
  config.support_code = "walt-help";
  config.auto_accept = true;  // a supporter is asked about all the same
  rig.start(std::move(config));
  auto online = rig.log.wait_for<event::Online>();
  ASSERT_TRUE(online);
  auto support = rig.log.wait_for<event::Support>();
  ASSERT_TRUE(support);
  EXPECT_EQ(support->supporter, "Walt");
  ASSERT_TRUE(wait_until([&] { return get("/support", supporter).body["waiting"].size() == 1; }));

  auto viewer = connect_by_account(port(), online->device_id, supporter);
  auto request = rig.log.wait_for<event::Request>();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->from, "Walt (support)");
  rig.send(command::Accept{request->sid, Permissions{true, false, false}});
  ASSERT_TRUE(rig.log.wait_for<event::SessionStarted>());
  viewer->expect("offer");
}

}  // namespace
}  // namespace kestro::server::testing
