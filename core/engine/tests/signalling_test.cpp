// The signalling connection against a scripted server on loopback: register, the
// server's messages, every way a connection ends, the reconnect and the lock-out.

#include <boost/asio/ip/tcp.hpp>

#include "harness.hpp"

namespace kestro::test {
namespace {

// Runs a complete engine against a server played by hand over a real loopback socket, and judges
// it by the frames it sends and the events it logs. A test builds an EngineRig, adjusts its config
// and starts it; the usual path is then accept, read the register frame, send registered and
// expect Online. `rig.connect()` bundles those steps and leaves the announced password in
// `rig.password`. Silence and lock-out are timed by `rig.clock`, which moves only on `advance()`,
// while the ping interval and handshake limit are shortened in the config. Tests of failed
// connects need no server script and look only at the Offline reason.
TEST(Signalling, RegisterIsTheFirstFrameWithSortedKeysAndPingsFollow) {
  EngineRig rig;
  auto cfg = rig.config();
  // At 50 ms the three pings awaited below take about 100 ms, as the first comes at once; the
  // default interval of 20 s would make it 40 s.
  cfg.timers.ping = 50ms;
  rig.start(std::move(cfg));
  auto c = rig.server.accept();
  ASSERT_TRUE(c);
  auto text = c->next_text();
  ASSERT_TRUE(text);
  const std::string id = read_file(rig.dir.path / "device_id");
  const std::string key = read_file(rig.dir.path / "device_key");
  // The zeroed buffer and the length of one less keep the name terminated even if gethostname cuts
  // it short.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  // Compared as raw text, because a comparison of parsed JSON would not notice a change in key
  // order or spacing.
  EXPECT_EQ(*text,
            fmt::format(R"({{"device_id":"{}","device_key":"{}","name":"{}","type":"register","version":"0.13.0"}})",
                        id, key, json(std::string(host)).get<std::string>()));
  // The first ping comes at once, then they repeat.
  EXPECT_TRUE(c->wait_pings(3));
  // Nothing is online before registered.
  EXPECT_EQ(rig.log.untaken(), 0u);
}

TEST(Signalling, RegisteredAccountSupportAndUpdateNow) {
  EngineRig rig;
  rig.start(rig.config());
  auto c = rig.server.accept();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->next_json());
  // One registered frame gives two events when it carries an account: Online first, then Account.
  c->send(json{{"type", "registered"}, {"ice_servers", json::array({{{"urls", "stun:x"}}})}, {"account", "me@x"}});
  auto online = rig.log.expect<event::Online>();
  EXPECT_EQ(online.device_id, read_file(rig.dir.path / "device_id"));
  EXPECT_EQ(online.password.size(), 8u);
  auto account = rig.log.expect<event::Account>();
  EXPECT_EQ(account.email, "me@x");
  EXPECT_EQ(account.error, std::nullopt);

  // An explicit null error reads the same as a missing one: both give nullopt. The next message
  // shows the same for a missing email.
  c->send(json{{"type", "account"}, {"email", "other@x"}, {"error", nullptr}});
  EXPECT_EQ(rig.log.expect<event::Account>(), (event::Account{"other@x", std::nullopt}));
  c->send(json{{"type", "account"}, {"error", "token expired"}});
  EXPECT_EQ(rig.log.expect<event::Account>(), (event::Account{std::nullopt, "token expired"}));
  c->send(json{{"type", "support"}, {"supporter", "Alice"}});
  EXPECT_EQ(rig.log.expect<event::Support>(), (event::Support{"Alice", std::nullopt}));
  c->send(json{{"type", "update_now"}});
  rig.log.expect<event::UpdateNow>();
}

// The server is told the token and the support code again on every connection, so the engine has
// to keep both across a disconnect. Two rounds tell a repeated send from one that happens only
// once after the start.
TEST(Signalling, StoredTokenAndSupportCodeAreSentAfterEveryRegistered) {
  EngineRig rig;
  auto cfg = rig.config();
  cfg.account_token = "tok-1";
  cfg.support_code = "123-456";
  rig.start(std::move(cfg));
  for (int round = 0; round < 2; ++round) {
    auto c = rig.server.accept();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->next_json());
    c->send(json{{"type", "registered"}});
    rig.log.expect<event::Online>();
    EXPECT_EQ(c->next_text(), R"({"token":"tok-1","type":"account"})");
    // The code follows the account frame, and the note goes out as an empty string although the
    // config sets none.
    EXPECT_EQ(c->next_text(), R"({"code":"123-456","note":"","type":"support"})");
    c->close();
    rig.log.expect<event::Offline>();
  }
  // A support answer without a supporter drops the code: the next registered sends none.
  auto c = rig.server.accept();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->next_json());
  c->send(json{{"type", "registered"}});
  rig.log.expect<event::Online>();
  // The account frame still arrives first on this connection; asking by type passes over it.
  ASSERT_TRUE(c->next_of_type("support"));
  c->send(json{{"type", "support"}, {"error", "unknown code"}});
  EXPECT_EQ(rig.log.expect<event::Support>(), (event::Support{std::nullopt, "unknown code"}));
  c->close();
  rig.log.expect<event::Offline>();
  c = rig.server.accept();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->next_json());
  c->send(json{{"type", "registered"}});
  rig.log.expect<event::Online>();
  EXPECT_EQ(c->next_text(), R"({"token":"tok-1","type":"account"})");
  c->send(json{{"type", "update_now"}});  // a marker: nothing else was sent before it is handled
  rig.log.expect<event::UpdateNow>();
  EXPECT_EQ(c->pending_texts(), 0u);
}

