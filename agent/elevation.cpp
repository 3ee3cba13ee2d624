#include "agent/elevation.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "agent/service_paths.hpp"
#include "ui/linux_texts.hpp"

extern char** environ;

namespace kestro {

namespace {

// pkexec's own codes: 126 the user dismissed the dialog, 127 not authorised (or pkexec
// itself failed).
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorised = 127;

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

Result<pid_t> spawn_pkexec(const ElevationTool& tool, const std::vector<std::string>& arguments) {
  const std::filesystem::path self = tool.program.empty() ? own_executable() : tool.program;
  if (self.empty()) return fail("the program's own path is not known");
  std::vector<std::string> args = {tool.pkexec, self.string()};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, tool.pkexec.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    return fail(elevation_refused_text());
  }
  return pid;
}

}  // namespace

std::string elevation_refused_text() { return std::string(ui::linux_english(kElevationRefusedKey)); }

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

Result<int> run_elevated_and_wait(const std::vector<std::string>& arguments) {
  return run_elevated_and_wait(ElevationTool{}, arguments);
}

Result<int> run_elevated_and_wait(const ElevationTool& tool, const std::vector<std::string>& arguments) {
  auto pid = spawn_pkexec(tool, arguments);
  if (!pid) return fail(std::move(pid.error()));
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  if (!WIFEXITED(status)) return 1;
  const int code = WEXITSTATUS(status);
  if (code == kPkexecDismissed || code == kPkexecNotAuthorised) return fail(elevation_refused_text());
  return code;
}

}  // namespace kestro
