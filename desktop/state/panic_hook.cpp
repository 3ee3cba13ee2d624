/*
 * Turns a fatal fault into one log entry and an immediate exit, along two paths. panic() and the
 * terminate handler build a report with ordinary strings and pass it through panic_hook to the
 * application log. The signal handler cannot allocate or use that log code, so it composes its
 * entry in a fixed buffer and appends it to the file with plain system calls. Both share
 * g_panicking, which the first fault sets, and the signal path also needs the file paths that
 * install_panic_hook prepared.
 */
#include "desktop/state/panic_hook.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <typeinfo>

#include "desktop/state/app_log.hpp"
#include "engine/engine.hpp"

namespace kestro::desktop {

namespace {

constexpr std::string_view kUnknownLocation = "unknown location";

// Only the first fault is reported; a fault while reporting ends the process at once.
std::atomic<bool> g_panicking{false};

// Paths for the signal handlers, fixed at installation.
char g_log_path[4096];
char g_old_log_path[4096];
// While this is false the signal handler exits without writing, as it has no path to write to.
bool g_paths_ready = false;

[[noreturn]] void finish_panic(std::string_view report) {
  if (!g_panicking.exchange(true)) panic_hook(report);
  // _Exit runs no destructors and no atexit handlers, which could fault again in a broken process.
  std::_Exit(kPanicExitCode);
}

void terminate_handler() {
  // Claimed before the message is built, since a failure in that work could lead back into this
  // handler.
  if (g_panicking.exchange(true)) std::_Exit(kPanicExitCode);
  std::string message;
  if (std::exception_ptr current = std::current_exception()) {
    try {
      // Rethrowing is how the handler gets at the text of an exception whose type it does not
      // know.
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
      message = "an exception that is not a std::exception";
    }
  } else {
    message = "std::terminate called without an active exception";
  }
  panic_hook(panic_report(kUnknownLocation, message));
  std::_Exit(kPanicExitCode);
}

// ---- Async-signal-safe reporting ----

struct Text {
  // Fixed storage, so a handler needs no heap; what goes past 512 bytes is dropped.
  char data[512];
  std::size_t size = 0;
  void add(std::string_view s) {
    for (char c : s)
      if (size < sizeof data) data[size++] = c;
  }
  void add_decimal(unsigned long long v) {
    char digits[24];
    int n = 0;
    // Digits come out last first and are copied back in reverse: 907 is held as 7, 0, 9. The loop
    // runs at least once, so 0 prints as "0".
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n > 0)
      if (size < sizeof data) data[size++] = digits[--n];
  }
  void add_hex(std::uintptr_t v) {
    static constexpr char kDigits[] = "0123456789abcdef";
    add("0x");
    // Two hex digits for each byte of the value are enough for the largest address.
    char digits[2 * sizeof v];
    int n = 0;
    do {
      digits[n++] = kDigits[v & 0xF];
      v >>= 4;
    } while (v != 0);
    while (n > 0)
      if (size < sizeof data) data[size++] = digits[--n];
  }
};

std::string_view signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
  }
  return "signal";
}

// Calls only functions that are async-signal-safe, since the interrupted code may hold the heap's
// or the log's lock. A typical entry on Linux reads "1700000000 PANIC panicked at unknown
// location:", then "fatal signal SIGSEGV (11) at address 0x0" on the next line.
void signal_handler(int sig, siginfo_t* info, void*) {
  if (g_panicking.exchange(true) || !g_paths_ready) ::_exit(kPanicExitCode);
  Text entry;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  entry.add_decimal(now.tv_sec < 0 ? 0 : static_cast<unsigned long long>(now.tv_sec));
  entry.add(" PANIC panicked at ");
  entry.add(kUnknownLocation);
  entry.add(":\nfatal signal ");
  entry.add(signal_name(sig));
  entry.add(" (");
  entry.add_decimal(static_cast<unsigned>(sig));
  entry.add(")");
  // Only a fault the kernel raised has an address; a sent signal (si_code <= 0) has none.
  if ((sig == SIGSEGV || sig == SIGBUS) && info && info->si_code > 0) {
    entry.add(" at address ");
    entry.add_hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
  }
  entry.add("\n");
  struct stat st;
  // An oversized log is moved aside first, replacing the older one, so the entry starts a new
  // file.
  if (::stat(g_log_path, &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > kLogRotateBytes)
    (void)::rename(g_log_path, g_old_log_path);
  int fd = ::open(g_log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd >= 0) {
    (void)!::write(fd, entry.data, entry.size);
    ::close(fd);
  }
  ::_exit(kPanicExitCode);
}

bool copy_path(char (&out)[4096], const std::filesystem::path& path) {
  const std::string& s = path.native();
  // The terminating zero counts, so 4095 bytes is the longest path; a longer one is refused, not
  // cut short.
  if (s.size() + 1 > sizeof out) return false;
  std::memcpy(out, s.c_str(), s.size() + 1);
  return true;
}

}  // namespace

std::string panic_report(std::string_view location, std::optional<std::string_view> message) {
  // No message and an empty one differ: the empty one still adds the colon and line break.
  if (!message) return fmt::format("panicked at {}", location);
  return fmt::format("panicked at {}:\n{}", location, *message);
}

void panic_hook(std::string_view report) { app_log(fmt::format("PANIC {}", report)); }

void install_panic_hook() {
  const std::filesystem::path dir = data_dir();
  g_paths_ready = copy_path(g_log_path, dir / "kestro.log") && copy_path(g_old_log_path, dir / "kestro.old.log");
  std::set_terminate(terminate_handler);

  // A stack overflow leaves no stack for the handler; give it one of its own.
  static char alternate_stack[64 * 1024];
  stack_t ss{};
  // The buffer is static because the kernel keeps using it after this function returns.
  ss.ss_sp = alternate_stack;
  ss.ss_size = sizeof alternate_stack;
  (void)::sigaltstack(&ss, nullptr);

  struct sigaction action{};
  action.sa_sigaction = signal_handler;
  // SA_SIGINFO supplies the fault address; SA_ONSTACK moves the handler to the stack set above.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  ::sigemptyset(&action.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) (void)::sigaction(sig, &action, nullptr);
}

void panic(std::string_view message, std::source_location where) {
  finish_panic(panic_report(fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column()), message));
}

}  // namespace kestro::desktop