// One way for the server side to finish a connection. `end` acts on the server's socket and
// `reason` is the complete Offline text the engine must report for it.
struct EndCase {
  const char* name;
  std::function<void(ServerConn&)> end;
  std::string reason;
};

TEST(Signalling, EveryEndGoesOfflineAndReconnectsWithTheSameIdentity) {
  // The message of an error frame is shown as dumped JSON, not as plain text. A string therefore
  // keeps its quotes and escapes, an object appears in compact form, and a missing message becomes
  // null.
  const std::vector<EndCase> cases = {
      {"close frame", [](ServerConn& c) { c.close(); }, "signaling connection closed"},
      {"tcp reset", [](ServerConn& c) { c.reset(); }, "Connection reset by peer (os error 104)"},
      {"error text", [](ServerConn& c) { c.send(json{{"type", "error"}, {"message", "bad \"key\""}}); },
       R"(server: "bad \"key\"")"},
      {"error without message", [](ServerConn& c) { c.send(json{{"type", "error"}}); }, "server: null"},
      {"error object", [](ServerConn& c) { c.send(json{{"type", "error"}, {"message", {{"code", 7}}}}); },
       R"(server: {"code":7})"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EngineRig rig;
    rig.start(rig.config());
    auto c = rig.connect();
    ASSERT_TRUE(c);
    const std::string password = rig.password;
    const std::string id = read_file(rig.dir.path / "device_id");
    // In the error cases the server only sends a frame and leaves the socket open, so going
    // offline is the engine's own decision there.
    k.end(*c);
    EXPECT_EQ(rig.log.expect<event::Offline>().reason, k.reason);
    // The reconnect keeps the ID and the one-time password.
    auto again = rig.server.accept();
    // Accepted by hand instead of through `rig.connect()`, so that the second register frame can
    // be inspected before it is answered.
    ASSERT_TRUE(again);
    auto reg = again->next_json();
    ASSERT_TRUE(reg);
    EXPECT_EQ((*reg)["device_id"], id);
    again->send(json{{"type", "registered"}});
    EXPECT_EQ(rig.log.expect<event::Online>(), (event::Online{id, password}));
  }
}

// The limit is exclusive: 60 s of silence is still allowed and 60.001 s is not.
TEST(Signalling, SilenceEndsTheConnectionOnlyWhenStrictlyOverTheLimit) {
  EngineRig rig;
  rig.start(rig.config());
  auto c = rig.connect();
  ASSERT_TRUE(c);
  rig.clock.advance(60s);
  // Waiting for clock reads proves that the engine has looked at the new time. Without it the two
  // checks below could pass simply because no tick had run yet.
  ASSERT_TRUE(rig.clock.wait_reads(5));  // several ticks at exactly 60 s
  EXPECT_FALSE(c->is_closed());
  EXPECT_EQ(rig.log.untaken(), 0u);
  rig.clock.advance(1ms);
  EXPECT_EQ(rig.log.expect<event::Offline>().reason, "signaling connection timed out");
  EXPECT_TRUE(c->wait_closed());
  auto again = rig.server.accept();
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->next_json());
}

