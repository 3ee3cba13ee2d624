/*
 * Starts a program through pkexec, either returning at once or waiting for its result. Both ways
 * share one spawn helper; the waiting one also passes it a pipe as the child's standard error,
 * reads that to its end and only then collects the exit status. Reading comes first because a
 * child blocked on a full pipe would never exit. A failed spawn and pkexec's refusal codes give
 * the same error text, while other exit codes are left to the caller.
 */
#include "agent/elevation.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "agent/service_paths.hpp"

extern char** environ;

namespace kestro {

namespace {

// pkexec's own codes: 126 the user dismissed the dialog, 127 not authorised (or pkexec
// itself failed).
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorised = 127;

// A name with a slash is tested as it stands. Otherwise PATH is walked entry by entry:
// "/usr/bin::/bin" tries /usr/bin, skips the empty entry, then tries /bin.
bool on_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return true;
    }
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

Result<pid_t> spawn_pkexec(const ElevationTool& tool, const std::vector<std::string>& arguments, int error_fd = -1) {
  const std::filesystem::path self = tool.program.empty() ? own_executable() : tool.program;
  if (self.empty()) return fail("the program's own path is not known");
  std::vector<std::string> args = {tool.pkexec, self.string()};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must stay unchanged until the spawn call
  // returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  // The duplicate made by dup2 doesn't inherit close-on-exec, so the child keeps its standard
  // error while the pipe's original descriptors close at exec.
  if (error_fd >= 0) ::posix_spawn_file_actions_adddup2(&actions, error_fd, STDERR_FILENO);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, tool.pkexec.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(elevation_refused_text());
  return pid;
}

}  // namespace

std::string elevation_refused_text() { return std::string(kElevationRefusedText); }

bool is_elevated() { return ::geteuid() == 0; }

bool can_elevate() { return can_elevate(ElevationTool{}); }

bool can_elevate(const ElevationTool& tool) { return is_elevated() || on_path(tool.pkexec); }

Result<void> run_elevated(const std::vector<std::string>& arguments) {
  return run_elevated(ElevationTool{}, arguments);
}

Result<void> run_elevated(const ElevationTool& tool, const std::vector<std::string>& arguments) {
  auto pid = spawn_pkexec(tool, arguments);
  if (!pid) return fail(std::move(pid.error()));
  return {};
}

Result<ElevatedExit> run_elevated_and_wait(const std::vector<std::string>& arguments) {
  return run_elevated_and_wait(ElevationTool{}, arguments);
}

Result<ElevatedExit> run_elevated_and_wait(const ElevationTool& tool, const std::vector<std::string>& arguments) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::os_cause(errno));
  // The parent's own write end is closed straight after the spawn; while it stayed open, the read
  // loop would never see end of file.
  auto pid = spawn_pkexec(tool, arguments, fds[1]);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return fail(std::move(pid.error()));
  }
  ElevatedExit exit;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    (void)!::write(STDERR_FILENO, buffer, static_cast<std::size_t>(n));
    exit.error_output.append(buffer, static_cast<std::size_t>(n));
    // Keeps the newest output: with 65,000 bytes held, a read of 4,096 makes 69,096, and the
    // oldest 3,560 are dropped to return to 65,536.
    if (exit.error_output.size() > kElevatedOutputCap)
      exit.error_output.erase(0, exit.error_output.size() - kElevatedOutputCap);
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    // Without a status to read, the result is code 1 with the output gathered so far.
    if (errno != EINTR) {
      exit.code = 1;
      return exit;
    }
  }
  // A child ended by a signal has no exit code and is reported as 1.
  exit.code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  // The started program's own exit code arrives the same way, so it can't use 126 or 127 for
  // results of its own.
  if (exit.code == kPkexecDismissed || exit.code == kPkexecNotAuthorised) return fail(elevation_refused_text());
  return exit;
}

}  // namespace kestro
