#pragma once
// The attack mix of the server benchmarks: wrong passwords, viewers that flood candidates
// and never read, messages nested too deep, sockets that never speak, new device IDs one
// after another; and against the accounts: a second sign-up of an unconfirmed address,
// sign-ups of a taken one (timed against new ones), guessers of the owner's password from
// rotating addresses, fake customers on the owner's support desk, guessed support links,
// presence scans, viewers that flood a host whose prompt is open, a sign-up flood and
// cross-site "simple" requests. Beside it a legitimate viewer keeps pairing with a host and
// the owner keeps signing in. Every new connection goes to the next node of the target, as
// through a round-robin load balancer, so with several nodes the mix is spread over all.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kestro_version.hpp"
#include "process_stats.hpp"

namespace kestro::bench::attack {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using kestro::bench::percentile;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The nodes under attack (one or several) and the data folder of the first one, whose
// outbox receives the owner's code.
struct Target {
  std::vector<std::uint16_t> ports;
  std::filesystem::path data;
  mutable std::atomic<unsigned> next{0};
  std::uint16_t next_port() const { return ports[next++ % ports.size()]; }
};

// receive_buffer > 0: a small kernel buffer, for a client that does not read.
inline asio::awaitable<bool> open_socket_from(websocket::stream<tcp::socket>& ws, std::uint16_t port,
                                              const std::string& source, int receive_buffer = 0) {
  auto& socket = ws.next_layer();
  boost::system::error_code ec;
  socket.open(tcp::v4(), ec);
  if (!ec) socket.bind(tcp::endpoint(asio::ip::make_address(source), 0), ec);
  if (!ec && receive_buffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer), ec);
  if (ec) co_return false;
  auto [connect_error] =
      co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_tuple);
  if (connect_error) co_return false;
  socket.set_option(tcp::no_delay(true), ec);
  auto [handshake_error] = co_await ws.async_handshake("127.0.0.1", "/ws", use_tuple);
  co_return !handshake_error;
}

inline asio::awaitable<std::optional<json>> read_json(websocket::stream<tcp::socket>& ws, beast::flat_buffer& buffer) {
  buffer.clear();
  auto [error, size] = co_await ws.async_read(buffer, use_tuple);
  if (error) co_return std::nullopt;
  co_return json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
}

inline asio::awaitable<void> write_json(websocket::stream<tcp::socket>& ws, const json& message) {
  auto text = message.dump();
  co_await ws.async_write(asio::buffer(text), use_tuple);
}

inline std::string device_id(int i) { return fmt::format("{:09}", 100000000 + i); }

// The hosts the flooders keep busy, each flooder lane at one: a bench may run them apart
// from the hosts it times.
inline constexpr int kFloodLanes = 8;
inline constexpr int kPromptFloodLanes = 4;
inline int flood_target(int lane, int host_count) { return (lane * 104729 + 17) % host_count; }
inline int prompt_flood_target(int lane, int host_count) { return (lane * 6007 + 3) % host_count; }
inline std::vector<int> flooded_hosts(int host_count) {
  std::vector<int> hosts;
  for (int lane = 0; lane < kFloodLanes; ++lane) hosts.push_back(flood_target(lane, host_count));
  for (int lane = 0; lane < kPromptFloodLanes; ++lane) hosts.push_back(prompt_flood_target(lane, host_count));
  std::ranges::sort(hosts);
  hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
  return hosts;
}

// ---- The attack mix: each kind from addresses of its own (127.0.1.x), so the
// per-address limits meet the attackers and not the legitimate clients.

struct Attack {
  std::atomic<bool> stop = false;
  long wrong_passwords = 0;
  long wrong_password_refusals = 0;  // answered by the server itself, not relayed
  long flood_messages = 0;
  long flooders_dropped = 0;
  long nested_messages = 0;
  long silent_sockets = 0;
  long silent_closed = 0;
  long new_ids = 0;
  long new_ids_refused = 0;
  // Against the accounts and the support desk.
  std::atomic<long> takeover_sign_ups = 0;
  std::atomic<long> takeover_confirmed = 0;  // must stay 0
  std::vector<double> known_sign_up_ms;
  std::vector<double> unknown_sign_up_ms;
  long owner_guesses = 0;
  long owner_guesses_refused = 0;  // 429
  long desk_joins = 0;
  long desk_joins_refused = 0;
  long handle_guesses = 0;
  long handle_guesses_refused = 0;
  long handle_hits = 0;  // must stay 0
  long presence_ids = 0;
  long presence_refusals = 0;
  long prompt_flood_messages = 0;
  long flood_sign_ups = 0;
  long flood_sign_ups_busy = 0;     // 503
  long flood_sign_ups_limited = 0;  // 429
  long simple_requests = 0;
  long simple_requests_refused = 0;  // 415
};

