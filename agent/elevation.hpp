#pragma once
// Running a copy of this program with administrator rights: root is elevated, and
// pkexec (polkit) asks the user for an administrator's password to start the copy.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kestro {

// The answer when pkexec was refused or could not run: the Linux wording, from the table
// the pages translate, of the text keyed kElevationRefusedKey.
inline constexpr std::string_view kElevationRefusedKey = "Windows didn't give Kestro admin access.";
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
// The same, waiting for the copy; returns its exit code. A refused or failed
// authorisation is an error.
Result<int> run_elevated_and_wait(const std::vector<std::string>& arguments);
Result<int> run_elevated_and_wait(const ElevationTool& tool, const std::vector<std::string>& arguments);

}  // namespace kestro
