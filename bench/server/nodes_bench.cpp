// Several kestro-server nodes on one Redis and one PostgreSQL (started by nodes.sh, which
// passes their URLs): registers hosts spread over the nodes (registrations a second, memory
// per idle host socket on each node), runs viewer sessions whose host is on the viewer's
// own node or on another one (relay latency of each), then kills one node and times until
// every one of its hosts is registered again on the others (each host reconnects 3 s after
// losing its node, to another node, as through a load balancer that spreads them). With
// "attack" the relay phase runs beside the attack mix of attack_mix.hpp, each new
// connection of it to the next node, and the legitimate viewer and the owner's sign-ins
// beside it.
//
// The hosts run in processes of their own, each one thread with at most 12,500 hosts (a
// process may hold 20,000 descriptors here); the hosts the flooders keep busy run in one
// more, apart from the hosts the viewers time, and the viewers and the legitimate clients
// of the attack mix on this process's thread, the attack on a thread of its own. Each
// host process tells this one of every registration through a pipe.
//
// usage: nodes_bench STORE_URL REDIS_URL [nodes] [hosts] [viewers] [round trips] [mean ms between them] [attack]

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "attack_mix.hpp"
#include "process_stats.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using kestro::bench::cpu_seconds;
using kestro::bench::percentile;
using kestro::bench::rss_kib;
using kestro::bench::run_until;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kReconnectPause = std::chrono::seconds(3);
constexpr int kMostHostsPerProcess = 12500;
// Registrations a host process has under way at once: thousands of hosts of one thread
// opened at once are each served too late (the node closes a socket that says nothing
// for 10 s), where each real host has a computer of its own.
constexpr int kMostRegistering = 256;

struct Node {
  std::uint16_t port = 0;
  pid_t pid = -1;
  bool alive = true;
};

struct Shared {
  std::vector<Node> nodes;
  std::vector<pid_t> host_processes;
  int registered = 0;  // registrations, first and again
  int register_failures = 0;
  std::vector<int> host_node;           // the node each host is on now
  std::vector<Clock::time_point> back;  // when each host registered last
  int viewers_ready = 0;
  int viewers_done = 0;
  int viewer_failures = 0;
  std::map<std::string, int> failure_reasons;  // what a failed viewer met, by node: the first few kinds
  std::vector<double> within_ms;               // one way, host and viewer on one node
  std::vector<double> across_ms;               // one way, on two nodes
  int pace_ms = 1000;
  // With KESTRO_NODES_SAMPLES=FILE: every round trip's three stamps (us), for where the tail is.
  struct Sample {
    double sent, at_host, back;
    int viewer_node, host_node;
    bool across;
  };
  std::vector<Sample> samples;
};

double now_us() { return std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch()).count(); }
std::string device_id(int i) { return fmt::format("{:09}", 100000000 + i); }
// 16 hosts to an address: an address may claim 20 new device IDs an hour (on all nodes).
std::string host_address(int i) {
  const int a = i / 16;
  return fmt::format("127.1.{}.{}", a / 250, 1 + a % 250);
}
std::string viewer_address(int i) { return fmt::format("127.0.0.{}", 1 + i % 16); }

// What went wrong, or empty once the socket is open.
asio::awaitable<std::string> open_socket(websocket::stream<tcp::socket>& ws, std::uint16_t port,
                                         const std::string& source) {
  auto& socket = ws.next_layer();
  boost::system::error_code ec;
  socket.open(tcp::v4(), ec);
  if (!ec) socket.bind(tcp::endpoint(asio::ip::make_address(source), 0), ec);
  if (ec) co_return "bind: " + ec.message();
  auto [connect_error] =
      co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_tuple);
  if (connect_error) co_return "connect: " + connect_error.message();
  socket.set_option(tcp::no_delay(true), ec);
  auto [handshake_error] = co_await ws.async_handshake("127.0.0.1", "/ws", use_tuple);
  if (handshake_error) co_return "handshake: " + handshake_error.message();
  co_return "";
}

asio::awaitable<std::optional<json>> read_json(websocket::stream<tcp::socket>& ws, beast::flat_buffer& buffer) {
  buffer.clear();
  auto [error, size] = co_await ws.async_read(buffer, use_tuple);
  if (error) co_return std::nullopt;
  co_return json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
}