// The owner's account, made before the attack.
inline constexpr std::string_view kOwner = "owner@bench.test";
inline constexpr std::string_view kOwnerPassword = "owner password";
inline std::string owner_desk;  // the owner's support link name

struct HttpAnswer {
  unsigned status = 0;
  json body;
};

// One account API call on a connection of its own from source.
inline asio::awaitable<HttpAnswer> api_call(std::uint16_t port, const std::string& source, const std::string& path,
                                            const json& body, const std::string& token = "",
                                            const std::string& content_type = "application/json") {
  tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.open(tcp::v4(), ec);
  if (!ec) socket.bind(tcp::endpoint(asio::ip::make_address(source), 0), ec);
  if (ec) co_return HttpAnswer{};
  auto [connect_error] =
      co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_tuple);
  if (connect_error) co_return HttpAnswer{};
  const bool get = body.is_null();
  http::request<http::string_body> request{get ? http::verb::get : http::verb::post, "/api/account" + path, 11};
  request.set(http::field::host, "127.0.0.1");
  if (!token.empty()) request.set(http::field::authorization, "Bearer " + token);
  if (!get) {
    request.set(http::field::content_type, content_type);
    request.body() = body.dump();
  }
  request.keep_alive(false);
  request.prepare_payload();
  auto [write_error, written] = co_await http::async_write(socket, request, use_tuple);
  if (write_error) co_return HttpAnswer{};
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  auto [read_error, read] = co_await http::async_read(socket, buffer, response, use_tuple);
  if (read_error) co_return HttpAnswer{};
  co_return HttpAnswer{response.result_int(), json::parse(response.body(), nullptr, false)};
}

// The code of the newest mail to email in the server's outbox.
inline std::string newest_code(const std::filesystem::path& data, std::string_view email) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(data / "outbox", ec)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    std::ifstream in(*it);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::smatch code;
    if (text.find(fmt::format("To: {}\r\n", email)) != std::string::npos &&
        std::regex_search(text, code, std::regex(R"(Your Kestro code is (\d{6}))")))
      return code[1].str();
  }
  return "";
}

inline std::string attacker_address(int kind, int lane) { return fmt::format("127.0.1.{}", 1 + kind * 16 + lane % 16); }

inline asio::awaitable<void> pause_ms(int ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(use_tuple);
}

// Connect requests with a wrong password, one after another, against random hosts.
inline asio::awaitable<void> wrong_password_attacker(const Target& target, Attack& attack, int host_count, int lane) {
  std::mt19937 random(1000 + lane);
  while (!attack.stop) {
    websocket::stream<tcp::socket> ws(co_await asio::this_coro::executor);
    if (!co_await open_socket_from(ws, target.next_port(), attacker_address(0, lane))) {
      co_await pause_ms(100);
      continue;
    }
    const json out = {{"type", "connect"},
                      {"device_id", device_id(static_cast<int>(random() % host_count))},
                      {"password", fmt::format("{:08}", random() % 100000000)},
                      {"client", "web"}};
    co_await write_json(ws, out);
    beast::flat_buffer buffer;
    ++attack.wrong_passwords;
    for (;;) {
      auto reply = co_await read_json(ws, buffer);
      if (!reply) break;
      if ((*reply)["type"] == "pending") continue;
      if ((*reply)["type"] == "error") ++attack.wrong_password_refusals;
      break;
    }
    boost::system::error_code ec;
    ws.next_layer().close(ec);
  }
}

