// Measures what an idle, registered engine costs: the process's CPU time over a quiet
// period (default 30 s) with the product's timers, against a loopback server in the
// same process that only answers pings. Usage: engine_idle_bench [seconds]

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "engine/engine.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Adds user and system time over every thread of the process, so the loopback server's share is
// counted with the engine's. User time of 2 s 500,000 us and system time of 0 s 250,000 us give
// 2.75.
double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

// Voluntary switches (a thread blocked) plus involuntary ones (it was preempted), summed since the
// process began, so main takes the difference of two readings.
long context_switches() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_nvcsw + ru.ru_nivcsw;
}

int pings = 0;

// Serves a single connection: the first message is taken as the registration without being parsed
// and gets a fixed reply. The acceptor is held by reference and must outlive the coroutine.
kestro::awaitable<void> serve(tcp::acceptor& acceptor) {
  auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  websocket::stream<beast::tcp_stream> ws(std::move(sock));
  co_await ws.async_accept(asio::use_awaitable);
  // Beast handles control frames only while a read is in progress, so the read loop below is what
  // lets pings be counted and answered.
  ws.control_callback([](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) ++pings;
  });
  beast::flat_buffer buf;
  co_await ws.async_read(buf, asio::use_awaitable);  // register
  std::string registered = R"({"type":"registered","ice_servers":[]})";
  co_await ws.async_write(asio::buffer(registered), asio::use_awaitable);
  for (;;) {
    buf.clear();
    auto [rec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  char dir_template[] = "/tmp/kestro-idle-XXXXXX";
  // mkdtemp fills in the X's in place, so the array must be writable, and from here on it holds
  // the real path.
  if (!mkdtemp(dir_template)) return 1;
  setenv("KESTRO_DATA_DIR", dir_template, 1);

  asio::io_context server_ctx;
  // Port 0 lets the system pick a free port, which is read back for the engine's URL.
  tcp::acceptor acceptor(server_ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(server_ctx, serve(acceptor), asio::detached);
  std::thread server_thread([&] { server_ctx.run(); });

  asio::io_context engine_ctx;
  // Keeps run() from returning in the threads below while the engine has nothing queued.
  auto work = asio::make_work_guard(engine_ctx);
  auto events = std::make_shared<kestro::EngineEventChannel>(engine_ctx, kestro::kUnbounded);
  kestro::EngineConfig config;
  config.server = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/ws";
  config.version = "bench";
  auto handle = kestro::start_engine(std::move(config), events, engine_ctx.get_executor());
  if (!handle) {
    std::fprintf(stderr, "start_engine: %s\n", handle.error().to_string().c_str());
    return 1;
  }
  std::thread threads[2] = {std::thread([&] { engine_ctx.run(); }), std::thread([&] { engine_ctx.run(); })};

  std::this_thread::sleep_for(std::chrono::seconds(2));  // connect and register
  // The baselines come after the connect pause, which keeps start-up cost out of the result.
  const double cpu0 = cpu_seconds();
  const long cs0 = context_switches();
  const int pings0 = pings;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // Taken before printing. For example, 0.015 s of CPU over 30 s prints as 15.000 ms and 0.0500%.
  const double cpu = cpu_seconds() - cpu0;
  std::printf("idle %d s: CPU %.3f ms (%.4f%% of one core), %ld context switches, %d pings\n", seconds, cpu * 1e3,
              cpu / seconds * 100.0, context_switches() - cs0, pings - pings0);

  *handle = kestro::EngineHandle();
  // The work guard is still held, so without stop() the joins below would wait forever.
  engine_ctx.stop();
  server_ctx.stop();
  for (auto& t : threads) t.join();
  server_thread.join();
  std::filesystem::remove_all(dir_template);
  return 0;
}
