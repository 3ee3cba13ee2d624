#pragma once
// The desktop application's last word: every panic (an explicit panic(), an uncaught
// exception reaching std::terminate, or a fatal signal) writes one "PANIC " entry with
// its report to kestro.log and ends the process with exit code 101.
//
// A report is "panicked at <location>" and, when there is a message, ":\n<message>".
// The location is file:line:column where the code names it (panic()), else
// "unknown location" (C++ does not keep where an exception was thrown).

#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace kestro::desktop {

inline constexpr int kPanicExitCode = 101;

std::string panic_report(std::string_view location, std::optional<std::string_view> message);

// Writes "PANIC " and the report to the application log. Installs nothing.
void panic_hook(std::string_view report);

// Installs the terminate handler and the handlers of SIGSEGV, SIGBUS, SIGILL, SIGFPE and
// SIGABRT (on an alternate stack, so a stack overflow of the installing thread is
// reported too). The log folder is taken now, so the signal handlers need no
// allocation. Call once, in the desktop role only, after the first log line.
void install_panic_hook();

// Reports a fatal fault at the caller's location and ends the process.
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

}  // namespace kestro::desktop