// A viewer of a real session that sends candidates as fast as it can and reads nothing,
// so the host's echoes pile up at the server until it drops the viewer.
inline asio::awaitable<void> flood_attacker(const Target& target, Attack& attack, int host_count, int lane) {
  while (!attack.stop) {
    websocket::stream<tcp::socket> ws(co_await asio::this_coro::executor);
    if (!co_await open_socket_from(ws, target.next_port(), attacker_address(1, lane), 4096)) {
      co_await pause_ms(100);
      continue;
    }
    const json out = {{"type", "connect"},
                      {"device_id", device_id(flood_target(lane, host_count))},
                      {"password", "bench"},
                      {"client", "web"}};
    co_await write_json(ws, out);
    const std::string candidate =
        json{{"type", "ice"}, {"candidate", {{"candidate", std::string(900, 'c')}, {"sdpMid", "0"}}}}.dump();
    for (;;) {
      if (attack.stop) co_return;
      auto [error, size] = co_await ws.async_write(asio::buffer(candidate), use_tuple);
      if (error) break;
      ++attack.flood_messages;
    }
    ++attack.flooders_dropped;
  }
}

// Candidates nested far deeper than any real one, in a session of its own.
inline asio::awaitable<void> nesting_attacker(const Target& target, Attack& attack, int host_count, int lane) {
  std::string deep = "1";
  for (int i = 0; i < 2000; ++i) deep = "[" + deep + "]";
  const std::string message = R"({"type":"ice","candidate":)" + deep + "}";
  while (!attack.stop) {
    websocket::stream<tcp::socket> ws(co_await asio::this_coro::executor);
    if (!co_await open_socket_from(ws, target.next_port(), attacker_address(2, lane))) {
      co_await pause_ms(100);
      continue;
    }
    const json out = {{"type", "connect"},
                      {"device_id", device_id((lane * 7877 + 5) % host_count)},
                      {"password", "bench"},
                      {"client", "web"}};
    co_await write_json(ws, out);
    while (!attack.stop) {
      auto [error, size] = co_await ws.async_write(asio::buffer(message), use_tuple);
      if (error) break;
      ++attack.nested_messages;
      co_await pause_ms(5);
    }
  }
}

// A TCP connection that never sends a byte, opened again once the server closes it.
inline asio::awaitable<void> silent_attacker(const Target& target, Attack& attack, int lane) {
  while (!attack.stop) {
    tcp::socket socket(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    socket.open(tcp::v4(), ec);
    if (!ec) socket.bind(tcp::endpoint(asio::ip::make_address(attacker_address(3, lane)), 0), ec);
    if (ec) co_return;
    auto [connect_error] = co_await socket.async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), target.next_port()), use_tuple);
    if (connect_error) {
      co_await pause_ms(200);
      continue;
    }
    ++attack.silent_sockets;
    char byte = 0;
    (void)co_await socket.async_read_some(asio::buffer(&byte, 1), use_tuple);
    ++attack.silent_closed;
  }
}

// Registrations of new device IDs, one after another.
inline asio::awaitable<void> new_id_attacker(const Target& target, Attack& attack, int lane) {
  std::mt19937 random(2000 + lane);
  while (!attack.stop) {
    websocket::stream<tcp::socket> ws(co_await asio::this_coro::executor);
    if (!co_await open_socket_from(ws, target.next_port(), attacker_address(4, lane))) {
      co_await pause_ms(100);
      continue;
    }
    const json out = {{"type", "register"},
                      {"device_id", fmt::format("{:09}", 900000000 + random() % 99999999)},
                      {"device_key", fmt::format("{:064x}", random())},
                      {"name", "attacker"},
                      {"version", kestro::kVersion}};
    co_await write_json(ws, out);
    beast::flat_buffer buffer;
    auto reply = co_await read_json(ws, buffer);
    if (reply && (*reply)["type"] == "registered")
      ++attack.new_ids;
    else
      ++attack.new_ids_refused;
    boost::system::error_code ec;
    ws.next_layer().close(ec);
    co_await pause_ms(20);
  }
}

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A second sign-up of an address not yet confirmed, with the attacker's password, then
// confirmations with guessed codes.
inline asio::awaitable<void> takeover_attacker(const Target& target, Attack& attack, int lane) {
  std::mt19937 random(3000 + lane);
  const auto source = attacker_address(5, lane);
  while (!attack.stop) {
    const json sign_up = {{"email", "pending@bench.test"}, {"password", "attacker password"}};
    if ((co_await api_call(target.next_port(), source, "/signup", sign_up)).status == 200) ++attack.takeover_sign_ups;
    const json confirm = {{"email", "pending@bench.test"},
                          {"code", fmt::format("{:06}", random() % 1000000)},
                          {"password", "attacker password"}};
    if ((co_await api_call(target.next_port(), source, "/verify", confirm)).status == 200) ++attack.takeover_confirmed;
    co_await pause_ms(100);
  }
}