asio::awaitable<void> write_json(websocket::stream<tcp::socket>& ws, const json& message) {
  auto text = message.dump();
  co_await ws.async_write(asio::buffer(text), use_tuple);
}

// The host processes' side: the nodes' ports and the pipe to the bench.
struct HostSide {
  std::vector<std::uint16_t> ports;
  int report = -1;
  int refusals = 0;
  int registering = 0;
  std::deque<asio::steady_timer*> waiting;  // for a turn to register, in order
};

// Waits for a turn to register, or holds the turn until it goes out of scope.
class RegisterTurn {
 public:
  explicit RegisterTurn(HostSide& side) : side_(side) {}
  ~RegisterTurn() {
    if (!held_) return;
    if (side_.waiting.empty()) {
      --side_.registering;
      return;
    }
    // Handed on: the one woken holds it now.
    side_.waiting.front()->cancel();
    side_.waiting.pop_front();
  }
  RegisterTurn(const RegisterTurn&) = delete;
  RegisterTurn& operator=(const RegisterTurn&) = delete;
  asio::awaitable<void> wait() {
    held_ = true;
    if (side_.registering < kMostRegistering) {
      ++side_.registering;
      co_return;
    }
    asio::steady_timer turn(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    side_.waiting.push_back(&turn);
    co_await turn.async_wait(use_tuple);
  }

 private:
  HostSide& side_;
  bool held_ = false;
};

// A line to the bench: "r INDEX NODE NANOSECONDS" for a registration (steady clock, one
// for every process), "f" for a refused one. Short, so one write each.
void report(HostSide& side, const std::string& line) {
  std::string text = line + "\n";
  for (std::size_t done = 0; done < text.size();) {
    const auto written = ::write(side.report, text.data() + done, text.size() - done);
    if (written <= 0) _exit(0);  // the bench is gone
    done += static_cast<std::size_t>(written);
  }
}

// Another node for a host that lost its own: spread over the others by index, as a
// load balancer spreads its connections.
int other_node(int node, int index, int node_count) {
  if (node_count < 2) return node;
  return (node + 1 + (index / node_count) % (node_count - 1)) % node_count;
}

// A host: registers on its node, answers connects with an offer, echoes a timed candidate
// with its own stamp beside the viewer's; when its node goes it waits 3 s and registers on
// another node that is up.
asio::awaitable<void> host(HostSide& side, int index, int node) {
  auto executor = co_await asio::this_coro::executor;
  const int node_count = static_cast<int>(side.ports.size());
  int unreachable = 0;  // nodes tried in a row that did not take the connection
  for (;;) {
    websocket::stream<tcp::socket> ws(executor);
    std::optional<RegisterTurn> turn(std::in_place, side);
    co_await turn->wait();
    if (!(co_await open_socket(ws, side.ports[node], host_address(index))).empty()) {
      // Not there (killed): on to another at once, as a load balancer that checks its
      // nodes sends it; after a round of all of them, again after the pause.
      turn.reset();
      node = other_node(node, index, node_count);
      if (++unreachable < node_count) continue;
      unreachable = 0;
      asio::steady_timer pause(executor, kReconnectPause);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    unreachable = 0;
    co_await write_json(ws, {{"type", "register"},
                             {"device_id", device_id(index)},
                             {"device_key", fmt::format("{:064x}", index + 1)},
                             {"name", "bench"},
                             {"version", "bench"}});
    beast::flat_buffer buffer;
    auto registered = co_await read_json(ws, buffer);
    turn.reset();
    if (!registered || (*registered)["type"] != "registered") {
      if (side.refusals++ < 3)
        std::fprintf(stderr, "nodes_bench: a host was refused: %s\n",
                     registered ? registered->dump().c_str() : "closed");
      report(side, "f");
      // As the engine does: again after the pause.
      asio::steady_timer pause(executor, kReconnectPause);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    report(side,
           fmt::format("r {} {} {}", index, node,
                       std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count()));
    // As the engine does: a ping when the socket has been quiet for 20 s (the server closes
    // one that says nothing for 90 s).
    ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), std::chrono::seconds(40), true});
    for (;;) {
      auto message = co_await read_json(ws, buffer);
      if (!message) break;
      const auto& type = (*message)["type"];
      if (type == "connect") {
        co_await write_json(ws, {{"type", "offer"}, {"sid", (*message)["sid"]}, {"sdp", std::string(3000, 'o')}});
      } else if (type == "ice") {
        // An attacker's candidate is echoed as it came; only the bench viewers' are timed.
        const auto& candidate = (*message)["candidate"];
        if (!candidate.is_object() || !candidate.contains("t") || !candidate["t"].is_number() ||
            !candidate.contains("across") || !candidate["across"].is_boolean()) {
          co_await write_json(ws, {{"type", "ice"}, {"sid", (*message)["sid"]}, {"candidate", candidate}});
          continue;
        }
        co_await write_json(
            ws, {{"type", "ice"},
                 {"sid", (*message)["sid"]},
                 {"candidate", {{"t", now_us()}, {"sent", candidate["t"]}, {"across", candidate["across"]}}}});
      }
    }
    // Its node went, or closed the socket: as the engine does, again after the pause (on
    // another node when this one is gone).
    asio::steady_timer pause(executor, kReconnectPause);
    co_await pause.async_wait(use_tuple);
  }
}

