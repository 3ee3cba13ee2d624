/*
 * Starts a program with posix_spawnp, collects its standard error through a pipe until end of file
 * and then waits for its exit status. run_tool reports a program that ran and failed as a normal
 * result; run_tool_checked builds on it and turns a nonzero exit code into an error. Both block
 * until the program is done.
 */
#include "agent/run_tool.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/file_handoff.hpp"

extern char** environ;

namespace kestro {

Result<ToolResult> run_tool(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("no program to run");
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail_os("pipe", errno);
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 2);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  pid_t pid = -1;
  const int r = ::posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy has to go, or the read loop below would never see end of file.
  write_end.reset();
  if (r != 0) return fail(Error::os("starting " + argv[0], r));
  std::string err;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Past the cap the output is still read but dropped, so a talkative tool does not block on a
    // full pipe. The size is tested before appending, so up to 65535 + 4096 bytes can be kept.
    if (err.size() < 65536) err.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  while (!err.empty() && (err.back() == '\n' || err.back() == ' ' || err.back() == '\r')) err.pop_back();
  ToolResult result;
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.error_text = std::move(err);
  return result;
}

Result<void> run_tool_checked(const std::vector<std::string>& argv) {
  auto ran = run_tool(argv);
  if (!ran) return fail(std::move(ran.error()));
  if (ran->exit_code != 0) {
    std::string text = fmt::format("{} ended with exit code {}", fmt::join(argv, " "), ran->exit_code);
    if (!ran->error_text.empty()) text += ": " + ran->error_text;
    return fail(std::move(text));
  }
  return {};
}

}  // namespace kestro
