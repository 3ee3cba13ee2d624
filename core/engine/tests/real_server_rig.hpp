#pragma once
// A viewer on the real server's viewer leg, and the check that a host and its session
// outlive the time limits of the server and the engine.

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "harness.hpp"
#include "server_process.hpp"

namespace kestro::test {

// Blocking, with a read time limit; from a loopback address of its own choice.
class Viewer {
 public:
  explicit Viewer(unsigned short port, const std::string& source = "127.0.0.1") : ws_(io_) {
    namespace net = boost::asio;
    auto& sock = ws_.next_layer();
    sock.open(net::ip::tcp::v4());
    sock.bind(net::ip::tcp::endpoint(net::ip::make_address(source), 0));
    sock.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    timeval tv{10, 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ws_.handshake(fmt::format("127.0.0.1:{}", port), "/ws");
  }
  void send(const json& j) { ws_.write(asio::buffer(j.dump())); }
  json read() {
    boost::beast::flat_buffer buf;
    ws_.read(buf);
    return json::parse(boost::beast::buffers_to_string(buf.data()));
  }
  json expect(const std::string& type) {
    for (;;) {
      auto j = read();
      if (j["type"] == type) return j;
    }
  }

 private:
  asio::io_context io_;
  boost::beast::websocket::stream<asio::ip::tcp::socket> ws_;
};

// Starts the server with options and an auto-accepting engine against it, changed by
// adjust; the engine's Online event, or none when something did not start.
inline std::optional<event::Online> start_host_on_real_server(kestro::testing::ServerProcess& server,
                                                              const TempDir& data, EngineRig& rig,
                                                              std::vector<std::string> options = {},
                                                              const std::function<void(EngineConfig&)>& adjust = {}) {
  options.insert(options.begin(), {"--data", data.path.string()});
  if (!server.start(options)) {
    ADD_FAILURE() << "kestro-server did not start";
    return std::nullopt;
  }
  auto cfg = rig.config();
  cfg.server = fmt::format("ws://127.0.0.1:{}/ws", server.port());
  cfg.auto_accept = true;
  if (adjust) adjust(cfg);
  rig.start(std::move(cfg));
  return rig.log.wait_for<event::Online>();
}

// Connects a viewer to the engine's host, keeps the session for lifetime with the viewer
// pinging as the viewer page does, and checks that nothing ended on either side and that
// the whole path still carries a message at the end.
inline void expect_session_outlives(kestro::testing::ServerProcess& server, EngineRig& rig, const event::Online& online,
                                    std::chrono::milliseconds lifetime, std::chrono::milliseconds viewer_ping) {
  Viewer viewer(server.port());
  viewer.send(json{{"type", "connect"}, {"device_id", online.device_id}, {"password", online.password}});
  ASSERT_TRUE(rig.log.wait_for<event::SessionStarted>());
  viewer.expect("offer");
  // Time passing is what is tested here: the viewer sends only its pings meanwhile.
  const auto until = std::chrono::steady_clock::now() + lifetime;
  while (std::chrono::steady_clock::now() < until) {
    viewer.send(json{{"type", "ping"}});
    std::this_thread::sleep_for(
        std::min<std::chrono::nanoseconds>(viewer_ping, until - std::chrono::steady_clock::now()));
  }
  viewer.send(json{{"type", "answer"}, {"sdp", "late answer"}});
  auto session = rig.sessions->last();
  ASSERT_TRUE(session);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(session->m);
    return !session->answers.empty() && session->answers.back() == "late answer";
  }));
  EXPECT_EQ(server.log_count("host offline"), 0u) << server.log();
  EXPECT_EQ(server.log_count("closed: nothing received"), 0u) << server.log();
  while (auto ev = rig.log.next_event(10ms)) {
    EXPECT_FALSE(std::holds_alternative<event::Offline>(*ev)) << EventLog::engine_event_index_name(*ev);
    EXPECT_FALSE(std::holds_alternative<event::SessionEnded>(*ev)) << EventLog::engine_event_index_name(*ev);
  }
  EXPECT_FALSE(session->is_closed());
}

}  // namespace kestro::test
