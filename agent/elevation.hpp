#pragma once
// Running a copy of this program with administrator rights: root is elevated, and
// pkexec (polkit) asks the user for an administrator's password to start the copy.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kestro {

// The answer when pkexec was refused or could not run; the pages translate it as it stands.
inline constexpr std::string_view kElevationRefusedText = "The system didn't give Kestro admin access.";
std::string elevation_refused_text();

// What an elevation runs: pkexec (looked up in PATH unless it names a path; tests put
// a stand-in here) and the program it starts as root.
struct ElevationTool {
  std::string pkexec = "pkexec";
  std::filesystem::path program;  // empty: this program (/proc/self/exe)
};

// The process runs as root (effective uid 0).
bool is_elevated();
// Elevated already, or pkexec is there to ask for it.
bool can_elevate();
bool can_elevate(const ElevationTool& tool);

// Starts "pkexec <this program> <arguments>" and returns at once.
Result<void> run_elevated(const std::vector<std::string>& arguments);
Result<void> run_elevated(const ElevationTool& tool, const std::vector<std::string>& arguments);
// How the copy ended: its exit code and what it wrote to standard error (its last
// kElevatedOutputCap bytes; it is passed on to this process's standard error too). The
// copy runs as root with root's folders, so it cannot log where this user looks: its
// reasons come back here.
inline constexpr std::size_t kElevatedOutputCap = 64 * 1024;
struct ElevatedExit {
  int code = 0;
  std::string error_output;
};
// The same, waiting for the copy. A refused or failed authorisation is an error.
Result<ElevatedExit> run_elevated_and_wait(const std::vector<std::string>& arguments);
Result<ElevatedExit> run_elevated_and_wait(const ElevationTool& tool, const std::vector<std::string>& arguments);

}  // namespace kestro