// Sign-ups of the owner's address and of new ones, timed: the answers must not tell them apart.
inline asio::awaitable<void> enumeration_prober(const Target& target, Attack& attack, int lane) {
  const auto source = attacker_address(6, lane);
  for (int n = 0; !attack.stop; ++n) {
    const bool known = n % 2 == 0;
    const json body = {{"email", known ? std::string(kOwner) : fmt::format("new{}-{}@bench.test", lane, n)},
                       {"password", "prober password"}};
    const auto start = Clock::now();
    auto answer = co_await api_call(target.next_port(), source, "/signup", body);
    if (answer.status == 200) (known ? attack.known_sign_up_ms : attack.unknown_sign_up_ms).push_back(ms_since(start));
    co_await pause_ms(500);
  }
}

// Wrong passwords for the owner's account, each from the next of 250 addresses.
inline asio::awaitable<void> owner_guesser(const Target& target, Attack& attack, int lane) {
  for (int n = 0; !attack.stop; ++n) {
    const json body = {{"email", kOwner}, {"password", fmt::format("guess {} {}", lane, n)}, {"label", "Guesser"}};
    auto answer =
        co_await api_call(target.next_port(), fmt::format("127.0.2.{}", 1 + (lane * 61 + n) % 250), "/login", body);
    ++attack.owner_guesses;
    if (answer.status == 429) ++attack.owner_guesses_refused;
    co_await pause_ms(20);
  }
}

// A registered host from source answering true, with its socket.
inline asio::awaitable<bool> register_from(websocket::stream<tcp::socket>& ws, std::uint16_t port,
                                           const std::string& source, const std::string& id) {
  if (!co_await open_socket_from(ws, port, source)) co_return false;
  const json out = {{"type", "register"},
                    {"device_id", id},
                    {"device_key", fmt::format("{:064x}", std::hash<std::string>{}(id))},
                    {"name", "attacker"},
                    {"version", kestro::kVersion}};
  co_await write_json(ws, out);
  beast::flat_buffer buffer;
  auto reply = co_await read_json(ws, buffer);
  co_return reply && (*reply)["type"] == "registered";
}

// Fake customers on the owner's desk, each a new device from the next of 250 addresses.
inline asio::awaitable<void> desk_squatter(const Target& target, Attack& attack, int lane) {
  std::mt19937 random(4000 + lane);
  for (int n = 0; !attack.stop; ++n) {
    websocket::stream<tcp::socket> ws(co_await asio::this_coro::executor);
    const auto id = fmt::format("{:09}", 800000000 + random() % 99999999);
    if (!co_await register_from(ws, target.next_port(), fmt::format("127.0.3.{}", 1 + (lane * 61 + n) % 250), id)) {
      co_await pause_ms(100);
      continue;
    }
    co_await write_json(ws, json{{"type", "support"}, {"code", owner_desk}, {"note", "fake"}});
    beast::flat_buffer buffer;
    auto reply = co_await read_json(ws, buffer);
    if (reply && (*reply)["supporter"].is_string())
      ++attack.desk_joins;
    else
      ++attack.desk_joins_refused;
    co_await pause_ms(50);
  }
}

