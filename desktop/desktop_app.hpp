#pragma once
// The desktop application: start-up steps, the edition, the context thread, the shell
// and its event loop.

#include <string>
#include <string_view>

namespace kestro::desktop {

// Runs the desktop application until its event loop ends; returns the exit code.
int run_desktop(int argc, char** argv);

}  // namespace kestro::desktop
