// The engine against the real signalling server (build/kestro-server): it registers,
// goes online, and a viewer's request reaches it and is answered with an offer.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <regex>

#include "harness.hpp"

extern char** environ;

namespace kestro::test {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The server process, stopped and reaped at the end of the test.
class ServerProcess {
 public:
  bool start(const std::filesystem::path& data) {
    const char* bin_dir = std::getenv("KESTRO_BINARY_DIR");
    std::string binary = std::string(bin_dir ? bin_dir : "build") + "/kestro-server";
    if (::access(binary.c_str(), X_OK) != 0) return false;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    std::string data_arg = data.string();
    const char* argv[] = {binary.c_str(), "--listen", "127.0.0.1:0", "--data", data_arg.c_str(), nullptr};
    int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      pid_ = -1;
      return false;
    }
    // Its first log lines name the port it listens on.
    FILE* err = ::fdopen(fds[0], "r");
    char line[1024];
    std::regex listening(R"(listening on 127\.0\.0\.1:(\d+))");
    while (std::fgets(line, sizeof line, err)) {
      std::cmatch m;
      if (std::regex_search(line, m, listening)) {
        port_ = static_cast<unsigned short>(std::stoi(m[1].str()));
        break;
      }
    }
    // Keep draining its log so it never blocks on a full pipe.
    drain_ = std::thread([err] {
      char buf[1024];
      while (std::fgets(buf, sizeof buf, err)) {
      }
      std::fclose(err);
    });
    return port_ != 0;
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    if (drain_.joinable()) drain_.join();
  }
  unsigned short port() const { return port_; }

 private:
  pid_t pid_ = -1;
  unsigned short port_ = 0;
  std::thread drain_;
};

// A viewer on the server's viewer leg, blocking, with a read time limit.
class Viewer {
 public:
  explicit Viewer(unsigned short port) : ws_(io_) {
    auto& sock = ws_.next_layer();
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{10, 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ws_.handshake(fmt::format("127.0.0.1:{}", port), "/ws");
  }
  void send(const json& j) { ws_.write(asio::buffer(j.dump())); }
  json read() {
    beast::flat_buffer buf;
    ws_.read(buf);
    return json::parse(beast::buffers_to_string(buf.data()));
  }
  json expect(const std::string& type) {
    for (;;) {
      auto j = read();
      if (j["type"] == type) return j;
    }
  }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
};

TEST(RealServer, RegistersAndServesAViewer) {
  TempDir server_data;
  ServerProcess server;
  ASSERT_TRUE(server.start(server_data.path)) << "kestro-server did not start";
  EngineRig rig;
  auto cfg = rig.config();
  cfg.server = fmt::format("ws://127.0.0.1:{}/ws", server.port());
  cfg.auto_accept = true;
  rig.start(std::move(cfg));
  auto online = rig.log.wait_for<event::Online>();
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

}  // namespace
}  // namespace kestro::test
