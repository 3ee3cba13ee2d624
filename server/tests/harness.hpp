#pragma once
// A real server on loopback (in this process, on its own thread) and small blocking
// WebSocket and HTTP clients for the tests.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "server.hpp"
#include "settings.hpp"

namespace kestro::server::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using nlohmann::json;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestro-server-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Fixture pages, so the tests do not depend on what ui/ holds.
inline AssetLookup fixture_assets(std::map<std::string, std::pair<std::string, std::string>> files) {
  auto shared = std::make_shared<decltype(files)>(std::move(files));
  return [shared](std::string_view path) -> std::optional<ui::Asset> {
    auto it = shared->find(std::string(path));
    if (it == shared->end()) return std::nullopt;
    return ui::Asset{it->second.first, it->second.second};
  };
}

class RunningServer {
 public:
  explicit RunningServer(Settings settings, AssetLookup assets = fixture_assets({})) {
    settings.listen_host = "127.0.0.1";
    settings.listen_port = 0;
    auto created = Server::create(std::move(settings), std::move(assets));
    if (!created) {
      ADD_FAILURE() << created.error().to_string();
      return;
    }
    server_ = std::move(*created);
    thread_ = std::thread([this] { server_->run(); });
  }
  ~RunningServer() { stop(); }
  void stop() {
    if (!server_) return;
    server_->stop();
    thread_.join();
    server_.reset();
  }
  std::uint16_t port() const { return server_ ? server_->port() : 0; }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

inline void set_receive_timeout(tcp::socket& socket, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A blocking WebSocket client; every read gives up after a few seconds so a missing
// message fails the test instead of hanging it.
class WsClient {
 public:
  // receive_buffer: the socket's receive buffer in bytes (0: the system's), small for a
  // reader that is to fall behind.
  explicit WsClient(std::uint16_t port, const std::string& source = "127.0.0.1", int receive_buffer = 0) : ws_(io_) {
    auto& socket = ws_.next_layer();
    socket.open(tcp::v4());
    if (receive_buffer > 0) socket.set_option(net::socket_base::receive_buffer_size(receive_buffer));
    socket.bind(tcp::endpoint(net::ip::make_address(source), 0));
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    set_receive_timeout(socket, 5);
    ws_.handshake("127.0.0.1", "/ws");
  }

  void send(const json& message) { send_text(message.dump()); }
  void send_text(const std::string& text) {
    ws_.text(true);
    ws_.write(net::buffer(text));
  }

  // The next text message, or nothing when the socket closed or nothing came in time.
  std::optional<json> receive() {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) {
      last_error_ = ec;
      return std::nullopt;
    }
    return json::parse(beast::buffers_to_string(buffer.data()));
  }

  // The next message, which must be of this type.
  json expect(const std::string& type) {
    auto message = receive();
    if (!message) {
      ADD_FAILURE() << "expected \"" << type << "\", got " << last_error_.message();
      return json::object();
    }
    EXPECT_EQ((*message)["type"], type) << message->dump();
    return *message;
  }

  // True when the server closes the socket (after any messages still queued).
  bool closed_by_server() {
    for (int i = 0; i < 64; ++i) {
      if (!receive())
        return last_error_ == websocket::error::closed || last_error_ == net::error::eof ||
               last_error_ == net::error::connection_reset;
    }
    return false;
  }
  websocket::close_reason close_reason() const { return ws_.reason(); }
  void close() {
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }
  // Drops the TCP connection without a close handshake.
  void drop() {
    beast::error_code ec;
    ws_.next_layer().close(ec);
  }
  beast::error_code last_error() const { return last_error_; }

 private:
  net::io_context io_;
  websocket::stream<tcp::socket> ws_;
  beast::error_code last_error_;
};

inline std::string key_of(char c) { return std::string(64, c); }

// Registers a host and waits for "registered".
inline std::unique_ptr<WsClient> register_host(std::uint16_t port, const std::string& id, const std::string& key,
                                               json* registered = nullptr) {
  auto host = std::make_unique<WsClient>(port);
  host->send(
      {{"type", "register"}, {"device_id", id}, {"device_key", key}, {"name", "test-pc"}, {"version", "0.13.0"}});
  auto reply = host->expect("registered");
  if (registered) *registered = reply;
  return host;
}

struct HttpReply {
  unsigned status = 0;
  std::string content_type;
  std::string body;
};

inline HttpReply http_get(std::uint16_t port, const std::string& target) {
  net::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  set_receive_timeout(socket, 5);
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, "127.0.0.1");
  http::write(socket, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  return {response.result_int(), std::string(response[http::field::content_type]), response.body()};
}

}  // namespace kestro::server::testing
