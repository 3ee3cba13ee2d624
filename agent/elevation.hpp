#pragma once
// Running a copy of this program with administrator rights: root is elevated, and
// pkexec (polkit) asks the user for an administrator's password to start the copy.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kestro {

inline constexpr std::string_view kElevationRefused = "pkexec didn't give Kestro admin access.";

// The process runs as root (effective uid 0).
bool is_elevated();
// Elevated already, or pkexec is there to ask for it.
bool can_elevate();

// Starts "pkexec <this program> <arguments>" and returns at once.
Result<void> run_elevated(const std::vector<std::string>& arguments);
// The same, waiting for the copy; returns its exit code. A refused or failed
// authorisation is an error.
Result<int> run_elevated_and_wait(const std::vector<std::string>& arguments);

}  // namespace kestro
