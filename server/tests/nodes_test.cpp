// Several kestro-server nodes on one Redis and one PostgreSQL, all real and started here:
// pairing and relay across nodes, the newest of two registrations, limits counted for all
// nodes, a host coming back through HAProxy on another node when its node is killed,
// nodes announcing their hosts again after Redis restarts, an account's devices online on
// any node, and open connections per address capped at the proxy for all nodes.

#include "nodes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>

#include "../../core/engine/tests/harness.hpp"
#include "harness.hpp"
#include "hub.hpp"
#include "postgres_server.hpp"
#include "program.hpp"
#include "server_process.hpp"

namespace kestro::server::testing {
namespace {

using Clock = std::chrono::steady_clock;
using kestro::testing::ServerProcess;
namespace event = kestro::event;

class Nodes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(redis_.start()) << "redis-server does not start here (scripts/install-deps.sh installs it)";
    postgres_ = PostgresServer::shared();
    ASSERT_NE(postgres_, nullptr) << "PostgreSQL 15 does not start here (scripts/install-deps.sh installs it)";
    static int databases = 0;
    database_ = "nodes" + std::to_string(++databases);
    ASSERT_TRUE(postgres_->execute("postgres", "CREATE DATABASE " + database_)) << postgres_->last_error();
  }

  // Starts a node on the shared Redis and PostgreSQL and waits until it is on the bus.
  // redis: how the node names Redis (its Unix socket unless given).
  void start_node(ServerProcess& node, std::vector<std::string> extra = {}, std::string redis = {}) {
    const auto data = dir_.path() / fmt::format("node{}", ++nodes_);
    if (redis.empty()) redis = redis_.url();
    std::vector<std::string> args{"--data",  data.string(), "--store",         postgres_->url(database_),
                                  "--redis", redis,         "--trusted-proxy", "127.0.0.1"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(node.start(args)) << node.log();
    ASSERT_TRUE(node.wait_log("bus: connected as node")) << node.log();
  }

  // Asks port whether id is online.
  static bool online(std::uint16_t port, const std::string& id) {
    WsClient presence(port);
    presence.send({{"type", "presence"}, {"ids", {id}}});
    auto answer = presence.expect("presence");
    const auto& list = answer["online"];
    return std::ranges::find(list, json(id)) != list.end();
  }

  // Waits until id is online (or not) as seen through port; false after the limit.
  static bool wait_online(std::uint16_t port, const std::string& id, bool wanted,
                          Clock::duration limit = std::chrono::seconds(30)) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (port_answers(port) && online(port, id) == wanted) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  TempDir dir_;
  RedisServer redis_{dir_.path(), free_port()};
  PostgresServer* postgres_ = nullptr;
  std::string database_;
  int nodes_ = 0;
};

TEST_F(Nodes, AHostOnOneNodeAndAViewerOnAnotherPairAndRelay) {
  ServerProcess a, b;
  start_node(a);
  start_node(b);
  auto host = register_host(a.port(), "123456789", key_of('a'));
  ASSERT_TRUE(wait_online(b.port(), "123456789", true));

  WsClient viewer(b.port());
  viewer.send({{"type", "connect"}, {"device_id", "123456789"}, {"password", "pw"}, {"client", "web"}});
  viewer.expect("pending");
  auto connect = host->expect("connect");
  EXPECT_EQ(connect["password"], "pw");
  EXPECT_EQ(connect["from"], "127.0.0.1");
  const auto sid = connect["sid"].get<std::string>();
  host->send({{"type", "ice"}, {"sid", sid}, {"candidate", {{"candidate", "early"}}}});
  host->send({{"type", "offer"}, {"sid", sid}, {"sdp", "v=0 host"}});
  EXPECT_EQ(viewer.expect("offer")["sdp"], "v=0 host");
  EXPECT_EQ(viewer.expect("ice")["candidate"]["candidate"], "early");
  viewer.send({{"type", "answer"}, {"sdp", "v=0 viewer"}});
  EXPECT_EQ(host->expect("answer")["sdp"], "v=0 viewer");
  viewer.send({{"type", "ice"}, {"candidate", {{"candidate", "from viewer"}}}});
  EXPECT_EQ(host->expect("ice")["candidate"]["candidate"], "from viewer");
  host->send({{"type", "ice"}, {"sid", sid}, {"candidate", {{"candidate", "late"}}}});
  EXPECT_EQ(viewer.expect("ice")["candidate"]["candidate"], "late");
  host->send({{"type", "end"}, {"sid", sid}, {"reason", "bye"}});
  EXPECT_EQ(viewer.expect("end")["reason"], "bye");
  EXPECT_TRUE(viewer.closed_by_server());

  // A viewer through B that leaves: the host on A is told.
  WsClient second(b.port());
  second.send({{"type", "connect"}, {"device_id", "123456789"}, {"password", "pw"}, {"client", "web"}});
  second.expect("pending");
  const auto second_sid = host->expect("connect")["sid"];
  second.close();
  auto end = host->expect("end");
  EXPECT_EQ(end["sid"], second_sid);

  host->close();
  EXPECT_TRUE(wait_online(b.port(), "123456789", false));
  WsClient late(b.port());
  late.send({{"type", "connect"}, {"device_id", "123456789"}, {"password", "pw"}, {"client", "web"}});
  EXPECT_EQ(late.expect("error")["message"], kOfflineText.text());
}

// A viewer through B paired with the host on A: the host's offer reached it.
std::string pair_across(WsClient& host, WsClient& viewer, const std::string& device_id) {
  viewer.send({{"type", "connect"}, {"device_id", device_id}, {"password", "pw"}, {"client", "web"}});
  viewer.expect("pending");
  const auto sid = host.expect("connect")["sid"].get<std::string>();
  host.send({{"type", "offer"}, {"sid", sid}, {"sdp", "v=0 host"}});
  EXPECT_EQ(viewer.expect("offer")["sdp"], "v=0 host");
  return sid;
}

TEST_F(Nodes, ARelayedViewerThatFloodsItsHostIsDroppedWhileTheOthersRelay) {
  ServerProcess a, b;
  start_node(a);
  start_node(b);
  auto host = register_host(a.port(), "123123123", key_of('f'));
  ASSERT_TRUE(wait_online(b.port(), "123123123", true));
  WsClient flooder(b.port()), other(b.port());
  const auto flooder_sid = pair_across(*host, flooder, "123123123");
  const auto other_sid = pair_across(*host, other, "123123123");

  // Far more than any session's start sends, at once (128 KiB).
  const json candidate = {{"type", "ice"}, {"candidate", {{"candidate", std::string(8000, 'c')}}}};
  for (int i = 0; i < 16; ++i) flooder.send(candidate);
  EXPECT_EQ(flooder.expect("error")["message"], kTooManyAttemptsText.text());
  EXPECT_TRUE(flooder.closed_by_server());
  // The host hears of the end of the flooder's session, after what came within its budget.
  std::optional<json> end;
  for (int i = 0; i < 64 && !end; ++i) {
    auto message = host->receive();
    ASSERT_TRUE(message) << "the host was never told the flooder's session ended";
    if ((*message)["type"] == "end") end = *message;
  }
  EXPECT_EQ((*end)["sid"], flooder_sid);
  // The other viewer's messages still go both ways.
  other.send({{"type", "ice"}, {"candidate", {{"candidate", "from viewer"}}}});
  auto relayed = host->expect("ice");
  EXPECT_EQ(relayed["sid"], other_sid);
  EXPECT_EQ(relayed["candidate"]["candidate"], "from viewer");
  host->send({{"type", "ice"}, {"sid", other_sid}, {"candidate", {{"candidate", "from host"}}}});
  EXPECT_EQ(other.expect("ice")["candidate"]["candidate"], "from host");
}

TEST_F(Nodes, AHostThatFloodsARelayedViewerLosesThatSessionOnly) {
  ServerProcess a, b;
  start_node(a);
  start_node(b);
  auto host = register_host(a.port(), "132132132", key_of('9'));
  ASSERT_TRUE(wait_online(b.port(), "132132132", true));
  WsClient flooded(b.port()), other(b.port());
  const auto flooded_sid = pair_across(*host, flooded, "132132132");
  const auto other_sid = pair_across(*host, other, "132132132");

  // Far more than any session's start sends, at once (512 KiB), to one relayed viewer: the
  // budget would take half a minute to let it all through.
  const json candidate = {
      {"type", "ice"}, {"sid", flooded_sid}, {"candidate", {{"candidate", std::string(8000, 'h')}}}};
  for (int i = 0; i < 64; ++i) host->send(candidate);
  // That viewer gets what came within the budget, then the end of its session.
  std::optional<json> last;
  int candidates = 0;
  for (int i = 0; i < 80 && (last = flooded.receive()) && (*last)["type"] == "ice"; ++i) ++candidates;
  ASSERT_TRUE(last) << "the flooded viewer got " << candidates
                    << " of the 64 candidates and then nothing: its session was not ended";
  EXPECT_EQ((*last)["type"], "error") << "after " << candidates << " of the 64 candidates: " << last->dump();
  EXPECT_EQ((*last)["message"], kTooManyAttemptsText.text());
  EXPECT_LT(candidates, 64);
  EXPECT_TRUE(flooded.closed_by_server());
  // The host is told that session ended, and keeps its socket and its other viewer.
  EXPECT_EQ(host->expect("end")["sid"], flooded_sid);
  host->send({{"type", "ice"}, {"sid", other_sid}, {"candidate", {{"candidate", "from host"}}}});
  EXPECT_EQ(other.expect("ice")["candidate"]["candidate"], "from host");
  other.send({{"type", "ice"}, {"candidate", {{"candidate", "from viewer"}}}});
  auto relayed = host->expect("ice");
  EXPECT_EQ(relayed["sid"], other_sid);
  EXPECT_EQ(relayed["candidate"]["candidate"], "from viewer");
  EXPECT_TRUE(online(b.port(), "132132132"));
}

TEST_F(Nodes, ANodeHeldUpForLongerThanItsKeyLivesKeepsItsRelayedSessions) {
  ServerProcess a, b;
  start_node(a);
  start_node(b);
  const auto b_node = b.wait_for_log(R"(bus: connected as node (\w+))");
  ASSERT_TRUE(b_node);
  const auto name = b_node->substr(b_node->rfind(' ') + 1, 16);
  auto host = register_host(a.port(), "231231231", key_of('b'));
  ASSERT_TRUE(wait_online(b.port(), "231231231", true));
  WsClient viewer(b.port());
  const auto sid = pair_across(*host, viewer, "231231231");

  // B stops renewing its key: A finds it expired, and B goes on before A would give it up.
  b.signal(SIGSTOP);
  const bool seen_quiet = a.wait_log("bus: node " + name + " is quiet", std::chrono::seconds(30));
  b.signal(SIGCONT);
  ASSERT_TRUE(seen_quiet) << a.log();
  viewer.send({{"type", "ice"}, {"candidate", {{"candidate", "after the stop"}}}});
  auto relayed = host->expect("ice");
  EXPECT_EQ(relayed["sid"], sid);
  EXPECT_EQ(relayed["candidate"]["candidate"], "after the stop");
  host->send({{"type", "ice"}, {"sid", sid}, {"candidate", {{"candidate", "from host"}}}});
  EXPECT_EQ(viewer.expect("ice")["candidate"]["candidate"], "from host");
  EXPECT_FALSE(a.wait_log("bus: node " + name + " is gone", std::chrono::milliseconds(0))) << a.log();
}

TEST_F(Nodes, ASecondRegistrationOfOneIdOnAnotherNodeReplacesTheFirst) {
  ServerProcess a, b;
  start_node(a);
  start_node(b);
  auto first = register_host(a.port(), "223456789", key_of('b'));
  ASSERT_TRUE(wait_online(b.port(), "223456789", true));
  auto second = register_host(b.port(), "223456789", key_of('b'));
  EXPECT_TRUE(first->closed_by_server());
  ASSERT_TRUE(a.wait_log("registered again through another node")) << a.log();
  // Both nodes lead a viewer to the newest registration only.
  for (auto* node : {&a, &b}) {
    WsClient viewer(node->port());
    viewer.send({{"type", "connect"}, {"device_id", "223456789"}, {"password", "pw"}, {"client", "web"}});
    viewer.expect("pending");
    second->expect("connect");
    viewer.close();
    second->expect("end");
  }
  EXPECT_TRUE(online(a.port(), "223456789"));
}

// Attempts spread over two nodes: together they admit the budget and at most one more
// per node that had not yet heard of the others' attempts.
struct SharedLimitCase {
  const char* name;
  std::vector<std::string> options;
  unsigned budget;
  std::string_view refusal;
  // One attempt through port, number n; answers the error text (empty when admitted).
  std::string (*attempt)(std::uint16_t port, unsigned n);
};

std::string connect_attempt(std::uint16_t port, unsigned) {
  WsClient viewer(port);
  viewer.send({{"type", "connect"}, {"device_id", "999999999"}, {"password", "pw"}, {"client", "web"}});
  auto answer = viewer.expect("error");
  auto message = answer["message"].get<std::string>();
  return message == kOfflineText.text() ? "" : message;
}

std::string new_device_attempt(std::uint16_t port, unsigned n) {
  WsClient host(port);
  host.send({{"type", "register"},
             {"device_id", fmt::format("5{:08}", n)},
             {"device_key", std::string(64, "0123456789abcdef"[n % 16])},
             {"name", "pc"},
             {"version", "1"}});
  auto answer = host.receive();
  if (!answer) return "no answer";
  return (*answer)["type"] == "registered" ? "" : (*answer)["message"].get<std::string>();
}

class SharedLimits : public Nodes, public ::testing::WithParamInterface<SharedLimitCase> {};

TEST_P(SharedLimits, AreCountedForAllNodes) {
  const auto& limit = GetParam();
  ServerProcess a, b;
  start_node(a, limit.options);
  start_node(b, limit.options);
  unsigned admitted = 0;
  unsigned refused_a = 0;
  unsigned refused_b = 0;
  for (unsigned n = 0; n < limit.budget * 2 + 2; ++n) {
    const bool on_a = n % 2 == 0;
    auto answer = limit.attempt(on_a ? a.port() : b.port(), n);
    if (answer.empty()) {
      ++admitted;
    } else {
      EXPECT_EQ(answer, limit.refusal);
      ++(on_a ? refused_a : refused_b);
    }
  }
  EXPECT_GE(admitted, limit.budget);
  EXPECT_LE(admitted, limit.budget + 1);
  EXPECT_GT(refused_a, 0U);
  EXPECT_GT(refused_b, 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, SharedLimits,
    ::testing::Values(
        SharedLimitCase{"ViewerConnects", {"--connects-per-minute", "5"}, 5, kTooManyConnects.text(), connect_attempt},
        SharedLimitCase{"NewDeviceIds", {}, Hub::kNewDevicesPerAddress, kTooManyNewDevices.text(), new_device_attempt}),
    [](const auto& info) { return std::string(info.param.name); });

// The engine as the product runs it: reconnecting 3 s after it lost the server.
void start_engine(test::EngineRig& rig, std::uint16_t port) {
  auto config = rig.config();
  config.server = fmt::format("ws://127.0.0.1:{}/ws", port);
  config.timers.reconnect_pause = std::chrono::seconds(3);
  config.clock = [] { return Clock::now(); };
  rig.start(std::move(config));
}

// Pairs a viewer through port with the engine's host and waits for the host's offer.
void pair(test::EngineRig& rig, std::uint16_t port, const std::string& id, const std::string& password) {
  WsClient viewer(port);
  viewer.send({{"type", "connect"}, {"device_id", id}, {"password", password}, {"client", "web"}});
  viewer.expect("pending");
  ASSERT_TRUE(rig.log.wait_for<event::SessionStarted>());
  EXPECT_EQ(viewer.expect("offer")["sdp"], "v=0 fake");
}

TEST_F(Nodes, AKilledNodesHostIsBackOnAnotherNodeThroughTheLoadBalancerWithinFiveSeconds) {
  ServerProcess a, b;
  start_node(a);
  start_node(b);
  Haproxy proxy(dir_.path());
  ASSERT_TRUE(proxy.start({a.port(), b.port()})) << proxy.log();
  auto health = http_get(proxy.port(), "/healthz");
  EXPECT_EQ(health.status, 200U);
  EXPECT_EQ(health.body, "ok, on the bus\n");

  test::EngineRig rig;
  start_engine(rig, proxy.port());
  auto online = rig.log.wait_for<event::Online>();
  ASSERT_TRUE(online);
  ASSERT_TRUE(a.wait_log("host online device=" + online->device_id)) << "the proxy takes the first node";
  rig.send(command::SetAutoAccept{true});
  ASSERT_TRUE(rig.log.wait_log("auto-accept enabled"));
  // The engine's host on A, its viewer through B.
  pair(rig, b.port(), online->device_id, online->password);

  a.kill();
  const auto killed = Clock::now();
  ASSERT_TRUE(b.wait_log("host online device=" + online->device_id, std::chrono::seconds(5)))
      << "not back within 5 s of the kill\n"
      << b.log();
  const auto back = Clock::now() - killed;
  std::printf("host back on the other node %.2f s after the kill\n", std::chrono::duration<double>(back).count());
  EXPECT_TRUE(wait_online(b.port(), online->device_id, true));
  // The same ID, and viewers reach it through the load balancer.
  auto again = rig.log.wait_for<event::Online>();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->device_id, online->device_id);
  pair(rig, proxy.port(), again->device_id, again->password);
}

TEST_F(Nodes, AfterRedisRestartsTheNodesAnnounceTheirHostsAgain) {
  ServerProcess a, b;
  start_node(a);
  start_node(b);
  auto host = register_host(a.port(), "323456789", key_of('c'));
  ASSERT_TRUE(wait_online(b.port(), "323456789", true));
  redis_.stop();
  ASSERT_TRUE(a.wait_log("bus: Redis out of reach")) << a.log();
  EXPECT_EQ(http_get(b.port(), "/healthz").body, "ok, alone: Redis is out of reach\n");
  ASSERT_TRUE(redis_.start());
  EXPECT_TRUE(a.wait_log("bus: announced 1 hosts")) << a.log();
  ASSERT_TRUE(wait_online(b.port(), "323456789", true));
  EXPECT_EQ(http_get(b.port(), "/healthz").body, "ok, on the bus\n");
  WsClient viewer(b.port());
  viewer.send({{"type", "connect"}, {"device_id", "323456789"}, {"password", "pw"}, {"client", "web"}});
  viewer.expect("pending");
  host->expect("connect");
}

// Each host's directory entry is renewed in a slice of the node's renewals: whichever slice
// a host is in, an entry Redis lost (expired while the node was held up, say) is put back.
TEST_F(Nodes, EveryHostsLostDirectoryEntryIsPutBackByItsNode) {
  ServerProcess a, b;
  start_node(a);
  start_node(b);
  std::vector<std::unique_ptr<WsClient>> hosts;
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(fmt::format("42345678{}", i));
    hosts.push_back(register_host(a.port(), ids.back(), key_of(static_cast<char>('1' + i))));
  }
  for (const auto& id : ids) ASSERT_TRUE(wait_online(b.port(), id, true));
  for (const auto& id : ids) ASSERT_EQ(redis_.command({"DEL", "kestro:host:" + id}), "1");
  // Within a renewal period (20 s), each in its own slice.
  for (const auto& id : ids) EXPECT_TRUE(wait_online(b.port(), id, true, std::chrono::seconds(60))) << id;
  for (const auto& id : ids) {
    const auto ttl = redis_.command({"PTTL", "kestro:host:" + id});
    ASSERT_TRUE(ttl);
    EXPECT_GT(std::stoll(*ttl), 0) << id;
  }
}