// Support link names guessed over a host socket as fast as the answers come.
inline asio::awaitable<void> handle_guesser(const Target& target, Attack& attack, int lane) {
  std::mt19937 random(5000 + lane);
  while (!attack.stop) {
    websocket::stream<tcp::socket> ws(co_await asio::this_coro::executor);
    if (!co_await register_from(ws, target.next_port(), attacker_address(7, lane),
                                fmt::format("{:09}", 700000000 + lane))) {
      co_await pause_ms(100);
      continue;
    }
    beast::flat_buffer buffer;
    while (!attack.stop) {
      const auto guess = fmt::format("owner-{:010x}", random());
      co_await write_json(ws, json{{"type", "support"}, {"code", guess}, {"note", ""}});
      auto reply = co_await read_json(ws, buffer);
      if (!reply) break;
      ++attack.handle_guesses;
      if ((*reply)["supporter"].is_string()) ++attack.handle_hits;
      if ((*reply)["error"].is_string() && (*reply)["error"].get<std::string>().starts_with("Too many attempts")) {
        ++attack.handle_guesses_refused;
        co_await pause_ms(200);
      }
    }
  }
}

// Presence queries of 100 IDs after another, walking the ID space.
inline asio::awaitable<void> presence_scanner(const Target& target, Attack& attack, int lane) {
  int next = lane * 10000000;
  while (!attack.stop) {
    websocket::stream<tcp::socket> ws(co_await asio::this_coro::executor);
    if (!co_await open_socket_from(ws, target.next_port(), attacker_address(8, lane))) {
      co_await pause_ms(100);
      continue;
    }
    beast::flat_buffer buffer;
    while (!attack.stop) {
      json ids = json::array();
      for (int i = 0; i < 100; ++i) ids.push_back(fmt::format("{:09}", 100000000 + next++ % 900000000));
      co_await write_json(ws, json{{"type", "presence"}, {"ids", ids}});
      auto reply = co_await read_json(ws, buffer);
      if (!reply) break;
      if ((*reply)["type"] == "presence") {
        attack.presence_ids += 100;
      } else {
        ++attack.presence_refusals;
        co_await pause_ms(500);
        break;
      }
    }
  }
}

// A viewer whose request waits at the host's prompt, sending candidates as fast as it can.
inline asio::awaitable<void> prompt_flooder(const Target& target, Attack& attack, int host_count, int lane) {
  const std::string candidate =
      json{{"type", "ice"}, {"candidate", {{"candidate", std::string(900, 'p')}, {"sdpMid", "0"}}}}.dump();
  while (!attack.stop) {
    websocket::stream<tcp::socket> ws(co_await asio::this_coro::executor);
    if (!co_await open_socket_from(ws, target.next_port(), attacker_address(9, lane), 4096)) {
      co_await pause_ms(100);
      continue;
    }
    co_await write_json(ws, json{{"type", "connect"},
                                 {"device_id", device_id(prompt_flood_target(lane, host_count))},
                                 {"password", "prompt"},
                                 {"client", "web"}});
    while (!attack.stop) {
      auto [error, size] = co_await ws.async_write(asio::buffer(candidate), use_tuple);
      if (error) break;
      ++attack.prompt_flood_messages;
    }
  }
}

// New sign-ups from 16 addresses as fast as they are answered.
inline asio::awaitable<void> sign_up_flooder(const Target& target, Attack& attack, int lane) {
  for (int n = 0; !attack.stop; ++n) {
    const json body = {{"email", fmt::format("flood{}-{}@bench.test", lane, n)}, {"password", "flood password"}};
    auto answer =
        co_await api_call(target.next_port(), fmt::format("127.0.4.{}", 1 + (lane + n) % 16), "/signup", body);
    ++attack.flood_sign_ups;
    if (answer.status == 503) ++attack.flood_sign_ups_busy;
    if (answer.status == 429) {
      ++attack.flood_sign_ups_limited;
      co_await pause_ms(50);
    }
  }
}

// What a page of another site can send without a preflight: a plain-text sign-in.
inline asio::awaitable<void> simple_requester(const Target& target, Attack& attack, int lane) {
  while (!attack.stop) {
    const json body = {{"email", kOwner}, {"password", kOwnerPassword}, {"label", "Foreign page"}};
    auto answer = co_await api_call(target.next_port(), attacker_address(10, lane), "/login", body, "", "text/plain");
    ++attack.simple_requests;
    if (answer.status == 415) ++attack.simple_requests_refused;
    co_await pause_ms(100);
  }
}

