#pragma once
// Real Redis and HAProxy servers for the tests of several nodes, each run by the test in a
// temporary folder: Redis on a Unix socket only, HAProxy on a free loopback port.

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loopback_port.hpp"

namespace kestro::server::testing {

// Runs argv with its output in log; -1 when it could not be started.
inline pid_t spawn_logged(const std::vector<std::string>& args, const std::filesystem::path& log) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out);
  return pid;
}

inline void end_process(pid_t& pid, int signal_number = SIGTERM) {
  if (pid <= 0) return;
  ::kill(pid, signal_number);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

class RedisServer {
 public:
  // tcp_port: also on loopback TCP (IPv4 and, where there is one, IPv6), reached by name.
  explicit RedisServer(std::filesystem::path folder, std::uint16_t tcp_port = 0)
      : folder_(std::move(folder)), tcp_port_(tcp_port) {}
  ~RedisServer() { stop(); }

  std::string socket_path() const { return (folder_ / "redis.sock").string(); }
  std::string url() const { return "unix://" + socket_path(); }
  std::string tcp_url() const { return "redis://localhost:" + std::to_string(tcp_port_); }

  // Starts it (again, on the same socket) and waits until it answers.
  bool start() {
    if (pid_ > 0) return true;
    std::vector<std::string> args{"redis-server",  "--port",      std::to_string(tcp_port_),
                                  "--unixsocket",  socket_path(), "--unixsocketperm",
                                  "700",           "--save",      "",
                                  "--appendonly",  "no",          "--dir",
                                  folder_.string()};
    // "-" marks an address that may be missing.
    if (tcp_port_ != 0) args.insert(args.end(), {"--bind", "127.0.0.1", "-::1"});
    pid_ = spawn_logged(args, folder_ / "redis.log");
    if (pid_ <= 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (command({"PING"}) == "PONG") return true;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    return false;
  }
  void stop() { end_process(pid_); }

  // One command's answer as text (integers as digits); nullopt on failure or nil.
  std::optional<std::string> command(const std::vector<std::string>& args) const {
    redisContext* context = redisConnectUnix(socket_path().c_str());
    std::optional<std::string> answer;
    if (context && !context->err) {
      std::vector<const char*> argv;
      std::vector<std::size_t> lengths;
      for (const auto& arg : args) {
        argv.push_back(arg.data());
        lengths.push_back(arg.size());
      }
      auto* reply = static_cast<redisReply*>(
          redisCommandArgv(context, static_cast<int>(argv.size()), argv.data(), lengths.data()));
      if (reply) {
        if (reply->type == REDIS_REPLY_STRING || reply->type == REDIS_REPLY_STATUS)
          answer = std::string(reply->str, reply->len);
        else if (reply->type == REDIS_REPLY_INTEGER)
          answer = std::to_string(reply->integer);
        freeReplyObject(reply);
      }
    }
    if (context) redisFree(context);
    return answer;
  }

 private:
  std::filesystem::path folder_;
  std::uint16_t tcp_port_ = 0;
  pid_t pid_ = -1;
};

inline bool port_answers(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// HAProxy in front of the nodes, for WebSocket and HTTP alike: it takes the first node
// that is up (so a test knows which one) and checks each on /healthz.
class Haproxy {
 public:
  explicit Haproxy(std::filesystem::path folder) : folder_(std::move(folder)) {}
  ~Haproxy() { stop(); }

  // per_address: open connections one client address may have through the proxy, for all
  // nodes together (0: no cap); balance: how it picks a node.
  bool start(const std::vector<std::uint16_t>& nodes, unsigned per_address = 0, const std::string& balance = "first") {
    port_ = free_port();
    std::ofstream config(folder_ / "haproxy.cfg");
    config << "global\n  maxconn 2000\n"
           << "defaults\n  mode http\n  timeout connect 2s\n  timeout client 120s\n  timeout server 120s\n"
           << "  timeout tunnel 1h\n  option forwardfor\n  option redispatch\n  retries 3\n"
           << "frontend kestro\n  bind 127.0.0.1:" << port_ << "\n  default_backend nodes\n";
    if (per_address > 0) {
      config << "  stick-table type ip size 1m expire 10m store conn_cur\n"
             << "  tcp-request connection track-sc0 src\n"
             << "  tcp-request connection reject if { sc0_conn_cur gt " << per_address << " }\n";
    }
    config << "backend nodes\n  balance " << balance
           << "\n  option httpchk GET /healthz\n  http-check expect status 200\n"
           << "  default-server check inter 500ms fall 2 rise 1\n";
    for (std::size_t i = 0; i < nodes.size(); ++i) config << "  server node" << i << " 127.0.0.1:" << nodes[i] << "\n";
    config.close();
    pid_ = spawn_logged({"haproxy", "-db", "-f", (folder_ / "haproxy.cfg").string()}, folder_ / "haproxy.log");
    if (pid_ <= 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (port_answers(port_)) return true;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    return false;
  }
  void stop() { end_process(pid_); }
  std::uint16_t port() const { return port_; }
  std::string log() const {
    std::ifstream in(folder_ / "haproxy.log");
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  std::filesystem::path folder_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace kestro::server::testing
