// The signalling protocol against a real server on loopback.

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sqlite3.h>

#include <chrono>

#include "harness.hpp"
#include "ice_servers.hpp"

namespace kestro::server::testing {
namespace {

class Signalling : public ::testing::Test {
 protected:
  Settings base_settings() {
    Settings settings;
    settings.data_dir = data_.path();
    return settings;
  }
  void start(Settings settings) { server_ = std::make_unique<RunningServer>(std::move(settings)); }
  void start() { start(base_settings()); }
  std::uint16_t port() const { return server_->port(); }

  // A viewer that connected and saw "pending", and the "connect" its host received.
  std::pair<std::unique_ptr<WsClient>, json> connect_viewer(WsClient& host, const std::string& id,
                                                            const std::string& password = "pw",
                                                            const std::string& source = "127.0.0.1") {
    auto viewer = std::make_unique<WsClient>(port(), source);
    viewer->send({{"type", "connect"}, {"device_id", id}, {"password", password}, {"client", "web"}});
    viewer->expect("pending");
    auto connect = host.expect("connect");
    return {std::move(viewer), connect};
  }

  TempDir data_;
  std::unique_ptr<RunningServer> server_;
};

TEST_F(Signalling, RegisterAnswersRegisteredWithIceServersAndNoAccount) {
  start();
  json registered;
  auto host = register_host(port(), "123456789", key_of('a'), &registered);
  EXPECT_TRUE(registered["ice_servers"].is_array());
  EXPECT_TRUE(registered["account"].is_null());
  host->send({{"type", "account"}, {"token", "secret-token"}});
  auto account = host->expect("account");
  EXPECT_TRUE(account["email"].is_null());
  host->send({{"type", "support"}, {"code", "ab-12"}, {"note", ""}});
  EXPECT_TRUE(host->expect("support")["supporter"].is_null());
}

TEST_F(Signalling, RelaysBothWaysWithTheSidMapping) {
  start();
  auto host = register_host(port(), "123456789", key_of('a'));
  auto [viewer_a, connect_a] = connect_viewer(*host, "123456789", "pass-a");
  auto [viewer_b, connect_b] = connect_viewer(*host, "123456789", "pass-b");
  const std::string sid_a = connect_a["sid"];
  const std::string sid_b = connect_b["sid"];
  EXPECT_NE(sid_a, sid_b);
  EXPECT_EQ(connect_a["password"], "pass-a");
  EXPECT_EQ(connect_a["from"], "127.0.0.1");
  EXPECT_TRUE(connect_a["ice_servers"].is_array());
  EXPECT_TRUE(connect_a["account"].is_null());
  EXPECT_TRUE(connect_a["support"].is_null());

  // A candidate sent before the offer reaches the viewer after it.
  const json early = {{"candidate", "candidate:1 1 udp 1 127.0.0.1 5000 typ host"}, {"sdpMid", "0"}};
  host->send({{"type", "ice"}, {"sid", sid_b}, {"candidate", early}});
  host->send({{"type", "offer"}, {"sid", sid_b}, {"sdp", "offer-b"}});
  host->send({{"type", "offer"}, {"sid", sid_a}, {"sdp", "offer-a"}});
  auto offer_b = viewer_b->expect("offer");
  EXPECT_EQ(offer_b["sdp"], "offer-b");
  EXPECT_TRUE(offer_b["ice_servers"].is_array());
  EXPECT_FALSE(offer_b.contains("sid"));
  EXPECT_EQ(viewer_b->expect("ice")["candidate"], early);
  EXPECT_EQ(viewer_a->expect("offer")["sdp"], "offer-a");

  viewer_a->send({{"type", "answer"}, {"sdp", "answer-a"}});
  auto answer = host->expect("answer");
  EXPECT_EQ(answer["sid"], sid_a);
  EXPECT_EQ(answer["sdp"], "answer-a");
  viewer_b->send({{"type", "ping"}});
  viewer_b->send({{"type", "ice"}, {"candidate", {{"candidate", "c-b"}}}});
  auto ice = host->expect("ice");
  EXPECT_EQ(ice["sid"], sid_b);
  EXPECT_EQ(ice["candidate"]["candidate"], "c-b");

  // A host message for an unknown sid goes nowhere; the host's end reaches its own viewer only.
  host->send({{"type", "offer"}, {"sid", "not-a-sid"}, {"sdp", "x"}});
  host->send({{"type", "end"}, {"sid", sid_a}, {"reason", "Ended by remote user"}});
  EXPECT_EQ(viewer_a->expect("end")["reason"], "Ended by remote user");
  EXPECT_TRUE(viewer_a->closed_by_server());

  host->send({{"type", "reject"}, {"sid", sid_b}, {"reason", "Invalid ID or password"}});
  EXPECT_EQ(viewer_b->expect("reject")["reason"], "Invalid ID or password");
  EXPECT_TRUE(viewer_b->closed_by_server());
}

TEST_F(Signalling, ViewerEndAndViewerCloseTellTheHost) {
  start();
  auto host = register_host(port(), "123456789", key_of('a'));
  auto [viewer, connect] = connect_viewer(*host, "123456789");
  viewer->send({{"type", "end"}});
  EXPECT_EQ(host->expect("end")["sid"], connect["sid"]);
  EXPECT_TRUE(viewer->closed_by_server());

  auto [dropped, connect2] = connect_viewer(*host, "123456789");
  dropped->drop();
  EXPECT_EQ(host->expect("end")["sid"], connect2["sid"]);
}

TEST_F(Signalling, UnknownOrOfflineIdIsAnsweredInWords) {
  start();
  for (const std::string id : {"987654321", "12345", "abcdefghi", ""}) {
    WsClient viewer(port());
    viewer.send({{"type", "connect"}, {"device_id", id}, {"password", "pw"}});
    auto error = viewer.expect("error");
    EXPECT_NE(error["message"].get<std::string>().find("offline or unknown"), std::string::npos) << id;
    EXPECT_TRUE(viewer.closed_by_server());
  }
}

TEST_F(Signalling, HostGoneEndsItsViewers) {
  start();
  auto host = register_host(port(), "123456789", key_of('a'));
  auto [viewer, connect] = connect_viewer(*host, "123456789");
  host->drop();
  auto end = viewer->expect("end");
  EXPECT_NE(end["reason"].get<std::string>().find("Device went offline"), std::string::npos);
  EXPECT_TRUE(viewer->closed_by_server());
}

TEST_F(Signalling, WrongKeyIsRefusedAndTheRegisteredHostStays) {
  start();
  auto host = register_host(port(), "123456789", key_of('a'));
  WsClient impostor(port());
  impostor.send(
      {{"type", "register"}, {"device_id", "123456789"}, {"device_key", key_of('b')}, {"name", "x"}, {"version", "1"}});
  impostor.expect("error");
  EXPECT_TRUE(impostor.closed_by_server());
  auto [viewer, connect] = connect_viewer(*host, "123456789");
  EXPECT_FALSE(connect["sid"].get<std::string>().empty());
}

TEST_F(Signalling, RightKeyReplacesTheOldSocket) {
  start();
  auto old_host = register_host(port(), "123456789", key_of('a'));
  auto [viewer, connect] = connect_viewer(*old_host, "123456789");
  auto new_host = register_host(port(), "123456789", key_of('a'));
  EXPECT_TRUE(old_host->closed_by_server());
  EXPECT_NE(viewer->expect("end")["reason"].get<std::string>().find("Device went offline"), std::string::npos);
  auto [viewer2, connect2] = connect_viewer(*new_host, "123456789");
  EXPECT_FALSE(connect2["sid"].get<std::string>().empty());
}

TEST_F(Signalling, MalformedRegisterIsRefused) {
  start();
  const json cases[] = {
      {{"type", "register"}, {"device_id", "12345678"}, {"device_key", key_of('a')}},
      {{"type", "register"}, {"device_id", "123456789"}, {"device_key", std::string(63, 'a')}},
      {{"type", "register"}, {"device_id", 123456789}, {"device_key", key_of('a')}},
      {{"type", "answer"}, {"sdp", "x"}},
  };
  for (const auto& message : cases) {
    WsClient client(port());
    client.send(message);
    client.expect("error");
    EXPECT_TRUE(client.closed_by_server()) << message.dump();
  }
}

TEST_F(Signalling, PresenceListsOnlineIdsAndCapsTheQuery) {
  start();
  auto host = register_host(port(), "123456789", key_of('a'));
  WsClient presence(port());
  presence.send({{"type", "presence"}, {"ids", {"123456789", "111111111", 42}}});
  EXPECT_EQ(presence.expect("presence")["online"], json::array({"123456789"}));

  json ids = json::array();
  for (int i = 0; i < 100; ++i) ids.push_back(fmt::format("{:09}", i));
  ids.push_back("123456789");
  presence.send({{"type", "presence"}, {"ids", ids}});
  EXPECT_NE(presence.expect("error")["message"].get<std::string>().find("100"), std::string::npos);
  EXPECT_TRUE(presence.closed_by_server());

  ids.erase(ids.begin());  // exactly 100
  WsClient second(port());
  second.send({{"type", "presence"}, {"ids", ids}});
  EXPECT_EQ(second.expect("presence")["online"], json::array({"123456789"}));
}

TEST_F(Signalling, ConnectsPerAddressAreLimited) {
  auto settings = base_settings();
  settings.connects_per_minute = 3;
  start(settings);
  auto host = register_host(port(), "123456789", key_of('a'));
  std::vector<std::unique_ptr<WsClient>> viewers;
  for (int i = 0; i < 3; ++i) viewers.push_back(connect_viewer(*host, "123456789").first);
  WsClient fourth(port());
  fourth.send({{"type", "connect"}, {"device_id", "123456789"}, {"password", "pw"}});
  EXPECT_NE(fourth.expect("error")["message"].get<std::string>().find("Too many attempts"), std::string::npos);
  EXPECT_TRUE(fourth.closed_by_server());
  // Another address has its own budget.
  connect_viewer(*host, "123456789", "pw", "127.0.0.2");
}

TEST_F(Signalling, SocketsPerAddressAreLimited) {
  auto settings = base_settings();
  settings.sockets_per_address = 2;
  start(settings);
  WsClient first(port());
  WsClient second(port());
  WsClient third(port());
  EXPECT_NE(third.expect("error")["message"].get<std::string>().find("Too many attempts"), std::string::npos);
  EXPECT_TRUE(third.closed_by_server());
  WsClient elsewhere(port(), "127.0.0.3");
  elsewhere.send({{"type", "presence"}, {"ids", json::array()}});
  elsewhere.expect("presence");
}

TEST_F(Signalling, OversizedMessageIsRefused) {
  auto settings = base_settings();
  settings.max_message_bytes = 4096;
  start(settings);
  auto host = register_host(port(), "123456789", key_of('a'));
  host->send({{"type", "offer"}, {"sid", "x"}, {"sdp", std::string(5000, 'v')}});
  EXPECT_TRUE(host->closed_by_server());
  EXPECT_EQ(host->close_reason().code, websocket::close_code::too_big);
  // The server goes on serving.
  register_host(port(), "123456789", key_of('a'));
}

TEST_F(Signalling, SocketsThatSayNothingAreClosed) {
  auto settings = base_settings();
  settings.first_message_timeout = std::chrono::seconds(1);
  start(settings);
  WsClient silent(port());
  silent.send({{"type", "ping"}});
  EXPECT_TRUE(silent.closed_by_server());
}

TEST_F(Signalling, IdleSocketsAreClosed) {
  auto settings = base_settings();
  settings.idle_timeout = std::chrono::seconds(1);
  start(settings);
  auto host = register_host(port(), "123456789", key_of('a'));
  EXPECT_TRUE(host->closed_by_server());
  WsClient presence(port());
  presence.send({{"type", "presence"}, {"ids", {"123456789"}}});
  EXPECT_EQ(presence.expect("presence")["online"], json::array());
}

TEST_F(Signalling, RestartKeepsTheKeyBinding) {
  start();
  register_host(port(), "123456789", key_of('a'))->close();
  server_->stop();
  start();
  WsClient impostor(port());
  impostor.send(
      {{"type", "register"}, {"device_id", "123456789"}, {"device_key", key_of('b')}, {"name", ""}, {"version", ""}});
  impostor.expect("error");
  register_host(port(), "123456789", key_of('a'));

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((data_.path() / "kestro-server.db").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal");
  sqlite3_finalize(stmt);
  // The key itself is never stored.
  ASSERT_EQ(
      sqlite3_prepare_v2(db, "SELECT key_fingerprint FROM devices WHERE device_id = '123456789'", -1, &stmt, nullptr),
      SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_NE(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))), key_of('a'));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

std::string expected_turn_password(const std::string& secret, const std::string& username) {
  unsigned char mac[20];
  unsigned int length = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(username.data()), username.size(), mac, &length);
  unsigned char text[64];
  int n = EVP_EncodeBlock(text, mac, static_cast<int>(length));
  return std::string(reinterpret_cast<char*>(text), n);
}

TEST(TurnCredentials, FollowTheSharedSecretScheme) {
  // A value computed outside this code base for the secret and user below.
  auto fixed = turn_credential("north-wind", "123456789",
                               std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  EXPECT_EQ(fixed.username, "1700000000:123456789");
  EXPECT_EQ(fixed.credential, "8COZvGupOuMQBADpDrm2YLxQlp4=");
}

TEST_F(Signalling, IceServersCarryStunAndTimeLimitedTurn) {
  auto settings = base_settings();
  settings.stun_urls = {"stun:stun.example.org:3478"};
  settings.turn_urls = {"turn:turn.example.org:3478?transport=udp", "turns:turn.example.org:5349"};
  settings.turn_secret = "north-wind";
  settings.turn_ttl = std::chrono::seconds(3600);
  start(settings);
  json registered;
  auto host = register_host(port(), "123456789", key_of('a'), &registered);
  auto servers = registered["ice_servers"];
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0]["urls"], json::array({"stun:stun.example.org:3478"}));
  EXPECT_EQ(servers[1]["urls"].size(), 2u);
  const std::string username = servers[1]["username"];
  const auto colon = username.find(':');
  ASSERT_NE(colon, std::string::npos);
  EXPECT_EQ(username.substr(colon + 1), "123456789");
  const auto expiry = std::stoll(username.substr(0, colon));
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GT(expiry, now + 3000);
  EXPECT_LE(expiry, now + 3601);
  EXPECT_EQ(servers[1]["credential"], expected_turn_password("north-wind", username));

  auto [viewer, connect] = connect_viewer(*host, "123456789");
  host->send({{"type", "offer"}, {"sid", connect["sid"]}, {"sdp", "o"}});
  auto offer = viewer->expect("offer");
  const std::string viewer_user = offer["ice_servers"][1]["username"];
  EXPECT_EQ(offer["ice_servers"][1]["credential"], expected_turn_password("north-wind", viewer_user));
}

}  // namespace
}  // namespace kestro::server::testing