TEST(Signalling, PingsAndPongsCountAsTraffic) {
  EngineRig rig;
  auto cfg = rig.config();
  // A later ping from the engine would bring back a pong and count as traffic too. With an
  // interval of one hour, only the server's own ping can refresh the connection after the clock
  // moves.
  cfg.timers.ping = 1h;  // only the first, immediate ping
  rig.start(std::move(cfg));
  auto c = rig.connect();
  ASSERT_TRUE(c);
  rig.clock.advance(50s);
  // The server pings the engine: its pong answer shows the ping was seen.
  ASSERT_TRUE(c->ping_and_wait_pong());
  // If pings did not count, 70 s would be over the 60 s limit and the next tick would end the
  // connection.
  rig.clock.advance(20s);  // 70 s since registered, 20 s since the ping
  ASSERT_TRUE(rig.clock.wait_reads(5));
  EXPECT_FALSE(c->is_closed());
  EXPECT_EQ(rig.log.untaken(), 0u);
  // Now 20 + 41 = 61 s have passed since the ping, so the refreshed limit runs out as well.
  rig.clock.advance(41s);
  EXPECT_EQ(rig.log.expect<event::Offline>().reason, "signaling connection timed out");
}

// Frames are handled in order, so the final update_now works as a marker: if its event is the next
// one logged, the frames before it produced none. They must not end the connection or write a log
// line either.
TEST(Signalling, UnreadableAndUnknownFramesChangeNothing) {
  EngineRig rig;
  rig.start(rig.config());
  auto c = rig.connect();
  ASSERT_TRUE(c);
  c->send_text("this is not json");
  c->send_binary("\x01\x02");
  c->send(json{{"type", "no_such_type"}, {"sid", "s"}});
  c->send(json{{"sid", "s"}});
  // Valid JSON, but not an object, so the word inside must not be taken for a registered message.
  c->send(json::array({"registered"}));
  c->send(json{{"type", 5}});
  c->send(json{{"type", "update_now"}});
  // Nothing else came before the marker.
  rig.log.expect<event::UpdateNow>();
  EXPECT_TRUE(rig.log.logs().empty());
  EXPECT_FALSE(c->is_closed());
}

TEST(Signalling, RegisteredWithoutIceServersHandsNullToTheSession) {
  EngineRig rig;
  auto cfg = rig.config();
  // Lets the session start without a Request event that someone would have to answer.
  cfg.auto_accept = true;
  rig.start(std::move(cfg));
  // This reply replaces the default one and leaves out ice_servers. The session must then see JSON
  // null, not an empty list.
  auto c = rig.connect(json{{"type", "registered"}});
  ASSERT_TRUE(c);
  c->send(json{{"type", "connect"}, {"sid", "s1"}, {"from", "v"}, {"password", rig.password}});
  rig.log.expect<event::SessionStarted>();
  ASSERT_TRUE(rig.sessions->last());
  EXPECT_TRUE(rig.sessions->last()->params.ice_servers.is_null());
}

// A configured password is used only if it has the exact form of a generated one: eight
// characters, all from the password alphabet. Wrong length, upper case or a foreign character
// leads to a new password, not to a failed start.
TEST(Signalling, AKeptPasswordIsTheOneInForceAndAnythingElseGivesAFreshOne) {
  struct Case {
    std::optional<std::string> kept;
    bool taken;
  };
  const Case cases[] = {
      {"k2m9pq7t", true},   {std::nullopt, false}, {"", false},         {"k2m9pq7", false},
      {"k2m9pq7tu", false}, {"K2M9PQ7T", false},   {"k2m9pq0t", false},  // 0 is not in the alphabet
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kept.value_or("(none)"));
    EngineRig rig;
    auto cfg = rig.config();
    cfg.auto_accept = true;
    cfg.password = c.kept;
    rig.start(std::move(cfg));
    auto conn = rig.connect(json{{"type", "registered"}});
    ASSERT_TRUE(conn);
    if (c.taken) {
      // Being announced is not enough: the connect request below shows that the kept password also
      // opens a session.
      EXPECT_EQ(rig.password, *c.kept);
      conn->send(json{{"type", "connect"}, {"sid", "s1"}, {"from", "v"}, {"password", *c.kept}});
      rig.log.expect<event::SessionStarted>();
    } else {
      EXPECT_TRUE(is_session_password(rig.password)) << rig.password;
      EXPECT_NE(rig.password, c.kept.value_or(""));
    }
  }
}

