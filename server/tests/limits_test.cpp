// What one peer can make the server hold or do: send queues, early candidates, nesting,
// connections and requests per address, new device IDs and wrong passwords.

#include <fmt/format.h>
#include <poll.h>

#include <array>
#include <chrono>

#include "harness.hpp"
#include "hub.hpp"

namespace kestro::server::testing {
namespace {

class Limits : public ::testing::Test {
 protected:
  Settings base_settings() {
    Settings settings;
    settings.data_dir = data_.path();
    return settings;
  }
  void start(Settings settings) { server_ = std::make_unique<RunningServer>(std::move(settings)); }
  void start() { start(base_settings()); }
  std::uint16_t port() const { return server_->port(); }

  // A viewer that connected and saw "pending"; sid is the session's ID at the host.
  std::unique_ptr<WsClient> connect_viewer(WsClient& host, std::string& sid, const std::string& source = "127.0.0.1",
                                           int receive_buffer = 0, const std::string& password = "pw") {
    auto viewer = std::make_unique<WsClient>(port(), source, receive_buffer);
    viewer->send({{"type", "connect"}, {"device_id", "123456789"}, {"password", password}, {"client", "web"}});
    viewer->expect("pending");
    sid = host.expect("connect")["sid"];
    return viewer;
  }

  TempDir data_;
  std::unique_ptr<RunningServer> server_;
};

// Candidates of one size whatever n (below 10,000).
json candidate_of(std::size_t bytes, int n) {
  return {{"candidate",
           fmt::format("candidate:{:04} 1 udp 1 127.0.0.1 {} typ host ", n, 5000 + n) + std::string(bytes, 'x')}};
}

// A candidate that nearly fills a message of 20 KiB: 64 of them pass a mebibyte.
constexpr std::size_t kBigCandidate = 17000;

TEST_F(Limits, AnOfferBurstWithEarlyCandidatesReachesAReadingViewer) {
  auto settings = base_settings();
  settings.max_message_bytes = 20 * 1024;
  start(settings);
  auto host = register_host(port(), "123456789", key_of('a'));
  std::string sid;
  auto viewer = connect_viewer(*host, sid);
  // 64 early candidates of 17 KB, then a 3,000-byte offer, then 160 more candidates:
  // well over a mebibyte queued at once for a viewer that reads all the while.
  for (int i = 0; i < 64; ++i)
    host->send({{"type", "ice"}, {"sid", sid}, {"candidate", candidate_of(kBigCandidate, i)}});
  host->send({{"type", "offer"}, {"sid", sid}, {"sdp", std::string(3000, 'o')}});
  for (int i = 64; i < 224; ++i)
    host->send({{"type", "ice"}, {"sid", sid}, {"candidate", candidate_of(kBigCandidate, i)}});
  host->send({{"type", "end"}, {"sid", sid}, {"reason", "done"}});

  EXPECT_EQ(viewer->expect("offer")["sdp"].get<std::string>().size(), 3000u);
  int early = 0;
  int late = 0;
  for (;;) {
    auto message = viewer->receive();
    ASSERT_TRUE(message) << "the viewer was dropped: " << viewer->last_error().message();
    if ((*message)["type"] == "end") break;
    ASSERT_EQ((*message)["type"], "ice");
    const std::string text = (*message)["candidate"]["candidate"];
    const int n = std::stoi(text.substr(std::string("candidate:").size()));
    (n < 64 ? early : late) += 1;
  }
  // Early candidates are held only up to their budget; every later one is relayed.
  EXPECT_GE(early, 1);
  EXPECT_LE(early * kBigCandidate, Hub::kMaxEarlyCandidateBytes);
  EXPECT_EQ(late, 160);
  // The server is still there.
  register_host(port(), "987654321", key_of('b'));
}

// A viewer that never reads is dropped (the host hears "end" for its session) once its
// queue passes the hard limit, or stays above the soft limit for the grace period; the
// host and the server go on.
TEST_F(Limits, AViewerThatDoesNotReadIsDropped) {
  struct Case {
    const char* what;
    std::size_t soft;
    std::size_t hard;
    std::chrono::milliseconds grace;
  };
  const Case cases[] = {
      {"hard limit", 256 * 1024, 1 << 20, std::chrono::hours(1)},
      {"grace period", 64 * 1024, std::size_t{1} << 30, std::chrono::milliseconds(200)},
  };
  for (const auto& c : cases) {
    auto settings = base_settings();
    settings.send_queue_soft_limit = c.soft;
    settings.send_queue_hard_limit = c.hard;
    settings.slow_reader_grace = c.grace;
    start(settings);
    auto host = register_host(port(), "123456789", key_of('a'));
    std::string sid;
    auto viewer = connect_viewer(*host, sid, "127.0.0.1", 4096);
    host->send({{"type", "offer"}, {"sid", sid}, {"sdp", "o"}});
    // Enough to fill the kernel's buffers on both sides and then the limit.
    for (int i = 0; i < 1200; ++i) host->send({{"type", "ice"}, {"sid", sid}, {"candidate", candidate_of(15000, i)}});
    auto end = host->expect("end");
    EXPECT_EQ(end["sid"], sid) << c.what;
    std::string second_sid;
    auto second = connect_viewer(*host, second_sid, "127.0.0.2");
    host->send({{"type", "offer"}, {"sid", second_sid}, {"sdp", "o2"}});
    EXPECT_EQ(second->expect("offer")["sdp"], "o2") << c.what;
    server_.reset();
  }
}

TEST_F(Limits, EarlyCandidatesAreBoundedPerSessionAndPerHost) {
  start();
  auto host = register_host(port(), "123456789", key_of('a'));
  const auto one = candidate_of(2000, 0).dump().size();
  constexpr int kSessions = 6;
  std::vector<std::unique_ptr<WsClient>> viewers;
  std::vector<std::string> sids;
  for (int s = 0; s < kSessions; ++s) {
    std::string sid;
    viewers.push_back(connect_viewer(*host, sid, fmt::format("127.0.1.{}", s + 1)));
    sids.push_back(sid);
    for (int i = 0; i < 64; ++i) host->send({{"type", "ice"}, {"sid", sid}, {"candidate", candidate_of(2000, i)}});
  }
  std::size_t total = 0;
  for (int s = 0; s < kSessions; ++s) {
    host->send({{"type", "offer"}, {"sid", sids[s]}, {"sdp", "o"}});
    host->send({{"type", "end"}, {"sid", sids[s]}, {"reason", "done"}});
    viewers[s]->expect("offer");
    std::size_t relayed = 0;
    for (;;) {
      auto message = viewers[s]->receive();
      ASSERT_TRUE(message) << "session " << s;
      if ((*message)["type"] == "end") break;
      EXPECT_EQ((*message)["type"], "ice");
      ++relayed;
    }
    if (s == 0) EXPECT_EQ(relayed, Hub::kMaxEarlyCandidateBytes / one);
    EXPECT_LE(relayed * one, Hub::kMaxEarlyCandidateBytes);
    total += relayed;
  }
  // The host's budget, filled.
  EXPECT_EQ(total, Hub::kMaxEarlyBytesPerHost / one);
}

TEST_F(Limits, MessagesNestedDeeperThanACandidateAreNotRelayed) {
  start();
  auto host = register_host(port(), "123456789", key_of('a'));
  std::string sid;
  auto viewer = connect_viewer(*host, sid);
  std::string deep = std::string(20, '[') + std::string(20, ']');
  host->send_text(fmt::format(R"({{"type":"ice","sid":"{}","candidate":{}}})", sid, deep));
  const json nested = {{"candidate", "c-nested"}, {"extra", {{"a", 1}}}};
  host->send({{"type", "ice"}, {"sid", sid}, {"candidate", nested}});
  host->send({{"type", "offer"}, {"sid", sid}, {"sdp", "o"}});
  host->send({{"type", "ice"}, {"sid", sid}, {"candidate", {{"candidate", "c-late"}, {"x", {{"y", {1}}}}}}});
  host->send({{"type", "ice"}, {"sid", sid}, {"candidate", {{"candidate", "c-flat"}}}});
  viewer->expect("offer");
  EXPECT_EQ(viewer->expect("ice")["candidate"], nested);
  EXPECT_EQ(viewer->expect("ice")["candidate"]["candidate"], "c-flat");
}

// A plain TCP connection that sends nothing.
struct SilentConnection {
  SilentConnection(std::uint16_t port, const std::string& source) : socket(io) {
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(net::ip::make_address(source), 0));
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    set_receive_timeout(socket, 5);
  }
  // True when the server closes it soon, well before its 15 s limit on a silent request.
  bool closed_by_server() {
    pollfd ready{socket.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, 5000) != 1) return false;
    std::array<char, 16> byte{};
    boost::system::error_code ec;
    socket.read_some(net::buffer(byte), ec);
    return ec == net::error::eof || ec == net::error::connection_reset;
  }
  net::io_context io;
  tcp::socket socket;
};