// A process of hosts, until the bench ends it (or itself ends).
[[noreturn]] void run_hosts(HostSide side, const std::vector<int>& hosts) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  asio::io_context io(1);
  const int node_count = static_cast<int>(side.ports.size());
  for (int index : hosts) asio::co_spawn(io, host(side, index, index % node_count), asio::detached);
  io.run();
  _exit(0);
}

// The bench's side of one host process's pipe: every registration, as it comes.
asio::awaitable<void> read_reports(Shared& shared, asio::posix::stream_descriptor pipe) {
  asio::streambuf lines;
  for (;;) {
    auto [error, size] = co_await asio::async_read_until(pipe, lines, '\n', use_tuple);
    if (error) co_return;
    std::string line(asio::buffers_begin(lines.data()), asio::buffers_begin(lines.data()) + size - 1);
    lines.consume(size);
    if (line == "f") {
      ++shared.register_failures;
      continue;
    }
    int index = 0, node = 0;
    long long nanoseconds = 0;
    if (std::sscanf(line.c_str(), "r %d %d %lld", &index, &node, &nanoseconds) != 3 || index < 0 ||
        index >= static_cast<int>(shared.host_node.size()))
      continue;
    shared.host_node[index] = node;
    shared.back[index] = Clock::time_point(std::chrono::nanoseconds(nanoseconds));
    ++shared.registered;
  }
}

// A viewer: on the host's own node for even indexes, on the next node for odd ones.
asio::awaitable<void> viewer(Shared& shared, int index, int host_count, const std::unordered_set<int>& flooded,
                             int round_trips, bool* go) {
  auto executor = co_await asio::this_coro::executor;
  websocket::stream<tcp::socket> ws(executor);
  // Any host the flooders leave alone: a viewer's index says nothing of its host's node.
  int target = static_cast<int>(std::mt19937(index)() % static_cast<unsigned>(host_count));
  while (flooded.contains(target)) target = (target + 1) % host_count;
  const bool across = index % 2 == 1;
  const int node = (shared.host_node[target] + (across ? 1 : 0)) % static_cast<int>(shared.nodes.size());
  auto failed = [&](std::string_view what, const std::optional<json>& seen = std::nullopt) {
    ++shared.viewer_failures;
    std::string reason = fmt::format("node {} ({}): {}", node, across ? "across" : "within", what);
    if (seen) reason += ": " + seen->dump().substr(0, 120);
    ++shared.failure_reasons[reason];
  };
  if (auto error = co_await open_socket(ws, shared.nodes[node].port, viewer_address(index)); !error.empty())
    co_return failed(error);
  co_await write_json(ws,
                      {{"type", "connect"}, {"device_id", device_id(target)}, {"password", "x"}, {"client", "web"}});
  beast::flat_buffer buffer;
  auto pending = co_await read_json(ws, buffer);
  auto offer = co_await read_json(ws, buffer);
  if (!pending || (*pending)["type"] != "pending") co_return failed("no pending", pending);
  if (!offer || (*offer)["type"] != "offer") co_return failed("no offer", offer);
  ++shared.viewers_ready;
  asio::steady_timer timer(executor);
  while (!*go) {
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(use_tuple);
  }
  std::mt19937 random(index);
  for (int i = 0; i < round_trips; ++i) {
    timer.expires_after(std::chrono::milliseconds(shared.pace_ms / 2 + random() % std::max(1, shared.pace_ms)));
    co_await timer.async_wait(use_tuple);
    co_await write_json(ws, {{"type", "ice"}, {"candidate", {{"t", now_us()}, {"across", across}}}});
    auto back = co_await read_json(ws, buffer);
    if (!back || (*back)["type"] != "ice" || !(*back)["candidate"].contains("sent"))
      co_return failed(fmt::format("no echo of round trip {}", i + 1), back);
    // Both ways: to the host (its stamp less the viewer's), back (now less the host's).
    const double at_host = (*back)["candidate"]["t"];
    const double sent = (*back)["candidate"]["sent"];
    auto& one_way = across ? shared.across_ms : shared.within_ms;
    const double back_at = now_us();
    one_way.push_back((at_host - sent) / 1000.0);
    one_way.push_back((back_at - at_host) / 1000.0);
    shared.samples.push_back({sent, at_host, back_at, node, shared.host_node[target], across});
  }
  ++shared.viewers_done;
  co_await write_json(ws, {{"type", "end"}});
}