TEST(Signalling, LockOutSequenceOverTheWire) {
  EngineRig rig;
  rig.start(rig.config());
  auto c = rig.connect();
  ASSERT_TRUE(c);
  const std::string original = rig.password;
  // All five failures, the fifth included, get the same answer, so the caller cannot tell from the
  // reject which attempt set the lock.
  for (int i = 1; i <= 5; ++i) {
    c->send(json{{"type", "connect"}, {"sid", fmt::format("s{}", i)}, {"from", "mallory"}, {"password", "nope"}});
    auto reject = c->next_of_type("reject");
    ASSERT_TRUE(reject);
    EXPECT_EQ(*reject,
              (json{{"type", "reject"}, {"sid", fmt::format("s{}", i)}, {"reason", "Invalid ID or password"}}));
  }
  // The lock-out replaced the password, and the pages hear of it.
  auto rotated = rig.log.expect<event::Password>().password;
  EXPECT_NE(rotated, original);
  EXPECT_TRUE(rig.log.wait_log("rejected request from mallory: Invalid ID or password"));
  // The rotated password is the right one by now, yet it is refused like the old one: the lock is
  // checked before the password.
  for (const auto& pw : {rotated, original}) {
    c->send(json{{"type", "connect"}, {"sid", "s6"}, {"from", "v"}, {"password", pw}});
    auto reject = c->next_of_type("reject");
    ASSERT_TRUE(reject);
    EXPECT_EQ((*reject)["reason"], "Too many failed attempts, try again later");
  }
  // The lock survives a reconnection.
  c->close();
  rig.log.wait_for<event::Offline>();
  c = rig.connect();
  ASSERT_TRUE(c);
  // `connect()` has refreshed `rig.password` from the new Online event, so this shows that the
  // rotated password is announced after the reconnect.
  EXPECT_EQ(rig.password, rotated);
  c->send(json{{"type", "connect"}, {"sid", "s7"}, {"from", "v"}, {"password", rotated}});
  EXPECT_EQ((*c->next_of_type("reject"))["reason"], "Too many failed attempts, try again later");
  // The clock has stood still since the fifth failure, so this lands exactly on the end of the
  // lock. The next request is checked normally and, without auto_accept, surfaces as a Request
  // event.
  rig.clock.advance(60s);
  c->send(json{{"type", "connect"}, {"sid", "s8"}, {"from", "v"}, {"password", rotated}});
  EXPECT_EQ(rig.log.expect<event::Request>(), (event::Request{"s8", "v"}));
}

// Three failures before the disconnect and two after it make five. The password changes only if
// the count is kept outside the connection.
TEST(Signalling, FailureCountSurvivesAReconnection) {
  EngineRig rig;
  rig.start(rig.config());
  auto c = rig.connect();
  ASSERT_TRUE(c);
  for (int i = 0; i < 3; ++i) {
    c->send(json{{"type", "connect"}, {"sid", "a"}, {"password", "x"}});
    ASSERT_TRUE(c->next_of_type("reject"));
  }
  c->close();
  rig.log.wait_for<event::Offline>();
  c = rig.connect();
  ASSERT_TRUE(c);
  for (int i = 0; i < 2; ++i) {
    c->send(json{{"type", "connect"}, {"sid", "b"}, {"password", 12345}});  // not a string: empty
    ASSERT_TRUE(c->next_of_type("reject"));
  }
  // `rig.password` was refreshed by the second `connect()`, before the last two failures, so it
  // holds the password from before the rotation.
  EXPECT_NE(rig.log.expect<event::Password>().password, rig.password);
}

TEST(Signalling, KeepsServingWhenEveryHandleIsDropped) {
  EngineRig rig;
  auto cfg = rig.config();
  cfg.auto_accept = true;
  rig.start(std::move(cfg));
  // Overwrites the rig's handle with an empty one before the server has accepted anything. From
  // here on the engine has to keep itself alive through connecting, a session and a reconnect.
  rig.handle = EngineHandle();
  auto c = rig.connect();
  ASSERT_TRUE(c);
  c->send(json{{"type", "connect"}, {"sid", "s1"}, {"from", "v"}, {"password", rig.password}});
  EXPECT_EQ(rig.log.expect<event::SessionStarted>(), (event::SessionStarted{"s1", "v"}));
  rig.log.expect<event::PermissionsChanged>();
  c->close();
  rig.log.wait_for<event::Offline>();
  EXPECT_TRUE(rig.connect());
}

TEST(Signalling, CommandsSentWhileOfflineWaitForTheNextConnection) {
  EngineRig rig;
  auto cfg = rig.config();
  cfg.server = "ws://127.0.0.1:1/ws";  // nothing listens there
  rig.start(std::move(cfg));
  auto offline = rig.log.expect<event::Offline>();
  // `rfind` with position 0 can match only at the start, so this is a prefix test; the system's
  // own error text after "connect: " is left open.
  EXPECT_EQ(offline.reason.rfind("cannot reach signaling server ws://127.0.0.1:1/ws: connect: ", 0), 0u)
      << offline.reason;
  // Both commands arrive while the engine is between failed attempts. The next Offline shows that
  // they do not stop the retrying.
  rig.send(command::RegeneratePassword{});
  rig.send(command::SetAccount{"tok"});
  // Still nothing to talk to: the engine goes on retrying every pause.
  rig.log.expect<event::Offline>();
}