TEST_F(Limits, HttpConnectionsPerAddressAreLimited) {
  auto settings = base_settings();
  settings.http_per_address = 8;
  start(settings);
  std::vector<std::unique_ptr<SilentConnection>> silent;
  for (int i = 0; i < 8; ++i) silent.push_back(std::make_unique<SilentConnection>(port(), "127.0.0.1"));
  // Beyond the limit the server closes at once instead of keeping a descriptor.
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(SilentConnection(port(), "127.0.0.1").closed_by_server());
  // Another address is served.
  WsClient other(port(), "127.0.0.2");
  other.send({{"type", "presence"}, {"ids", json::array()}});
  other.expect("presence");
  // A connection that became a WebSocket no longer counts as an HTTP connection.
  std::vector<std::unique_ptr<WsClient>> sockets;
  for (int i = 0; i < 8; ++i) sockets.push_back(std::make_unique<WsClient>(port(), "127.0.0.3"));
  WsClient one_more(port(), "127.0.0.3");
  one_more.send({{"type", "presence"}, {"ids", json::array()}});
  one_more.expect("presence");
  // A closed connection frees its place, once the server has seen it close.
  silent.pop_back();
  bool served = false;
  for (int attempt = 0; attempt < 500 && !served; ++attempt) {
    try {
      WsClient again(port(), "127.0.0.1");
      again.send({{"type", "presence"}, {"ids", json::array()}});
      served = again.receive().has_value();
    } catch (const boost::system::system_error&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_TRUE(served);
}

TEST_F(Limits, RequestsWaitingPerAddressAreLimited) {
  start();
  auto host = register_host(port(), "123456789", key_of('a'));
  std::vector<std::unique_ptr<WsClient>> waiting;
  for (std::size_t i = 0; i < Hub::kMaxWaitingPerAddress; ++i) {
    std::string sid;
    waiting.push_back(connect_viewer(*host, sid, "127.0.0.1"));
  }
  WsClient extra(port(), "127.0.0.1");
  extra.send({{"type", "connect"}, {"device_id", "123456789"}, {"password", "pw"}});
  EXPECT_NE(extra.expect("error")["message"].get<std::string>().find("Too many attempts"), std::string::npos);
  EXPECT_TRUE(extra.closed_by_server());
  // Others still reach the device.
  std::string sid;
  auto other = connect_viewer(*host, sid, "127.0.0.2");
  // A request the host answered no longer waits.
  host->send({{"type", "offer"}, {"sid", sid}, {"sdp", "o"}});
  other->expect("offer");
}

TEST_F(Limits, NewDeviceIdsPerAddressAreLimited) {
  start();
  std::vector<std::unique_ptr<WsClient>> hosts;
  for (unsigned i = 0; i < Hub::kNewDevicesPerAddress; ++i)
    hosts.push_back(register_host(port(), fmt::format("1000000{:02}", i), key_of('a')));
  WsClient greedy(port());
  greedy.send({{"type", "register"}, {"device_id", "200000000"}, {"device_key", key_of('a')}});
  EXPECT_NE(greedy.expect("error")["message"].get<std::string>().find("Too many new devices"), std::string::npos);
  EXPECT_TRUE(greedy.closed_by_server());
  // An ID the address already holds registers again, and another address claims its own.
  hosts.front()->close();
  register_host(port(), "100000000", key_of('a'));
  WsClient elsewhere(port(), "127.0.0.2");
  elsewhere.send({{"type", "register"}, {"device_id", "200000000"}, {"device_key", key_of('a')}});
  elsewhere.expect("registered");
}

TEST_F(Limits, WrongPasswordsFromOneAddressCannotLockTheHostOut) {
  start();
  auto host = register_host(port(), "123456789", key_of('a'));
  const std::string attacker = "127.0.0.5";
  // The budget is below the host's lock-out at five.
  for (unsigned i = 0; i < Hub::kWrongPasswordsPerDevice; ++i) {
    std::string sid;
    auto viewer = connect_viewer(*host, sid, attacker, 0, "guess");
    if (i == 0) {
      // One who leaves before the answer has spent the attempt all the same.
      viewer->drop();
      host->expect("end");
    }
    host->send({{"type", "reject"}, {"sid", sid}, {"reason", std::string(kWrongPasswordReason)}});
    if (i != 0) viewer->expect("reject");
  }
  WsClient refused(port(), attacker);
  refused.send({{"type", "connect"}, {"device_id", "123456789"}, {"password", "guess"}});
  EXPECT_NE(refused.expect("error")["message"].get<std::string>().find("Too many attempts"), std::string::npos);
  // The host never saw that request, and others still reach it.
  std::string sid;
  auto owner = connect_viewer(*host, sid, "127.0.0.6", 0, "right");
  host->send({{"type", "offer"}, {"sid", sid}, {"sdp", "o"}});
  owner->expect("offer");
}

TEST_F(Limits, AnswersOtherThanAWrongPasswordSpendNoAttempt) {
  start();
  auto host = register_host(port(), "123456789", key_of('a'));
  // Declined, replaced and accepted requests do not count against the viewer.
  for (int round = 0; round < 2; ++round) {
    for (const char* reason :
         {"Declined by remote user", "Replaced by a new request", "No answer from the remote user"}) {
      std::string sid;
      auto viewer = connect_viewer(*host, sid);
      host->send({{"type", "reject"}, {"sid", sid}, {"reason", reason}});
      EXPECT_EQ(viewer->expect("reject")["reason"], reason);
    }
    for (unsigned i = 0; i + 1 < Hub::kWrongPasswordsPerDevice; ++i) {
      std::string sid;
      auto viewer = connect_viewer(*host, sid);
      host->send({{"type", "reject"}, {"sid", sid}, {"reason", std::string(kWrongPasswordReason)}});
      viewer->expect("reject");
    }
    // The right password at last: the budget is whole again.
    std::string sid;
    auto viewer = connect_viewer(*host, sid);
    host->send({{"type", "offer"}, {"sid", sid}, {"sdp", "o"}});
    viewer->expect("offer");
    viewer->send({{"type", "end"}});
    EXPECT_EQ(host->expect("end")["sid"], sid);
  }
}

TEST_F(Limits, PresenceScanningIsHeldPerSocketAndPerAddress) {
  start();
  auto host = register_host(port(), "123456789", key_of('a'));
  auto query = [](WsClient& socket, int first) {
    json ids = json::array();
    for (int i = 0; i < 100; ++i) ids.push_back(fmt::format("{:09}", first + i));
    ids.push_back("123456789");
    ids.erase(ids.begin());
    socket.send({{"type", "presence"}, {"ids", ids}});
    return socket.receive().value_or(json::object());
  };
  // A client's few hundred devices every half minute pass; a scan does not.
  WsClient scanner(port(), "127.0.0.5");
  for (int i = 0; i < 10; ++i) EXPECT_EQ(query(scanner, i * 100)["online"], json::array({"123456789"})) << i;
  auto refused = query(scanner, 1000);
  EXPECT_EQ(refused["type"], "error");
  EXPECT_NE(refused.value("message", "").find("Too many attempts"), std::string::npos) << refused.dump();
  EXPECT_TRUE(scanner.closed_by_server());
  // Fresh sockets of the same address share its budget.
  WsClient second(port(), "127.0.0.5");
  for (int i = 0; i < 10; ++i) EXPECT_EQ(query(second, 2000 + i * 100)["type"], "presence") << i;
  WsClient third(port(), "127.0.0.5");
  EXPECT_EQ(query(third, 5000)["type"], "error");
  // Another address is not affected.
  WsClient other(port(), "127.0.0.6");
  EXPECT_EQ(query(other, 0)["online"], json::array({"123456789"}));
}

TEST_F(Limits, AViewerFloodingItsHostIsTheOneDropped) {
  start();
  // A host that has stopped reading (busy with its accept prompt, or on a slow link).
  auto host = std::make_unique<WsClient>(port(), "127.0.0.1", 4096);
  host->send({{"type", "register"}, {"device_id", "123456789"}, {"device_key", key_of('a')}, {"name", "pc"}});
  host->expect("registered");
  std::string sid;
  auto viewer = connect_viewer(*host, sid, "127.0.0.7");
  auto flood = [&](int count) {
    for (int i = 0; i < count; ++i) {
      try {
        viewer->send({{"type", "ice"}, {"candidate", candidate_of(15000, i)}});
      } catch (const std::exception&) {
        return;  // dropped
      }
    }
  };
  auto host_online = [&] {
    WsClient presence(port(), "127.0.0.8");
    presence.send({{"type", "presence"}, {"ids", {"123456789"}}});
    return presence.expect("presence")["online"] == json::array({"123456789"});
  };
  // Before the host's offer nothing of the viewer's is relayed: the host stays.
  flood(600);
  EXPECT_TRUE(host_online());
  // After it, the viewer may send no faster than its host reads.
  host->send({{"type", "offer"}, {"sid", sid}, {"sdp", "o"}});
  viewer->expect("offer");
  flood(600);
  EXPECT_TRUE(viewer->closed_by_server());
  EXPECT_TRUE(host_online());
  // The host reads what was relayed, then the end of that session.
  std::optional<json> message;
  for (int i = 0; i < 2000 && (message = host->receive()) && (*message)["type"] == "ice"; ++i) {
  }
  ASSERT_TRUE(message);
  EXPECT_EQ((*message)["type"], "end");
  EXPECT_EQ((*message)["sid"], sid);
}

TEST_F(Limits, AViewerFloodingItsHostCannotGetTheHostsOtherViewersDropped) {
  start();
  // A host that has stopped reading, with a flooder and another viewer, both offered.
  auto host = std::make_unique<WsClient>(port(), "127.0.0.1", 4096);
  host->send({{"type", "register"}, {"device_id", "123456789"}, {"device_key", key_of('a')}, {"name", "pc"}});
  host->expect("registered");
  std::string flooder_sid, other_sid;
  auto flooder = connect_viewer(*host, flooder_sid, "127.0.0.7");
  auto other = connect_viewer(*host, other_sid, "127.0.0.9");
  for (const auto& [viewer, sid] : {std::pair{flooder.get(), flooder_sid}, std::pair{other.get(), other_sid}}) {
    host->send({{"type", "offer"}, {"sid", sid}, {"sdp", "o"}});
    viewer->expect("offer");
  }
  // The flooder fills what the host has not read past the limit, and is dropped for it.
  for (int i = 0; i < 600; ++i) {
    try {
      flooder->send({{"type", "ice"}, {"candidate", candidate_of(15000, i)}});
    } catch (const std::exception&) {
      break;  // dropped
    }
  }
  EXPECT_TRUE(flooder->closed_by_server());
  // What the host has not read is still past the limit, none of it the other viewer's.
  other->send({{"type", "ice"}, {"candidate", {{"candidate", "from the other viewer"}}}});
  // The host reads it all: the end of the flooder's session, then the other's candidate.
  bool flooder_ended = false;
  std::optional<json> candidate;
  for (int i = 0; i < 2000 && !candidate; ++i) {
    auto message = host->receive();
    ASSERT_TRUE(message) << "the host read " << i << " messages (the flooder's session "
                         << (flooder_ended ? "ended" : "not ended")
                         << ") and then nothing more: the other viewer's candidate never came";
    if ((*message)["type"] == "end" && (*message)["sid"] == other_sid)
      ADD_FAILURE() << "the other viewer's session was ended: " << message->dump();
    if ((*message)["type"] == "end" && (*message)["sid"] == flooder_sid) flooder_ended = true;
    if ((*message)["type"] == "ice" && (*message)["sid"] == other_sid) candidate = message;
  }
  ASSERT_TRUE(candidate);
  EXPECT_TRUE(flooder_ended) << "the flooder's session was not ended before the other's candidate";
  EXPECT_EQ((*candidate)["candidate"]["candidate"], "from the other viewer");
  // And the other viewer is still served.
  host->send({{"type", "ice"}, {"sid", other_sid}, {"candidate", {{"candidate", "from the host"}}}});
  EXPECT_EQ(other->expect("ice")["candidate"]["candidate"], "from the host");
}

TEST_F(Limits, DeviceKeysAreLowerCaseHex) {
  start();
  for (const auto& key :
       {std::string(64, ' '), std::string(64, 'A'), std::string(63, 'a') + "g", std::string(64, '0')}) {
    WsClient host(port());
    host.send({{"type", "register"}, {"device_id", "123456780"}, {"device_key", key}, {"name", "pc"}});
    auto reply = host.receive().value_or(json::object());
    if (key == std::string(64, '0')) {
      EXPECT_EQ(reply["type"], "registered") << reply.dump();
    } else {
      EXPECT_EQ(reply["type"], "error") << "key \"" << key << "\"";
      EXPECT_TRUE(host.closed_by_server());
    }
  }
}

}  // namespace
}  // namespace kestro::server::testing
