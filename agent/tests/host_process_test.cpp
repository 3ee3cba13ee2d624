// The --host role as a process: build/kestro with the real engine behind it, pointed at
// a loopback address where no server listens.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>

#include "agent_test_support.hpp"

// Runs the host program as a child process and judges it from outside, by its socket, log,
// host.json and exit code. The fixture writes a configuration into a temporary folder before
// anything is spawned, and each spawn gets a data folder of its own choosing but the same run
// folder and session. Waiting is done by polling in 10 ms steps up to the shared test limit. Pids
// are recorded at spawn and dropped once reaped, so teardown deals with what is left.
extern char** environ;

namespace kestro {
namespace {

using testing::LineClient;
using testing::read_file;

class HostProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = testing::make_temp_dir("kestro-host-process");
    ASSERT_FALSE(base_.empty());
    std::filesystem::create_directory(base_ / "data");
    std::filesystem::create_directory(base_ / "run");
    config_ = default_host_config();
    config_.server = "ws://127.0.0.1:9/ws";
    ASSERT_TRUE(write_host_config(config_, base_ / "data" / "host.json"));
  }
  void TearDown() override {
    // A reaped pid must not be in this list, since the system may have given its number to another
    // process. Waiting after the kill makes sure nothing still writes into the folder when it is
    // removed.
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(base_);
  }

  pid_t spawn_host(const std::filesystem::path& data_dir) {
    const std::string program = std::string(std::getenv("KESTRO_BINARY_DIR")) + "/kestro";
    // The environment is built from nothing instead of inherited. The folder and the session name
    // together decide the socket, here run/KestroHost-process-test, so two hosts with different
    // data folders still meet at the same one.
    std::vector<std::string> env_text = {"KESTRO_PIPE_DIR=" + (base_ / "run").string(), "XDG_SESSION_ID=process-test",
                                         "PATH=/usr/bin:/bin"};
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::string a0 = program, a1 = "--host", a2 = data_dir.string();
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, env.data()), 0);
    pids_.push_back(pid);
    return pid;
  }

  // The exit code once the process has ended by itself (-1 otherwise).
  int wait_exit(pid_t pid) {
    int status = 0;
    for (int i = 0; i < testing::kWaitMs / 10; ++i) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        std::erase(pids_, pid);
        // An end by signal gives -1 just as a timeout does, but here the pid is already forgotten,
        // while after a timeout it stays listed for teardown.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      ::usleep(10000);
    }
    return -1;
  }

  std::filesystem::path socket_path() { return base_ / "run" / "KestroHost-process-test"; }

  bool wait_socket() {
    for (int i = 0; i < testing::kWaitMs / 10; ++i) {
      if (std::filesystem::is_socket(socket_path())) return true;
      ::usleep(10000);
    }
    return false;
  }

  std::filesystem::path base_;
  HostConfig config_;
  std::vector<pid_t> pids_;
};

TEST_F(HostProcess, AServerChangeWritesHostJsonLogsAndExitsZero) {
  const pid_t host = spawn_host(base_ / "data");
  ASSERT_TRUE(wait_socket());
  LineClient client(socket_path());
  ASSERT_TRUE(client.connected());

  // A second agent for the same session refuses to start and leaves the first alone; it
  // ends with 1, so the service backs off.
  std::filesystem::create_directory(base_ / "data2");
  const pid_t second = spawn_host(base_ / "data2");
  EXPECT_EQ(wait_exit(second), 1);
  EXPECT_NE(read_file(base_ / "data2" / "host.log")
                .find(" host stopped: another host agent already serves this login session\n"),
            std::string::npos);

  HostConfig changed = config_;
  changed.server = "ws://127.0.0.1:10/ws";
  client.send_line(*link_message_to_json(link_message::Config{changed}));
  // The exit is awaited before the files are read, so host.json and the log are complete by then.
  EXPECT_EQ(wait_exit(host), 0);
  EXPECT_EQ(host_config_from_json(read_file(base_ / "data" / "host.json")), changed);
  const std::string log = read_file(base_ / "data" / "host.log");
  EXPECT_NE(log.find(" host v0.13.0 started in session process-test\n"), std::string::npos);
  EXPECT_NE(log.find(" restarting for new settings\n"), std::string::npos);
  EXPECT_TRUE(client.sees_end());
}

}  // namespace
}  // namespace kestro