std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

bool log_has(const std::filesystem::path& log, std::string_view text) {
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line))
    if (line.find(text) != std::string::npos) return true;
  return false;
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: nodes_bench STORE_URL REDIS_URL [nodes] [hosts] [viewers] [round trips] [ms] [attack]\n");
    return 2;
  }
  const std::string store = argv[1];
  const std::string redis = argv[2];
  const int node_count = argc > 3 ? std::atoi(argv[3]) : 4;
  const int host_count = argc > 4 ? std::atoi(argv[4]) : 100000;
  const int viewer_count = argc > 5 ? std::atoi(argv[5]) : 2000;
  const int round_trips = argc > 6 ? std::atoi(argv[6]) : 20;
  Shared shared;
  if (argc > 7) shared.pace_ms = std::atoi(argv[7]);
  const bool with_attack = argc > 8 && std::string_view(argv[8]) == "attack";

  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  auto data = std::filesystem::temp_directory_path() / fmt::format("kestro-nodes-bench-{}", getpid());
  std::filesystem::create_directories(data);
  const auto per_address = std::to_string(host_count + viewer_count);
  // The machine's cores shared by its nodes, as when one node runs a core: each node hashes
  // passwords on its share, not on all of them.
  const auto hash_threads = std::to_string(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN) / std::max(1, node_count)));
  for (int i = 0; i < node_count; ++i) {
    Node node;
    node.port = free_port();
    const auto listen = fmt::format("127.0.0.1:{}", node.port);
    const auto folder = (data / fmt::format("node{}", i)).string();
    const auto log = (data / fmt::format("node{}.log", i)).string();
    node.pid = fork();
    if (node.pid == 0) {
      int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, STDERR_FILENO);
      execl(KESTRO_SERVER_PROGRAM, "kestro-server", "--listen", listen.c_str(), "--data", folder.c_str(), "--store",
            store.c_str(), "--redis", redis.c_str(), "--sockets-per-address", per_address.c_str(),
            "--connects-per-minute", per_address.c_str(), "--hash-threads", hash_threads.c_str(), nullptr);
      _exit(127);
    }
    shared.nodes.push_back(node);
  }
  for (int i = 0; i < node_count; ++i) {
    const auto log = data / fmt::format("node{}.log", i);
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!log_has(log, "bus: connected as node") && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!log_has(log, "bus: connected as node")) {
      std::fprintf(stderr, "nodes_bench: node %d did not come up (log %s)\n", i, log.c_str());
      for (auto& node : shared.nodes) kill(node.pid, SIGKILL);
      return 1;
    }
  }
  std::vector<long> baseline;
  for (auto& node : shared.nodes) baseline.push_back(rss_kib(node.pid));

  asio::io_context io(1);
  namespace attack_mix = kestro::bench::attack;
  attack_mix::Target target;
  for (const auto& node : shared.nodes) target.ports.push_back(node.port);
  target.data = data / "node0";  // the owner signs up there
  if (with_attack) {
    bool owner_made = false;
    asio::co_spawn(io, attack_mix::make_owner(target, &owner_made), asio::detached);
    run_until(io, [&] { return owner_made; }, std::chrono::seconds(60));
    if (attack_mix::owner_desk.empty()) std::fprintf(stderr, "nodes_bench: the owner's account could not be made\n");
  }
  shared.host_node.resize(host_count);
  shared.back.resize(host_count);
  for (int i = 0; i < host_count; ++i) shared.host_node[i] = i % node_count;
  // The hosts the flooders keep busy in a process of their own, the rest in processes of
  // at most kMostHostsPerProcess each.
  const auto flooded_list = with_attack ? attack_mix::flooded_hosts(host_count) : std::vector<int>();
  const std::unordered_set<int> flooded(flooded_list.begin(), flooded_list.end());
  std::vector<std::vector<int>> host_groups;
  const int timed_hosts = host_count - static_cast<int>(flooded.size());
  const int process_count = std::max(1, (timed_hosts + kMostHostsPerProcess - 1) / kMostHostsPerProcess);
  host_groups.resize(process_count);
  for (int i = 0, n = 0; i < host_count; ++i)
    if (!flooded.contains(i)) host_groups[static_cast<std::size_t>(n++) * process_count / timed_hosts].push_back(i);
  if (!flooded_list.empty()) host_groups.push_back(flooded_list);
  HostSide side;
  for (const auto& node : shared.nodes) side.ports.push_back(node.port);
  const auto register_start = Clock::now();
  // Whose CPU the registrations took: the host processes' (each one thread), and each node's.
  std::vector<double> node_cpu_before;
  for (auto& node : shared.nodes) node_cpu_before.push_back(cpu_seconds(node.pid));
  for (const auto& group : host_groups) {
    int ends[2];
    if (::pipe(ends) != 0) {
      std::perror("nodes_bench: pipe");
      return 1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
      ::close(ends[0]);
      side.report = ends[1];
      run_hosts(side, group);
    }
    ::close(ends[1]);
    shared.host_processes.push_back(pid);
    asio::co_spawn(io, read_reports(shared, asio::posix::stream_descriptor(io, ends[0])), asio::detached);
  }
  // Hosts refused or cut off try again 3 s later, as the engine does.
  run_until(io, [&] { return shared.registered >= host_count; }, std::chrono::seconds(600));
  const double register_seconds = std::chrono::duration<double>(Clock::now() - register_start).count();
  double client_cpu = 0;
  for (pid_t pid : shared.host_processes) client_cpu += cpu_seconds(pid);
  std::string register_cpu = fmt::format("{} host processes {:.0f} % in all", shared.host_processes.size(),
                                         100 * client_cpu / register_seconds);
  for (std::size_t i = 0; i < shared.nodes.size(); ++i)
    register_cpu += fmt::format(", node {} {:.0f} %", i,
                                100 * (cpu_seconds(shared.nodes[i].pid) - node_cpu_before[i]) / register_seconds);
  run_until(io, [] { return false; }, std::chrono::seconds(2));
  std::vector<double> per_socket;
  for (int i = 0; i < node_count; ++i) {
    const int on_node = static_cast<int>(std::count(shared.host_node.begin(), shared.host_node.end(), i));
    per_socket.push_back(on_node ? static_cast<double>(rss_kib(shared.nodes[i].pid) - baseline[i]) / on_node : 0);
  }

  bool go = false;
  for (int i = 0; i < viewer_count; ++i)
    asio::co_spawn(io, viewer(shared, i, host_count, flooded, round_trips, &go), asio::detached);
  run_until(
      io, [&] { return shared.viewers_ready + shared.viewer_failures >= viewer_count; }, std::chrono::seconds(120));
  // The attack has a thread of its own, so its clients do not delay the measured ones.
  attack_mix::Attack attack;
  attack_mix::Legit legit;
  std::optional<asio::io_context> attack_io(std::in_place, 1);
  std::thread attack_thread;
  if (with_attack) {
    attack_thread = attack_mix::run_beside(io, *attack_io, target, attack, legit, host_count);
  }
  go = true;
  const double load = load_average();
  run_until(
      io, [&] { return shared.viewers_done + shared.viewer_failures >= viewer_count; },
      std::chrono::seconds(60 + round_trips * shared.pace_ms * 2 / 1000));
  const double load_after = load_average();
  attack.stop = true;
  // What the legitimate clients saw while the attack ran: their calls still under way may
  // meet the node killed next.
  const auto legit_seen = legit;
  if (attack_thread.joinable()) attack_thread.join();
  attack_io.reset();  // the attackers' sockets close

  // Kill the first node; its hosts come back on the others.
  const int orphans = static_cast<int>(std::count(shared.host_node.begin(), shared.host_node.end(), 0));
  const std::vector<int> node_at_kill = shared.host_node;
  shared.nodes[0].alive = false;
  const auto killed = Clock::now();
  const double load_at_kill = load_average();
  kill(shared.nodes[0].pid, SIGKILL);
  waitpid(shared.nodes[0].pid, nullptr, 0);
  auto orphans_back = [&] {
    int count = 0;
    for (int i = 0; i < host_count; ++i)
      count += node_at_kill[i] == 0 && shared.back[i] > killed && shared.host_node[i] != 0;
    return count;
  };
  run_until(io, [&] { return orphans_back() >= orphans; }, std::chrono::seconds(120));
  double last_back = 0;
  for (int i = 0; i < host_count; ++i)
    if (node_at_kill[i] == 0 && shared.back[i] > killed)
      last_back = std::max(last_back, std::chrono::duration<double>(shared.back[i] - killed).count());

  std::printf(
      "nodes: %d on one Redis and one PostgreSQL; load average %.1f at the relay's start, %.1f at its end, on %ld "
      "cores\n",
      node_count, load, load_after, sysconf(_SC_NPROCESSORS_ONLN));
  const int first_registered = std::min(shared.registered, host_count);
  std::printf("hosts: %d of %d registered in %.2f s (%.0f a second), %d attempts refused and retried\n",
              first_registered, host_count, register_seconds, first_registered / register_seconds,
              shared.register_failures);
  if (!flooded.empty())
    std::printf("  the %zu hosts the flooders keep busy run in a process of their own; no viewer times them\n",
                flooded.size());
  std::printf("  CPU of one core while registering: %s\n", register_cpu.c_str());
  for (int i = 0; i < node_count; ++i) std::printf("  node %d: %.1f KiB per idle host socket\n", i, per_socket[i]);
  std::printf(
      "viewers: %d paired, %d failed; one-way relay ms within a node p50 %.2f p99 %.2f (%zu), across nodes "
      "p50 %.2f p99 %.2f (%zu)\n",
      shared.viewers_ready, shared.viewer_failures, percentile(shared.within_ms, 0.5),
      percentile(shared.within_ms, 0.99), shared.within_ms.size(), percentile(shared.across_ms, 0.5),
      percentile(shared.across_ms, 0.99), shared.across_ms.size());
  for (const auto& [reason, count] : shared.failure_reasons)
    std::printf("  %d viewers failed: %s\n", count, reason.c_str());
  if (with_attack) attack_mix::print_attack(attack, legit_seen);
  std::printf(
      "node killed (load average %.1f): %d of its %d hosts back on the others, the last %.2f s after the kill (each "
      "waits 3 s)\n",
      load_at_kill, orphans_back(), orphans, last_back);

  if (const char* path = std::getenv("KESTRO_NODES_SAMPLES")) {
    std::ofstream out(path);
    out << "sent,at_host,back,viewer_node,host_node,across\n";
    for (const auto& s : shared.samples)
      out << fmt::format("{:.0f},{:.0f},{:.0f},{},{},{}\n", s.sent, s.at_host, s.back, s.viewer_node, s.host_node,
                         s.across ? 1 : 0);
  }
  for (pid_t pid : shared.host_processes) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }

  for (auto& node : shared.nodes) {
    if (!node.alive) continue;
    node.alive = false;
    kill(node.pid, SIGTERM);
    waitpid(node.pid, nullptr, 0);
  }
  std::error_code ec;
  if (shared.viewer_failures > 0 || shared.register_failures > 0) {
    std::printf("the nodes' logs are kept in %s\n", data.c_str());
  } else {
    std::filesystem::remove_all(data, ec);
  }
  return !with_attack || attack_mix::attack_held(attack, legit_seen) ? 0 : 1;
}