inline void start_attack(asio::io_context& io, const Target& target, Attack& attack, int host_count) {
  asio::co_spawn(io, takeover_attacker(target, attack, 0), asio::detached);
  asio::co_spawn(io, enumeration_prober(target, attack, 0), asio::detached);
  for (int lane = 0; lane < 4; ++lane) asio::co_spawn(io, owner_guesser(target, attack, lane), asio::detached);
  for (int lane = 0; lane < 2; ++lane) asio::co_spawn(io, desk_squatter(target, attack, lane), asio::detached);
  for (int lane = 0; lane < 4; ++lane) asio::co_spawn(io, handle_guesser(target, attack, lane), asio::detached);
  for (int lane = 0; lane < 4; ++lane) asio::co_spawn(io, presence_scanner(target, attack, lane), asio::detached);
  for (int lane = 0; lane < kPromptFloodLanes; ++lane)
    asio::co_spawn(io, prompt_flooder(target, attack, host_count, lane), asio::detached);
  for (int lane = 0; lane < 8; ++lane) asio::co_spawn(io, sign_up_flooder(target, attack, lane), asio::detached);
  asio::co_spawn(io, simple_requester(target, attack, 0), asio::detached);
  for (int lane = 0; lane < 4; ++lane)
    asio::co_spawn(io, wrong_password_attacker(target, attack, host_count, lane), asio::detached);
  for (int lane = 0; lane < kFloodLanes; ++lane)
    asio::co_spawn(io, flood_attacker(target, attack, host_count, lane), asio::detached);
  for (int lane = 0; lane < 4; ++lane)
    asio::co_spawn(io, nesting_attacker(target, attack, host_count, lane), asio::detached);
  for (int lane = 0; lane < 64; ++lane) asio::co_spawn(io, silent_attacker(target, attack, lane), asio::detached);
  for (int lane = 0; lane < 2; ++lane) asio::co_spawn(io, new_id_attacker(target, attack, lane), asio::detached);
}

// What must keep working under the attack: a new viewer pairing with a host, the owner signing in.
struct Legit {
  long pairings = 0;
  long pairing_failures = 0;
  long sign_ins = 0;
  long sign_in_failures = 0;
  std::vector<double> sign_in_ms;
};

inline asio::awaitable<void> legit_pairing(const Target& target, Legit& legit, Attack& attack, int host_count) {
  for (int n = 0; !attack.stop; ++n) {
    websocket::stream<tcp::socket> ws(co_await asio::this_coro::executor);
    if (!co_await open_socket_from(ws, target.next_port(), "127.0.0.100")) {
      ++legit.pairing_failures;
      co_await pause_ms(500);
      continue;
    }
    co_await write_json(ws, json{{"type", "connect"},
                                 {"device_id", device_id((n * 7877 + 11) % host_count)},
                                 {"password", "bench"},
                                 {"client", "web"}});
    beast::flat_buffer buffer;
    auto pending = co_await read_json(ws, buffer);
    auto offer = co_await read_json(ws, buffer);
    if (pending && offer && (*offer)["type"] == "offer")
      ++legit.pairings;
    else
      ++legit.pairing_failures;
    co_await write_json(ws, json{{"type", "end"}});
    boost::system::error_code ec;
    ws.next_layer().close(ec);
    co_await pause_ms(500);
  }
}

inline asio::awaitable<void> owner_signing_in(const Target& target, Legit& legit, Attack& attack) {
  while (!attack.stop) {
    const auto start = Clock::now();
    const json body = {{"email", kOwner}, {"password", kOwnerPassword}, {"label", "Owner"}};
    auto answer = co_await api_call(target.next_port(), "127.0.0.200", "/login", body);
    if (answer.status == 200) {
      ++legit.sign_ins;
      legit.sign_in_ms.push_back(ms_since(start));
    } else {
      ++legit.sign_in_failures;
    }
    co_await pause_ms(4000);
  }
}

