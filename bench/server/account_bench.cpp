// Starts build/kestro-server on loopback and measures the account API: sign-in throughput
// (bound by Argon2id, so given per hashing thread, one a core) and the latency of
// signed-in calls while 1,000 signed-in clients use the API at once.
//
// usage: account_bench [clients] [requests per client] [mean ms between requests] [hash threads]

#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "process_stats.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using kestro::bench::cpu_seconds;
using kestro::bench::percentile;
using kestro::bench::rss_kib;
using kestro::bench::run_until;

namespace {

// Delivers errors as the first element of a tuple instead of throwing, so a failed connection can
// be counted.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Client tokens are spread over these by remainder: 1,000 clients mean 20 sign-ins for each
// account.
constexpr int kAccounts = 50;         // the clients share these accounts, one sign-in each
constexpr int kLoginWorkers = 64;     // concurrent sign-ins while measuring their rate
constexpr int kSourceAddresses = 16;  // 127.0.0.1 to 127.0.0.16

std::string email_of(int account) { return fmt::format("bench{}@example.org", account); }

// One keep-alive HTTP connection.
class Client {
 public:
  Client(asio::any_io_executor executor, std::uint16_t port, int index)
      : stream_(executor), port_(port), index_(index) {}

  // Binds the source address before connecting, with port 0 so that the system picks the source
  // port. Index 17 gives 1 + 17 % 16 = 2, so that client calls from 127.0.0.2. The socket is
  // opened by hand because bind needs an open one.
  asio::awaitable<bool> open() {
    auto& socket = stream_.socket();
    boost::system::error_code ec;
    socket.open(tcp::v4(), ec);
    if (!ec)
      socket.bind(tcp::endpoint(asio::ip::make_address(fmt::format("127.0.0.{}", 1 + index_ % kSourceAddresses)), 0),
                  ec);
    if (ec) co_return false;
    auto [error] = co_await stream_.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), use_tuple);
    // Sends small requests at once instead of letting TCP hold them back to merge them, which
    // would distort the latencies. A failure to set it does not fail the connection.
    if (!error) socket.set_option(tcp::no_delay(true), ec);
    co_return !error;
  }

  // Status and body of one call; status 0 when the connection failed.
  asio::awaitable<std::pair<unsigned, json>> call(const std::string& path, const json* body,
                                                  const std::string& token = "") {
    // The body pointer also picks the method: null makes a GET, anything else a POST with JSON.
    // The 11 is HTTP/1.1.
    http::request<http::string_body> request{body ? http::verb::post : http::verb::get, "/api/account" + path, 11};
    request.set(http::field::host, "127.0.0.1");
    request.keep_alive(true);
    if (!token.empty()) request.set(http::field::authorization, "Bearer " + token);
    if (body) {
      request.set(http::field::content_type, "application/json");
      request.body() = body->dump();
    }
    // Sets Content-Length from the body, so it has to come after the body is filled in.
    request.prepare_payload();
    // One deadline covers both the write and the read, and is renewed on each call. When it
    // passes, the pending operation fails and the caller sees status 0.
    stream_.expires_after(std::chrono::seconds(60));
    auto [write_error, written] = co_await http::async_write(stream_, request, use_tuple);
    if (write_error) co_return std::pair<unsigned, json>{0, json()};
    http::response<http::string_body> response;
    // The buffer is a member because a read may take in bytes beyond this response, and these
    // belong to the next one on the same connection.
    auto [read_error, read] = co_await http::async_read(stream_, buffer_, response, use_tuple);
    if (read_error) co_return std::pair<unsigned, json>{0, json()};
    // Parsing with exceptions off turns a body that is not JSON into a discarded value, so the
    // status still reaches the caller.
    co_return std::pair<unsigned, json>{response.result_int(), json::parse(response.body(), nullptr, false)};
  }

 private:
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::uint16_t port_;
  int index_;
};