// The sign-up code mailed to email by the node whose data folder is data, waiting for it.
std::string mailed_code(const std::filesystem::path& data, const std::string& email) {
  std::string code;
  wait_until([&] {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(data / "outbox", ec)) {
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string text(std::istreambuf_iterator<char>(in), {});
      std::smatch m;
      if (text.find("\r\nTo: " + email + "\r\n") != std::string::npos &&
          std::regex_search(text, m, std::regex(R"(Your Kestro code is (\d{6}))")))
        code = m[1].str();
    }
    return !code.empty();
  });
  return code;
}

ApiReply account_call(std::uint16_t port, const std::string& path, const json& body, const std::string& token = "") {
  std::map<std::string, std::string> headers;
  if (!token.empty()) headers["Authorization"] = "Bearer " + token;
  const auto method = body.is_null() ? boost::beast::http::verb::get : boost::beast::http::verb::post;
  return http_call(port, method, "/api/account" + path, body.is_null() ? "" : body.dump(), headers);
}

TEST_F(Nodes, AnAccountSeesItsDevicesOnlineOnWhicheverNodeTheyAre) {
  ServerProcess a, b;
  start_node(a, {"--hash-threads", "1"});
  start_node(b, {"--hash-threads", "1"});
  const std::string email = "owner@example.com";
  ASSERT_EQ(account_call(b.port(), "/signup", {{"email", email}, {"password", "correct horse"}}).status, 200U);
  const auto code = mailed_code(dir_.path() / "node2", email);
  ASSERT_FALSE(code.empty()) << "no sign-up code was mailed by the node asked";
  auto verified = account_call(
      b.port(), "/verify", {{"email", email}, {"code", code}, {"password", "correct horse"}, {"label", "Linux app"}});
  ASSERT_EQ(verified.status, 200U) << verified.body.dump();
  const auto token = verified.body.value("token", "");
  // Saved on B; the device is a host of A's, and another ID is online nowhere.
  for (const auto* id : {"423456789", "423456780"}) {
    auto saved = account_call(b.port(), "/contacts", {{"device_id", id}, {"name", "pc"}, {"group", ""}}, token);
    ASSERT_EQ(saved.status, 200U) << saved.body.dump();
  }
  auto host = register_host(a.port(), "423456789", key_of('d'));
  ASSERT_TRUE(wait_online(b.port(), "423456789", true));
  auto account = account_call(b.port(), "", nullptr, token);
  ASSERT_EQ(account.status, 200U) << account.body.dump();
  std::map<std::string, bool> seen;
  for (const auto& contact : account.body["contacts"]) seen[contact["device_id"]] = contact["online"];
  EXPECT_EQ(seen, (std::map<std::string, bool>{{"423456789", true}, {"423456780", false}})) << account.body.dump();
}

