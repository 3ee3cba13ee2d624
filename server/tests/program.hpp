#pragma once
// The real build/kestro-server as a child process on loopback (server_process.hpp), its log
// kept for the test, and a blocking HTTP client for the account API.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server_process.hpp"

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

// kestro-server with --data data and args after "--listen 127.0.0.1:0".
class ServerProgram : public kestro::testing::ServerProcess {
 public:
  bool start(const std::filesystem::path& data, std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"--data", data.string()});
    return ServerProcess::start(args);
  }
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
    if (!headers.contains("Content-Type")) request.set(http::field::content_type, "application/json");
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
