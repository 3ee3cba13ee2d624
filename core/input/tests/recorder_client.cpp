/*
 * Starts the program named by KESTRO_INPUT_RECORDER with its standard input and output on pipes,
 * and hands its output back one line at a time. The constructor waits for a first line reading
 * "ready"; without the variable, or when the start fails, ready() stays false. The destructor
 * closes the input pipe before it waits, since that is what tells the client to end, and then
 * reaps the process.
 */
#include "recorder_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

extern char** environ;

namespace kestro::input::testing {

Recorder::Recorder() {
  const char* program = std::getenv("KESTRO_INPUT_RECORDER");
  if (!program) return;
  int in[2], out[2];
  // Close-on-exec keeps the parent's ends out of the child: holding the write end of its own
  // input, it would not see end of file. The dup2 copies stay open across exec.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  char* argv[] = {const_cast<char*>(program), nullptr};
  int rc = posix_spawn(&pid_, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  to_child_ = in[1];
  from_child_ = out[0];
  if (rc != 0) {
    pid_ = -1;
    return;
  }
  auto first = next_line();
  ready_ = first && *first == "ready";
}

Recorder::~Recorder() {
  if (to_child_ >= 0) close(to_child_);
  if (pid_ > 0) {
    // The client ends when its input closes; make sure of it if it does not.
    for (int i = 0; i < 100; ++i) {
      // 100 tries 20 ms apart give the client about two seconds.
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      usleep(20000);
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  if (from_child_ >= 0) close(from_child_);
}

std::optional<std::string> Recorder::next_line(std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so output that arrives in pieces does not extend the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || from_child_ < 0) return std::nullopt;
    pollfd fd{from_child_, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t n = read(from_child_, chunk, sizeof(chunk));
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace kestro::input::testing