// Has no lock: the coroutines that change it all run on main's io_context, which is created for a
// single thread. main sets done back to 0 between phases, while failures adds up over the whole
// run. The coroutines hold it by reference, so it must outlive them.
struct Shared {
  std::uint16_t port = 0;
  int done = 0;
  int failures = 0;
  std::vector<std::string> tokens;
  std::vector<double> login_ms;
  std::vector<double> call_ms;
};

asio::awaitable<void> sign_up(Shared& shared, int account) {
  Client client(co_await asio::this_coro::executor, shared.port, account);
  if (!co_await client.open()) {
    ++shared.failures;
    co_return;
  }
  const json body = {{"email", email_of(account)}, {"password", "bench password"}};
  // The server takes a few sign-ups per hashing thread at a time and answers the rest
  // 503 (busy): those try again a moment later, as a person would.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto [status, answer] = co_await client.call("/signup", &body);
    if (status == 200) break;
    // Only a 503 is worth another try. The last attempt, number 99, gives up without a pause, so
    // there are at most 99 pauses of 200 ms, about 20 s, besides the calls themselves.
    if (status != 503 || attempt == 99) {
      ++shared.failures;
      break;
    }
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  ++shared.done;
}

// The code is taken by value so that the coroutine's frame holds its own copy, whatever happens to
// the caller's map.
asio::awaitable<void> verify(Shared& shared, int account, std::string code) {
  Client client(co_await asio::this_coro::executor, shared.port, account);
  if (!co_await client.open()) {
    ++shared.failures;
    co_return;
  }
  const json body = {
      {"email", email_of(account)}, {"code", code}, {"password", "bench password"}, {"label", "Benchmark"}};
  auto [status, answer] = co_await client.call("/verify", &body);
  if (status != 200) ++shared.failures;
  ++shared.done;
}

// Signs in until the wanted number of tokens is reached.
asio::awaitable<void> login_worker(Shared& shared, int worker, int* next, int wanted) {
  Client client(co_await asio::this_coro::executor, shared.port, worker);
  if (!co_await client.open()) {
    ++shared.failures;
    co_return;
  }
  // All workers draw from one counter. Nothing suspends between the check and the increment, so
  // each index is claimed once, and with 1,000 wanted the last one handed out is 999.
  while (*next < wanted) {
    const int index = (*next)++;
    // Index 57 signs in to account 7, as 57 % 50 = 7.
    const json body = {{"email", email_of(index % kAccounts)}, {"password", "bench password"}, {"label", "Benchmark"}};
    // The clock starts after the connection is open, so the latency covers the request, any wait
    // for a hashing thread, and the hash.
    const auto start = Clock::now();
    auto [status, answer] = co_await client.call("/login", &body);
    if (status != 200 || !answer.contains("token")) {
      ++shared.failures;
      co_return;
    }
    shared.login_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // The slot is the number of the client that will use the token. main has already sized the
    // vector, so completion in a different order does no harm.
    shared.tokens[index] = answer["token"];
  }
  ++shared.done;
}

// One signed-in client: its own connection, requests at random intervals.
asio::awaitable<void> signed_in_client(Shared& shared, int index, int requests, int pace_ms, const bool* go) {
  auto executor = co_await asio::this_coro::executor;
  Client client(executor, shared.port, index);
  if (!co_await client.open()) {
    ++shared.failures;
    co_return;
  }
  asio::steady_timer timer(executor);
  // Holds the open connection idle until main sets the flag, checking every 10 ms, so that
  // connecting is not part of the measured phase. The flag lives in main and must outlast this
  // loop.
  while (!*go) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(use_tuple);
  }
  // Seeding with the index gives each client its own sequence of pauses, repeated on the next run
  // with the same standard library.
  std::mt19937 random(static_cast<unsigned>(index));
  // The rate is the inverse of the mean, so pauses average pace_ms milliseconds. A draw of 200.5
  // becomes 200,500 microseconds below, which keeps the fraction.
  std::exponential_distribution<double> pause(1.0 / pace_ms);
  static const char* kPaths[] = {"", "/support", "/history"};
  for (int i = 0; i < requests; ++i) {
    timer.expires_after(std::chrono::microseconds(static_cast<long>(pause(random) * 1000)));
    co_await timer.async_wait(use_tuple);
    const auto start = Clock::now();
    // Rotates through the three paths from a different start for neighbouring clients: client 4
    // begins at 4 % 3 = 1, /support, then takes /history, then the account itself.
    auto [status, answer] = co_await client.call(kPaths[(index + i) % 3], nullptr, shared.tokens[index]);
    // A failed client stops at once and counts as one failure, never also as done. main relies on
    // this when it adds the two to see whether all have ended.
    if (status != 200) {
      ++shared.failures;
      co_return;
    }
    shared.call_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  ++shared.done;
}

