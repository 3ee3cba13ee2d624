// Starts build/kestro-server on loopback, opens 10,000 registered idle host sockets and
// then 1,000 viewer sessions, and reports the server's memory per idle socket and the
// one-way relay latency (host to viewer and viewer to host) through the server. With
// "attack" the relay phase runs beside the attack mix (attack_mix.hpp) from addresses of
// its own, and the server's memory is read before the attack and after it.
//
// usage: server_bench [hosts] [viewers] [round trips per viewer] [mean ms between round trips] [attack]

#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "attack_mix.hpp"
#include "kestro_version.hpp"
#include "process_stats.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using kestro::bench::cpu_seconds;
using kestro::bench::percentile;
using kestro::bench::rss_kib;
using kestro::bench::run_until;

namespace {

namespace attack_mix = kestro::bench::attack;
using attack_mix::device_id;
using attack_mix::open_socket_from;
using attack_mix::read_json;
using attack_mix::use_tuple;
using attack_mix::write_json;
constexpr int kSourceAddresses = 16;  // 127.0.0.1 to 127.0.0.16
int pace_ms = 1000;                   // mean time between one viewer's round trips

struct Shared {
  std::uint16_t port = 0;
  int registered = 0;
  int register_failures = 0;
  int viewers_ready = 0;
  int viewers_done = 0;
  int viewer_failures = 0;
  std::vector<double> host_to_viewer_ms;
  std::vector<double> viewer_to_host_ms;
};

double now_us() { return std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch()).count(); }

std::string source_address(int i) { return fmt::format("127.0.0.{}", 1 + i % kSourceAddresses); }
// The server lets one address register only 20 new device IDs an hour: the hosts come
// from 127.1.x.y, 16 to an address.
constexpr int kHostsPerAddress = 16;
std::string host_address(int i) {
  const int a = i / kHostsPerAddress;
  return fmt::format("127.1.{}.{}", a / 250, 1 + a % 250);
}

asio::awaitable<bool> open_socket(websocket::stream<tcp::socket>& ws, Shared& shared, int index) {
  co_return co_await open_socket_from(ws, shared.port, source_address(index));
}

// A host: registers, then answers every connect with an offer and echoes every viewer
// candidate back with a fresh time stamp.
asio::awaitable<void> host(Shared& shared, int index) {
  websocket::stream<tcp::socket> ws(co_await asio::this_coro::executor);
  if (!co_await open_socket_from(ws, shared.port, host_address(index))) {
    ++shared.register_failures;
    co_return;
  }
  {
    const json out = {{"type", "register"},
                      {"device_id", device_id(index)},
                      {"device_key", fmt::format("{:064x}", index + 1)},
                      {"name", "bench"},
                      {"version", kestro::kVersion}};
    co_await write_json(ws, out);
  }
  beast::flat_buffer buffer;
  auto registered = co_await read_json(ws, buffer);
  if (!registered || (*registered)["type"] != "registered") {
    ++shared.register_failures;
    co_return;
  }
  ++shared.registered;
  // As the engine does: a ping when the socket has been quiet for 20 s (the server closes
  // one that says nothing for 90 s, which took every idle host before the memory after
  // the attack was read).
  ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), std::chrono::seconds(40), true});
  for (;;) {
    auto message = co_await read_json(ws, buffer);
    if (!message) co_return;
    const auto& type = (*message)["type"];
    if (type == "connect") {
      // The person at this host has not answered yet (the accept prompt is open).
      if ((*message)["password"] == "prompt") continue;
      if ((*message)["password"] != "bench") {
        // As a real host does: the server counts these per device and address.
        const json out = {{"type", "reject"}, {"sid", (*message)["sid"]}, {"reason", "Invalid ID or password"}};
        co_await write_json(ws, out);
        continue;
      }
      {
        const json out = {{"type", "offer"}, {"sid", (*message)["sid"]}, {"sdp", std::string(3000, 'o')}};
        co_await write_json(ws, out);
      }
    } else if (type == "ice") {
      const auto& candidate = (*message)["candidate"];
      // An attacker's candidate is echoed as it came; only legitimate ones are timed.
      if (!candidate.is_object() || !candidate.contains("t")) {
        const json out = {{"type", "ice"}, {"sid", (*message)["sid"]}, {"candidate", candidate}};
        co_await write_json(ws, out);
        continue;
      }
      const double sent = candidate["t"];
      shared.viewer_to_host_ms.push_back((now_us() - sent) / 1000.0);
      {
        const json out = {{"type", "ice"}, {"sid", (*message)["sid"]}, {"candidate", {{"t", now_us()}}}};
        co_await write_json(ws, out);
      }
    }
  }
}

