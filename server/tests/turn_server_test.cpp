// The TURN credentials handed out work with a real coturn that shares the secret.

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "harness.hpp"
#include "loopback_port.hpp"

namespace kestro::server::testing {
namespace {

// Runs a program to its end (at most timeout); its exit code, or -1.
int run(const std::vector<std::string>& args, std::chrono::seconds timeout) {
  pid_t pid = fork();
  if (pid == 0) {
    // The pointers borrow the strings in args, which stay alive in the child's copy of memory
    // until execvp replaces it. The list must end with a null pointer.
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execvp(argv[0], argv.data());
    // Reached only if execvp fails. _exit skips the exit handlers and the buffered output the
    // child inherited from the test process; 127 is the shell's code for a command not found.
    _exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child is still running, so this polls every 20 ms
  // until it ends or the deadline passes.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // The killed child still has to be waited for, or it would remain as a zombie.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Keeps a coturn process running for the lifetime of the object. The constructor returns right
// after the fork, so the server may not be listening yet and callers have to retry.
class TurnServer {
 public:
  TurnServer(std::uint16_t port, const std::string& secret) {
    pid_ = fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      auto listening_port = std::to_string(port);
      auto auth_secret = "--static-auth-secret=" + secret;
      execlp("turnserver", "turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
             ("--listening-port=" + listening_port).c_str(), "--use-auth-secret", auth_secret.c_str(),
             "--realm=kestro.test", "--no-cli", "--no-tls", "--no-dtls", "--allow-loopback-peers", "--log-file=stdout",
             nullptr);
      _exit(127);
    }
  }
  ~TurnServer() {
    // If fork failed, pid_ is -1, and kill with -1 would signal every process the user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

bool have(const char* program) {
  return run({"sh", "-c", std::string("command -v ") + program}, std::chrono::seconds(5)) == 0;
}

TEST(TurnServer, AllocatesWithTheHandedOutCredentials) {
  if (!have("turnserver") || !have("turnutils_uclient")) GTEST_SKIP() << "coturn is not installed";
  const auto turn_port = free_port();
  // The same secret goes to coturn here and to the settings below. The credentials our server
  // derives from it are accepted only if both sides agree.
  TurnServer turn(turn_port, "north-wind");

  TempDir dir;
  Settings settings;
  settings.data_dir = dir.path();
  settings.turn_urls = {fmt::format("turn:127.0.0.1:{}", turn_port)};
  settings.turn_secret = "north-wind";
  RunningServer server(settings);
  json registered;
  auto host = register_host(server.port(), "123456789", key_of('a'), &registered);
  const std::string username = registered["ice_servers"][0]["username"];
  const std::string credential = registered["ice_servers"][0]["credential"];

  auto allocate = [&](const std::string& password) {
    return run({"turnutils_uclient", "-u", username, "-w", password, "-p", std::to_string(turn_port), "-y", "-n", "2",
                "-c", "127.0.0.1"},
               std::chrono::seconds(30));
  };
  // The TURN server may still be starting: give it a few tries.
  int status = -1;
  // Twenty tries with 250 ms between them allow about five seconds of waiting, plus the time of
  // the tries themselves.
  for (int attempt = 0; attempt < 20 && status != 0; ++attempt) {
    status = allocate(credential);
    if (status != 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_EQ(status, 0);
  // This comes after a successful allocation, so the failure is due to the altered password and
  // not to a server that is still starting.
  EXPECT_NE(allocate("not" + credential), 0);
}

}  // namespace
}  // namespace kestro::server::testing
