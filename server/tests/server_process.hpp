#pragma once
// kestro-server run as a program of its own (build/kestro-server) for tests that need the
// process itself: its memory, its log, its life across time limits. Stopped with SIGTERM
// and reaped when the object goes (or on stop()).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kestro::testing {

class ServerProcess {
 public:
  ServerProcess() = default;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() { stop(); }

  // Ends it with SIGTERM and reaps it; its log stays readable.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      exit_status_ = status;
    }
    if (reader_.joinable()) reader_.join();
  }

  // Ends it at once with SIGKILL, as a crash would, and reaps it.
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      exit_status_ = status;
    }
    if (reader_.joinable()) reader_.join();
  }

  // Starts it listening on a free loopback port, with options after "--listen"; false when
  // it did not come up.
  bool start(const std::vector<std::string>& options) {
    const char* bin_dir = std::getenv("KESTRO_BINARY_DIR");
    const std::string binary = std::string(bin_dir ? bin_dir : "build") + "/kestro-server";
    if (::access(binary.c_str(), X_OK) != 0) return false;
    std::vector<std::string> args{binary, "--listen", "127.0.0.1:0"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    const int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      pid_ = -1;
      return false;
    }
    // Its log is read all along, so it never blocks on a full pipe.
    reader_ = std::thread([this, err = ::fdopen(fds[0], "r")] {
      const std::regex listening(R"(listening on 127\.0\.0\.1:(\d+))");
      char line[4096];
      while (std::fgets(line, sizeof line, err)) {
        std::lock_guard lock(mutex_);
        std::cmatch match;
        if (port_ == 0 && std::regex_search(line, match, listening)) port_ = std::stoi(match[1].str());
        lines_.emplace_back(line);
        changed_.notify_all();
      }
      std::fclose(err);
      std::lock_guard lock(mutex_);
      ended_ = true;
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return port_ != 0 || ended_; });
    return port_ != 0;
  }

  unsigned short port() const { return static_cast<unsigned short>(port_); }
  // Sends the process a signal (SIGSTOP holds it up, SIGCONT lets it go on).
  void signal(int signal_number) {
    if (pid_ > 0) ::kill(pid_, signal_number);
  }

  // True while the process runs (it has neither exited nor been killed).
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      exit_status_ = status;
      return false;
    }
    return true;
  }
  int exit_status() const { return exit_status_; }

  // Resident memory of the process in bytes (0 when it is gone).
  std::size_t resident_bytes() const {
    std::ifstream statm("/proc/" + std::to_string(pid_) + "/statm");
    std::size_t size = 0;
    std::size_t resident = 0;
    if (!(statm >> size >> resident)) return 0;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  }

  // Waits until a log line contains text; false after the limit.
  bool wait_log(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return count_locked(text) > 0; });
  }
  // The first log line (from the start) matching pattern, waiting for it; none after the
  // limit or once the process has ended without one.
  std::optional<std::string> wait_for_log(const std::string& pattern,
                                          std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const std::regex re(pattern);
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    changed_.wait_for(lock, limit, [&] {
      for (const auto& line : lines_) {
        if (std::regex_search(line, re)) {
          found = line;
          return true;
        }
      }
      return ended_;
    });
    return found;
  }
  // How many log lines so far contain text.
  std::size_t log_count(const std::string& text) {
    std::lock_guard lock(mutex_);
    return count_locked(text);
  }
  std::string log() {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& line : lines_) all += line;
    return all;
  }

 private:
  std::size_t count_locked(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& line : lines_) n += line.find(text) != std::string::npos;
    return n;
  }

  pid_t pid_ = -1;
  int exit_status_ = 0;
  int port_ = 0;
  bool ended_ = false;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

}  // namespace kestro::testing