// A viewer: connects to one host, waits for the offer, then makes round trips at a steady
// pace: its candidate to the host, the host's candidate back.
asio::awaitable<void> viewer(Shared& shared, int index, int host_count, int round_trips, bool* go) {
  auto executor = co_await asio::this_coro::executor;
  websocket::stream<tcp::socket> ws(executor);
  auto failed = [&] { ++shared.viewer_failures; };
  if (!co_await open_socket(ws, shared, index + 7)) co_return failed();
  {
    const json out = {{"type", "connect"},
                      {"device_id", device_id((index * 7919) % host_count)},
                      {"password", "bench"},
                      {"client", "web"}};
    co_await write_json(ws, out);
  }
  beast::flat_buffer buffer;
  auto pending = co_await read_json(ws, buffer);
  auto offer = co_await read_json(ws, buffer);
  if (!pending || !offer || (*offer)["type"] != "offer") co_return failed();
  ++shared.viewers_ready;
  asio::steady_timer timer(executor);
  while (!*go) {
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(use_tuple);
  }
  std::mt19937 random(index);
  for (int i = 0; i < round_trips; ++i) {
    // About 100 ms apart, spread out so the sessions do not move in lock step.
    timer.expires_after(std::chrono::milliseconds(pace_ms / 2 + random() % std::max(1, pace_ms)));
    co_await timer.async_wait(use_tuple);
    {
      const json out = {{"type", "ice"}, {"candidate", {{"t", now_us()}}}};
      co_await write_json(ws, out);
    }
    auto back = co_await read_json(ws, buffer);
    if (!back || (*back)["type"] != "ice") co_return failed();
    const double sent = (*back)["candidate"]["t"];
    shared.host_to_viewer_ms.push_back((now_us() - sent) / 1000.0);
  }
  ++shared.viewers_done;
  {
    const json out = {{"type", "end"}};
    co_await write_json(ws, out);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int host_count = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int viewer_count = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int round_trips = argc > 3 ? std::atoi(argv[3]) : 20;
  if (argc > 4) pace_ms = std::atoi(argv[4]);
  const bool with_attack = argc > 5 && std::string_view(argv[5]) == "attack";

  // Every socket is a descriptor here and in the server (which inherits the limit).
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < static_cast<rlim_t>(host_count + viewer_count + 200)) {
    std::fprintf(stderr, "server_bench: the descriptor limit %lu is too low\n",
                 static_cast<unsigned long>(limit.rlim_cur));
    return 1;
  }

  auto data = std::filesystem::temp_directory_path() / fmt::format("kestro-server-bench-{}", getpid());
  std::filesystem::create_directories(data);
  const std::uint16_t port = 20000 + getpid() % 20000;
  const auto listen = fmt::format("127.0.0.1:{}", port);
  const auto per_address = std::to_string(host_count + viewer_count);
  pid_t server = fork();
  if (server == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);  // the server logs every connect; not wanted here
    execl(KESTRO_SERVER_PROGRAM, "kestro-server", "--listen", listen.c_str(), "--data", data.c_str(),
          "--sockets-per-address", per_address.c_str(), "--connects-per-minute", per_address.c_str(), nullptr);
    _exit(127);
  }
  if (!kestro::bench::wait_until_accepting(port)) {
    std::fprintf(stderr, "server_bench: the server does not accept connections\n");
    kill(server, SIGKILL);
    return 1;
  }
  const long baseline = rss_kib(server);

  asio::io_context io(1);
  Shared shared;
  shared.port = port;
  attack_mix::Target target;
  target.ports = {port};
  target.data = data;
  if (with_attack) {
    bool owner_made = false;
    asio::co_spawn(io, attack_mix::make_owner(target, &owner_made), asio::detached);
    run_until(io, [&] { return owner_made; }, std::chrono::seconds(60));
    if (attack_mix::owner_desk.empty()) std::fprintf(stderr, "server_bench: the owner's account could not be made\n");
  }
  const auto register_start = Clock::now();
  for (int i = 0; i < host_count; ++i) asio::co_spawn(io, host(shared, i), asio::detached);
  run_until(io, [&] { return shared.registered + shared.register_failures >= host_count; }, std::chrono::seconds(120));
  const double register_seconds = std::chrono::duration<double>(Clock::now() - register_start).count();
  // Let the server settle (freed handshake buffers) before reading its memory.
  run_until(io, [] { return false; }, std::chrono::seconds(1));
  const long with_hosts = rss_kib(server);

  bool go = false;
  const auto connect_start = Clock::now();
  for (int i = 0; i < viewer_count; ++i)
    asio::co_spawn(io, viewer(shared, i, host_count, round_trips, &go), asio::detached);
  run_until(
      io, [&] { return shared.viewers_ready + shared.viewer_failures >= viewer_count; }, std::chrono::seconds(120));
  const double connect_seconds = std::chrono::duration<double>(Clock::now() - connect_start).count();
  const long with_viewers = rss_kib(server);
  // The attack has a thread of its own, so its clients do not delay the measured ones.
  attack_mix::Attack attack;
  attack_mix::Legit legit;
  std::optional<asio::io_context> attack_io(std::in_place, 1);
  std::thread attack_thread;
  const long before_attack = rss_kib(server);
  if (with_attack) {
    attack_thread = attack_mix::run_beside(io, *attack_io, target, attack, legit, host_count);
  }
  go = true;
  const auto relay_start = Clock::now();
  const double server_cpu_start = cpu_seconds(server);
  const double bench_cpu_start = cpu_seconds(getpid());
  run_until(
      io, [&] { return shared.viewers_done + shared.viewer_failures >= viewer_count; }, std::chrono::seconds(300));
  const double relay_seconds = std::chrono::duration<double>(Clock::now() - relay_start).count();
  const double server_cpu = cpu_seconds(server) - server_cpu_start;
  const double bench_cpu = cpu_seconds(getpid()) - bench_cpu_start;
  const long after_relay = rss_kib(server);
  attack.stop = true;
  if (attack_thread.joinable()) attack_thread.join();
  // The attackers' sockets close with their context; then the server should give back
  // what the attack made it hold.
  const long during_attack = rss_kib(server);
  attack_io.reset();
  long after_attack = rss_kib(server);
  const auto settle_start = Clock::now();
  if (with_attack) {
    run_until(
        io,
        [&] {
          after_attack = rss_kib(server);
          return after_attack <= before_attack + 10 * 1024;
        },
        std::chrono::seconds(60));
  }
  const double settle_seconds = std::chrono::duration<double>(Clock::now() - settle_start).count();

  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  std::filesystem::remove_all(data);

  std::printf("hosts registered: %d of %d in %.2f s (%d failed)\n", shared.registered, host_count, register_seconds,
              shared.register_failures);
  std::printf("server RSS: %ld KiB at start, %ld KiB with the hosts, %ld KiB with the viewers too\n", baseline,
              with_hosts, with_viewers);
  if (shared.registered > 0) {
    std::printf("memory per idle host socket: %.1f KiB\n",
                static_cast<double>(with_hosts - baseline) / shared.registered);
  }
  std::printf("server RSS after the relay phase: %ld KiB\n", after_relay);
  if (with_attack) {
    attack_mix::print_attack(attack, legit);
    std::printf("server RSS: %ld KiB before the attack, %ld KiB at its end, %ld KiB %.1f s after it\n", before_attack,
                during_attack, after_attack, settle_seconds);
  }
  std::printf("viewer sessions up to the offer: %d of %d in %.2f s (%d failed)\n", shared.viewers_ready, viewer_count,
              connect_seconds, shared.viewer_failures);
  auto report = [](const char* name, const std::vector<double>& values) {
    std::printf("relay %s: %zu messages, p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", name, values.size(),
                percentile(values, 0.50), percentile(values, 0.99), percentile(values, 1.0));
  };
  std::printf("relay phase: %.2f s; CPU used: server %.0f%% of a core, this client %.0f%%\n", relay_seconds,
              100 * server_cpu / relay_seconds, 100 * bench_cpu / relay_seconds);
  report("viewer->host", shared.viewer_to_host_ms);
  report("host->viewer", shared.host_to_viewer_ms);
  const bool attack_held =
      !with_attack || (attack_mix::attack_held(attack, legit) && after_attack <= before_attack + 10 * 1024);
  return shared.register_failures == 0 && shared.viewer_failures == 0 && attack_held ? 0 : 1;
}
