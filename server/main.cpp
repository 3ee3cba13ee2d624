// kestro-server: the signalling server and web site (see --help).

#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <thread>

#include "kestro_version.hpp"
#include "server.hpp"
#include "server_log.hpp"
#include "settings.hpp"

namespace {

// Each socket is a descriptor: take what the hard limit allows.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestro::server;
  auto command = parse_command_line(argc, argv);
  if (!command) {
    std::fprintf(stderr, "kestro-server: %s\n", command.error().to_string().c_str());
    return 2;
  }
  if (command->kind == Command::Kind::help) {
    std::fputs(help_text().c_str(), stdout);
    return 0;
  }
  if (command->kind == Command::Kind::version) {
    std::printf("kestro-server %s\n", kestro::kVersion);
    return 0;
  }
  raise_descriptor_limit();
  // SIGINT and SIGTERM stop the server from a thread of their own; SIGPIPE is never wanted.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto server = Server::create(std::move(command->settings), embedded_assets());
  if (!server) {
    std::fprintf(stderr, "kestro-server: %s\n", server.error().to_string().c_str());
    return 1;
  }
  std::thread waiter([&] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    server_log("stopping on signal {}", signal_number);
    (*server)->stop();
  });
  waiter.detach();
  (*server)->run();
  return 0;
}