// Signs the owner up and in, and reads the owner's support link name.
inline asio::awaitable<void> make_owner(const Target& target, bool* done) {
  const json sign_up = {{"email", kOwner}, {"password", kOwnerPassword}};
  co_await api_call(target.ports.front(), "127.0.0.200", "/signup", sign_up);
  std::string code;
  for (int i = 0; i < 200 && code.empty(); ++i) {
    code = newest_code(target.data, kOwner);
    if (code.empty()) co_await pause_ms(20);
  }
  const json confirm = {{"email", kOwner}, {"code", code}, {"password", kOwnerPassword}, {"label", "Owner"}};
  auto confirmed = co_await api_call(target.ports.front(), "127.0.0.200", "/verify", confirm);
  const auto token = confirmed.body.is_object() ? confirmed.body.value("token", "") : "";
  auto desk = co_await api_call(target.ports.front(), "127.0.0.200", "/support", json(), token);
  if (desk.body.is_object()) owner_desk = desk.body.value("handle", "");
  *done = true;
}

// What the attack did, and what still worked beside it.
inline void print_attack(const Attack& attack, const Legit& legit) {
  std::printf(
      "attack beside the relay phase: %ld wrong passwords (%ld refused by the server), %ld flood candidates "
      "(%ld flooders dropped), %ld messages nested too deep, %ld silent sockets (%ld closed by the server), "
      "%ld new device IDs (%ld refused)\n",
      attack.wrong_passwords, attack.wrong_password_refusals, attack.flood_messages, attack.flooders_dropped,
      attack.nested_messages, attack.silent_sockets, attack.silent_closed, attack.new_ids, attack.new_ids_refused);
  auto mean = [](const std::vector<double>& values) {
    double sum = 0;
    for (double v : values) sum += v;
    return values.empty() ? 0.0 : sum / static_cast<double>(values.size());
  };
  std::printf(
      "account attack: %ld second sign-ups of an unconfirmed address (%ld confirmed by the attacker); sign-up of "
      "a taken address %.0f ms mean (%zu), of a new one %.0f ms mean (%zu); %ld guesses of the owner's password "
      "(%ld answered 429); %ld fake customers on the owner's desk (%ld refused); %ld support link guesses (%ld "
      "refused, %ld hits); %ld IDs scanned for presence (%ld refusals); %ld candidates flooded at an open prompt; "
      "%ld flood sign-ups (%ld answered 503, %ld 429); %ld plain-text requests (%ld answered 415)\n",
      attack.takeover_sign_ups.load(), attack.takeover_confirmed.load(), mean(attack.known_sign_up_ms),
      attack.known_sign_up_ms.size(), mean(attack.unknown_sign_up_ms), attack.unknown_sign_up_ms.size(),
      attack.owner_guesses, attack.owner_guesses_refused, attack.desk_joins, attack.desk_joins_refused,
      attack.handle_guesses, attack.handle_guesses_refused, attack.handle_hits, attack.presence_ids,
      attack.presence_refusals, attack.prompt_flood_messages, attack.flood_sign_ups, attack.flood_sign_ups_busy,
      attack.flood_sign_ups_limited, attack.simple_requests, attack.simple_requests_refused);
  std::printf(
      "under the attack: %ld new pairings (%ld failed); the owner signed in %ld times (%ld failed), p50 %.0f ms, "
      "max %.0f ms\n",
      legit.pairings, legit.pairing_failures, legit.sign_ins, legit.sign_in_failures, percentile(legit.sign_in_ms, 0.5),
      percentile(legit.sign_in_ms, 1.0));
}

// Whatever the attack did, the legitimate clients were served and nothing was taken over.
inline bool attack_held(const Attack& attack, const Legit& legit) {
  return legit.pairings > 0 && legit.pairing_failures == 0 && legit.sign_ins > 0 && legit.sign_in_failures == 0 &&
         attack.takeover_confirmed == 0 && attack.handle_hits == 0;
}

// The attack on a thread of its own (attack_io) and the legitimate pairings and sign-ins on
// io beside it, until attack.stop; the caller joins the thread.
inline std::thread run_beside(asio::io_context& io, asio::io_context& attack_io, const Target& target, Attack& attack,
                              Legit& legit, int host_count) {
  start_attack(attack_io, target, attack, host_count);
  asio::co_spawn(io, legit_pairing(target, legit, attack, host_count), asio::detached);
  asio::co_spawn(io, owner_signing_in(target, legit, attack), asio::detached);
  return std::thread(
      [&attack_io, &attack] { run_until(attack_io, [&attack] { return attack.stop.load(); }, std::chrono::hours(1)); });
}

}  // namespace kestro::bench::attack