// A WebSocket through the proxy; false when it is refused.
bool open_socket(std::uint16_t port, std::vector<std::unique_ptr<WsClient>>& open) {
  try {
    auto client = std::make_unique<WsClient>(port);
    client->send({{"type", "presence"}, {"ids", {"523456789"}}});
    if (!client->receive()) return false;
    open.push_back(std::move(client));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

TEST_F(Nodes, OpenConnectionsPerAddressAreCappedAtTheProxyForAllNodes) {
  // Each node alone would take three from one address; the proxy, spreading them over both,
  // takes four in all.
  ServerProcess a, b;
  start_node(a, {"--sockets-per-address", "3"});
  start_node(b, {"--sockets-per-address", "3"});
  Haproxy proxy(dir_.path());
  ASSERT_TRUE(proxy.start({a.port(), b.port()}, 4, "roundrobin")) << proxy.log();
  std::vector<std::unique_ptr<WsClient>> open;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(open_socket(proxy.port(), open)) << "socket " << i + 1 << " of 4 refused";
  EXPECT_FALSE(open_socket(proxy.port(), open)) << "a fifth socket from the address was let through";
  // The cap counts what is open now: one closed, one more comes in.
  open.pop_back();
  EXPECT_TRUE(wait_until([&] { return open_socket(proxy.port(), open); })) << "no room again after one closed";
}

TEST_F(Nodes, ANodeFindsRedisByItsHostName) {
  ServerProcess a, b;
  start_node(a);
  start_node(b, {}, redis_.tcp_url());
  auto host = register_host(a.port(), "623456789", key_of('e'));
  EXPECT_TRUE(wait_online(b.port(), "623456789", true)) << "the node on redis://localhost does not see A's host";
}

}  // namespace
}  // namespace kestro::server::testing