// Maps each recipient to the six-digit code in their message. A folder that cannot be opened gives
// an empty map instead of an exception, so main can poll before the first message exists.
std::map<std::string, std::string> codes_in(const std::filesystem::path& outbox) {
  std::map<std::string, std::string> codes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(outbox, ec)) {
    if (entry.path().extension() != ".eml") continue;
    std::ifstream in(entry.path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::smatch to;
    std::smatch code;
    // Both the recipient line and the code must be found, so a message that is still incomplete is
    // left out and can be picked up by a later scan.
    if (std::regex_search(text, to, std::regex(R"(\r\nTo: (\S+)\r\n)")) &&
        std::regex_search(text, code, std::regex(R"(code is (\d{6}))")))
      codes[to[1].str()] = code[1].str();
  }
  return codes;
}

void report(const char* name, const std::vector<double>& values) {
  std::printf("%s: %zu calls, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", name, values.size(), percentile(values, 0.50),
              percentile(values, 0.99), percentile(values, 1.0));
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int requests = argc > 2 ? std::atoi(argv[2]) : 20;
  // At least 1, because the clients divide by it to get their pause rate.
  const int pace_ms = argc > 3 ? std::max(1, std::atoi(argv[3])) : 200;
  // hardware_concurrency() may return 0 when it cannot tell, which the clamp turns into 1. A
  // machine with 16 hardware threads gets 8.
  const int hash_threads =
      argc > 4 ? std::atoi(argv[4]) : static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));

  // Raises the soft limit on open files to the hard one, since each client holds a socket. The
  // server needs as many and inherits the limit through fork and exec.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  if (sodium_init() < 0) return 1;

  // One hash on this thread, for reference.
  const auto hash_start = Clock::now();
  char hash[crypto_pwhash_STRBYTES];
  constexpr int kReferenceHashes = 5;
  // Averages five hashes to even out noise. The 14 is the length of the password text and must
  // change with it.
  for (int i = 0; i < kReferenceHashes; ++i) {
    if (crypto_pwhash_str(hash, "bench password", 14, crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
      return 1;
  }
  const double hash_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - hash_start).count() / kReferenceHashes;

  auto data = std::filesystem::temp_directory_path() / fmt::format("kestro-account-bench-{}", getpid());
  std::filesystem::create_directories(data);
  // Derived from the process id so that runs side by side seldom collide: id 12345 gives 20000 +
  // 12352 = 32352. The result lies between 20000 and 39999.
  const std::uint16_t port = 20000 + (getpid() + 7) % 20000;
  const auto listen = fmt::format("127.0.0.1:{}", port);
  const auto threads = std::to_string(hash_threads);
  pid_t server = fork();
  if (server == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    // Both sign-in limits are set to a million so that the hashing, not the limiter, bounds the
    // measured rate.
    execl(KESTRO_SERVER_PROGRAM, "kestro-server", "--listen", listen.c_str(), "--data", data.c_str(),
          "--sign-ins-per-minute", "1000000", "--sign-ins-per-account", "1000000", "--hash-threads", threads.c_str(),
          nullptr);
    // Reached only when exec fails. _exit leaves without running the parent's exit handlers or
    // flushing its copied output buffers.
    _exit(127);
  }
  // Up once it accepts connections.
  kestro::bench::wait_until_accepting(port);

  asio::io_context io(1);
  auto keep_running = asio::make_work_guard(io);  // between phases nothing else keeps it alive
  Shared shared;
  shared.port = port;
  shared.tokens.resize(clients);
  for (int i = 0; i < kAccounts; ++i) asio::co_spawn(io, sign_up(shared, i), asio::detached);
  run_until(io, [&] { return shared.done >= kAccounts; }, std::chrono::seconds(120));
  std::map<std::string, std::string> codes;
  // The condition stores every scan in codes, so the map that ends the wait is the one the verify
  // step uses.
  run_until(io, [&] { return (codes = codes_in(data / "outbox")).size() >= kAccounts; }, std::chrono::seconds(30));
  shared.done = 0;
  for (int i = 0; i < kAccounts; ++i) asio::co_spawn(io, verify(shared, i, codes[email_of(i)]), asio::detached);
  run_until(io, [&] { return shared.done >= kAccounts; }, std::chrono::seconds(120));
  if (shared.failures) std::printf("setting up the accounts failed %d times\n", shared.failures);

  // Sign-ins: a token for every client.
  shared.done = 0;
  int next = 0;
  // Read after the accounts are set up, so that sign-up hashing is not charged to the sign-ins.
  const double login_cpu_start = cpu_seconds(server);
  const auto login_start = Clock::now();
  for (int i = 0; i < kLoginWorkers; ++i) asio::co_spawn(io, login_worker(shared, i, &next, clients), asio::detached);
  run_until(io, [&] { return shared.done + shared.failures >= kLoginWorkers; }, std::chrono::seconds(600));
  const double login_seconds = std::chrono::duration<double>(Clock::now() - login_start).count();
  const double login_cpu = cpu_seconds(server) - login_cpu_start;

  // Signed-in calls from every client at once.
  shared.done = 0;
  // Failures are never reset, so the wait below subtracts the earlier ones and counts only clients
  // of this phase.
  const int failures_before = shared.failures;
  bool go = false;
  for (int i = 0; i < clients; ++i)
    asio::co_spawn(io, signed_in_client(shared, i, requests, pace_ms, &go), asio::detached);
  // The condition is never true, so this simply runs the loop for two seconds while the clients
  // connect.
  run_until(io, [] { return false; }, std::chrono::seconds(2));  // every connection open
  go = true;
  const double api_cpu_start = cpu_seconds(server);
  const auto api_start = Clock::now();
  run_until(io, [&] { return shared.done + shared.failures - failures_before >= clients; }, std::chrono::seconds(300));
  const double api_seconds = std::chrono::duration<double>(Clock::now() - api_start).count();
  const double api_cpu = cpu_seconds(server) - api_cpu_start;
  // Must be read while the server is still alive, and so before the signal below.
  const long rss = rss_kib(server);

  kill(server, SIGTERM);
  // Waits for the server to exit before its data folder is deleted, so that it is no longer
  // writing there.
  waitpid(server, nullptr, 0);
  std::filesystem::remove_all(data);

  std::printf("Argon2id (interactive limits) on one core of this machine: %.1f ms a hash\n", hash_ms);
  std::printf(
      "sign-ins: %zu in %.2f s = %.1f a second with %d hashing threads (%.1f a second per thread); "
      "server CPU %.0f%% of a core\n",
      shared.login_ms.size(), login_seconds, shared.login_ms.size() / login_seconds, hash_threads,
      shared.login_ms.size() / login_seconds / hash_threads, 100 * login_cpu / login_seconds);
  // The 64 in the label is kLoginWorkers written out, so the two must change together.
  report("sign-in latency with 64 at once", shared.login_ms);
  // The CPU share is relative to one core and can pass 100%: 3 s of CPU time in 2 s gives 150%.
  std::printf("signed-in calls: %d clients, %.0f calls a second for %.2f s; server CPU %.0f%% of a core; RSS %ld KiB\n",
              clients, shared.call_ms.size() / api_seconds, api_seconds, 100 * api_cpu / api_seconds, rss);
  report("signed-in call latency (GET account, support desk, history)", shared.call_ms);
  if (shared.failures) std::printf("failures: %d\n", shared.failures);
  return shared.failures ? 1 : 0;
}
