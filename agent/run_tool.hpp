#pragma once
// Running a system tool (systemctl, pkexec) as a child and waiting for it.

#include <string>
#include <vector>

#include "common/error.hpp"

namespace kestro {

struct ToolResult {
  int exit_code = 0;       // -1 when it ended by a signal
  std::string error_text;  // its standard error, trimmed
};

// Runs argv (argv[0] looked up in PATH) with standard input and output on /dev/null;
// fails only when it cannot be started.
Result<ToolResult> run_tool(const std::vector<std::string>& argv);

// The same, and an exit code other than 0 is an error naming the command, its code
// and what it wrote to standard error.
Result<void> run_tool_checked(const std::vector<std::string>& argv);

}  // namespace kestro
