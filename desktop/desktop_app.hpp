#pragma once
// The desktop application: start-up steps, the edition, the context thread, the shell
// and its event loop.

#include <string>
#include <string_view>

namespace kestro::desktop {

// A support code, or a link that carries one, as the bare lower-case code (maybe empty).
std::string parse_support_code(std::string_view text);

// Runs the desktop application until its event loop ends; returns the exit code.
int run_desktop(int argc, char** argv);

}  // namespace kestro::desktop