// The address is rejected after a successful start: the engine runs and reports the rule as its
// Offline reason.
TEST(Signalling, RefusesPlainTextToARemoteHost) {
  EngineRig rig;
  auto cfg = rig.config();
  cfg.server = "ws://signal.example.com/ws";
  rig.start(std::move(cfg));
  EXPECT_EQ(rig.log.expect<event::Offline>().reason,
            "cannot reach signaling server ws://signal.example.com/ws: unencrypted ws:// is only allowed to a "
            "loopback host; use wss://");
}

TEST(Signalling, BadUrlsGoOfflineWithTheUrl) {
  for (const char* url : {"", "wss://", "nonsense"}) {
    SCOPED_TRACE(url);
    EngineRig rig;
    auto cfg = rig.config();
    cfg.server = url;
    rig.start(std::move(cfg));
    auto reason = rig.log.expect<event::Offline>().reason;
    // The URL is quoted as configured, even when empty, which gives "cannot reach signaling server
    // : " followed by the cause.
    EXPECT_EQ(reason.rfind(std::string("cannot reach signaling server ") + url + ": ", 0), 0u) << reason;
  }
}

TEST(Signalling, BlackHoledServerHitsTheHandshakeLimit) {
  // Accepts TCP connections (the kernel's backlog) but never speaks.
  asio::io_context quiet;
  // Port 0 lets the system choose a free port. The acceptor listens but `accept` is never called,
  // so the TCP connect succeeds and the wait falls into the WebSocket step.
  asio::ip::tcp::acceptor hole(quiet, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  EngineRig rig;
  auto cfg = rig.config();
  cfg.server = fmt::format("ws://127.0.0.1:{}/ws", hole.local_endpoint().port());
  // This limit runs in real time; the test never moves `rig.clock`.
  cfg.timers.websocket_handshake_limit = 100ms;
  rig.start(std::move(cfg));
  auto reason = rig.log.expect<event::Offline>().reason;
  EXPECT_EQ(reason, fmt::format("cannot reach signaling server {}: WebSocket handshake: The socket was closed due to a "
                                "timeout",
                                fmt::format("ws://127.0.0.1:{}/ws", hole.local_endpoint().port())));
  rig.log.expect<event::Offline>();  // and it tries again
}

TEST(Signalling, TlsIsVerified) {
  TempDir certs;
  auto cert = TestCertificate::make("localhost");
  // The test certificate doubles as its own trust anchor: a config that names this file trusts the
  // server, one that does not falls back on the system's store.
  write_file(certs.path / "ca.pem", cert.cert_pem);
  {
    // Trusted and matching: registers.
    EngineRig rig;
    TestServer tls(cert);
    auto cfg = rig.config();
    cfg.server = tls.url("localhost");
    cfg.tls_ca_file = certs.path / "ca.pem";
    rig.start(std::move(cfg));
    auto c = tls.accept();
    ASSERT_TRUE(c);
    auto reg = c->next_json();
    ASSERT_TRUE(reg);
    EXPECT_EQ((*reg)["type"], "register");
    c->send(json{{"type", "registered"}});
    rig.log.expect<event::Online>();
    rig.handle = EngineHandle();
  }
  {
    // Not in the system's trust store.
    EngineRig rig;
    TestServer tls(cert);
    auto cfg = rig.config();
    cfg.server = tls.url("localhost");
    rig.start(std::move(cfg));
    auto reason = rig.log.expect<event::Offline>().reason;
    EXPECT_EQ(reason.rfind("cannot reach signaling server " + tls.url("localhost") +
                               ": TLS handshake: certificate "
                               "verify failed",
                           0),
              0u)
        << reason;
    // The engine broke off during the TLS handshake, before a register frame with the device key
    // could go out.
    EXPECT_EQ(tls.accepted(), 0);
  }
  {
    // Trusted, but issued for another name.
    EngineRig rig;
    TestServer tls(cert);
    auto cfg = rig.config();
    // The same server reached by address instead of by name. The CA file is set, so the chain is
    // trusted and only the name check is left to fail.
    cfg.server = tls.url("127.0.0.1");
    cfg.tls_ca_file = certs.path / "ca.pem";
    rig.start(std::move(cfg));
    auto reason = rig.log.expect<event::Offline>().reason;
    EXPECT_NE(reason.find("TLS handshake: certificate verify failed"), std::string::npos) << reason;
  }
}

}  // namespace
}  // namespace kestro::test
