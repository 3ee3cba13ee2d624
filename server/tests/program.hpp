#pragma once
// The real build/kestro-server as a child process on loopback, its log kept for the test,
// and a blocking HTTP client for the account API.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kestro::server::testing {

// Waits until pred holds; false after limit (only a failing test waits that long).
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class ServerProgram {
 public:
  ServerProgram() = default;
  ServerProgram(const ServerProgram&) = delete;
  ServerProgram& operator=(const ServerProgram&) = delete;
  ~ServerProgram() { stop(); }

  // Starts build/kestro-server with --listen 127.0.0.1:0 --data data and args; false when
  // it did not come up.
  bool start(const std::filesystem::path& data, std::vector<std::string> args = {}) {
    const char* bin_dir = std::getenv("KESTRO_BINARY_DIR");
    std::string binary = std::string(bin_dir ? bin_dir : "build") + "/kestro-server";
    std::vector<std::string> argv_text = {binary, "--listen", "127.0.0.1:0", "--data", data.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      pid_ = -1;
      return false;
    }
    reader_ = std::thread([this, fd = fds[0]] {
      FILE* err = ::fdopen(fd, "r");
      char line[4096];
      while (std::fgets(line, sizeof line, err)) {
        std::lock_guard lock(mutex_);
        log_.emplace_back(line);
        changed_.notify_all();
      }
      std::fclose(err);
      std::lock_guard lock(mutex_);
      ended_ = true;
      changed_.notify_all();
    });
    auto line = wait_for_log(R"(listening on 127\.0\.0\.1:(\d+))");
    if (!line) return false;
    std::smatch m;
    std::regex_search(*line, m, std::regex(R"(listening on 127\.0\.0\.1:(\d+))"));
    port_ = static_cast<std::uint16_t>(std::stoi(m[1].str()));
    return true;
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
  }

  std::uint16_t port() const { return port_; }

  // The first log line (from the start) matching pattern, waiting for it.
  std::optional<std::string> wait_for_log(const std::string& pattern,
                                          std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::regex re(pattern);
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    changed_.wait_for(lock, limit, [&] {
      for (const auto& line : log_) {
        if (std::regex_search(line, re)) {
          found = line;
          return true;
        }
      }
      return ended_;
    });
    return found;
  }
  std::string log() {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& line : log_) all += line;
    return all;
  }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> log_;
  bool ended_ = false;
};

struct ApiReply {
  unsigned status = 0;
  nlohmann::json body;
  std::map<std::string, std::string> headers;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// One HTTP request on a fresh connection from source (a loopback address).
inline ApiReply http_call(std::uint16_t port, boost::beast::http::verb method, const std::string& target,
                          const std::string& body, const std::map<std::string, std::string>& headers = {},
                          const std::string& source = "127.0.0.1") {
  namespace net = boost::asio;
  namespace http = boost::beast::http;
  using tcp = net::ip::tcp;
  net::io_context io;
  tcp::socket socket(io);
  socket.open(tcp::v4());
  socket.bind(tcp::endpoint(net::ip::make_address(source), 0));
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  timeval tv{30, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  http::request<http::string_body> request{method, target, 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [name, value] : headers) request.set(name, value);
  if (method == http::verb::post) {
    request.set(http::field::content_type, "application/json");
    request.body() = body;
  }
  request.prepare_payload();
  http::write(socket, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  boost::beast::error_code ec;
  http::read(socket, buffer, response, ec);
  ApiReply reply;
  if (ec) return reply;
  reply.status = response.result_int();
  for (const auto& field : response) reply.headers[std::string(field.name_string())] = std::string(field.value());
  reply.body = nlohmann::json::parse(response.body(), nullptr, false);
  return reply;
}

}  // namespace kestro::server::testing
