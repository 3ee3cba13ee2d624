// Every way the desktop can die writes its PANIC entry and exits with 101. Each case
// runs in a child process (a death test) with the hook installed there.

#include "desktop/state/panic_hook.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <stdexcept>
#include <thread>

#include "desktop/state/app_log.hpp"
#include "state_test_support.hpp"

namespace kestro::desktop {
namespace {

using testing::read_file;
using testing::TempDir;

// The data folder is set through the environment before the child starts, so the child logs into
// the same folder from which log() later reads in the parent.
class PanicHookDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("KESTRO_DATA_DIR", dir.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("KESTRO_DATA_DIR"); }
  std::string log() const { return read_file(dir / "kestro.log"); }
  TempDir dir;
};

// Without a message the report ends after the location, with neither the colon nor the line break.
TEST(PanicReport, Format) {
  EXPECT_EQ(panic_report("src/a.cpp:10:5", "boom"), "panicked at src/a.cpp:10:5:\nboom");
  EXPECT_EQ(panic_report("src/a.cpp:10:5", std::nullopt), "panicked at src/a.cpp:10:5");
}

TEST_F(PanicHookDeathTest, ExplicitPanicNamesFileLineAndColumn) {
  EXPECT_EXIT(
      {
        install_panic_hook();
        panic("unable to create thread with 8MiB stack");
      },
      ::testing::ExitedWithCode(101), "");
  // regex_match has to cover the whole log, so this also proves that the child wrote exactly one
  // entry.
  EXPECT_TRUE(std::regex_match(log(), std::regex("[0-9]+ PANIC panicked at .*panic_hook_test\\.cpp:[0-9]+:[0-9]+:\n"
                                                 "unable to create thread with 8MiB stack\n")))
      << log();
}

// An exception that leaves a thread's function ends in std::terminate, not in join(). The throw
// site is not known by then, so the entry has no location, and what() supplies the message.
TEST_F(PanicHookDeathTest, UncaughtExceptionOnAnotherThread) {
  EXPECT_EXIT(
      {
        install_panic_hook();
        std::thread([] { throw std::runtime_error("worker gave up"); }).join();
      },
      ::testing::ExitedWithCode(101), "");
  EXPECT_TRUE(std::regex_match(log(), std::regex("[0-9]+ PANIC panicked at unknown location:\nworker gave up\n")))
      << log();
}

// With no exception in flight there is no what() to report, so a fixed sentence takes its place.
TEST_F(PanicHookDeathTest, TerminateWithoutAnException) {
  EXPECT_EXIT(
      {
        install_panic_hook();
        std::terminate();
      },
      ::testing::ExitedWithCode(101), "");
  EXPECT_NE(log().find("PANIC panicked at unknown location:\nstd::terminate called without an active exception\n"),
            std::string::npos)
      << log();
}

TEST_F(PanicHookDeathTest, FatalSignals) {
  struct Case {
    int sig;
    const char* text;
  };
  // The numbers in the texts are the Linux ones; SIGBUS, for example, has another number on some
  // other systems.
  for (const Case c : {Case{SIGSEGV, "fatal signal SIGSEGV (11)"}, Case{SIGBUS, "fatal signal SIGBUS (7)"},
                       Case{SIGILL, "fatal signal SIGILL (4)"}, Case{SIGFPE, "fatal signal SIGFPE (8)"},
                       Case{SIGABRT, "fatal signal SIGABRT (6)"}}) {
    // Entries are appended, so without this the previous signal's entry would still come first and
    // the exact comparison below would fail.
    std::filesystem::remove(dir / "kestro.log");
    EXPECT_EXIT(
        {
          install_panic_hook();
          ::raise(c.sig);
        },
        ::testing::ExitedWithCode(101), "")
        << c.text;
    // A signal sent to the process carries no fault address.
    const std::string entry = log();
    // Splits the entry at its first blank: the changing number in front is matched by pattern, and
    // the rest is compared exactly.
    const std::size_t blank = entry.find(' ');
    EXPECT_TRUE(std::regex_match(entry.substr(0, blank), std::regex("[1-9][0-9]*"))) << entry;
    EXPECT_EQ(entry.substr(blank), std::string(" PANIC panicked at unknown location:\n") + c.text + "\n");
  }
}

// The volatile store and the ban on inlining keep the compiler from dropping or rewriting the bad
// write, so it really faults at run time.
[[gnu::noinline]] void write_through(volatile int* p) { *p = 1; }

// Unlike a raised signal, a real fault has an address, which the entry adds in hex: 16 becomes
// 0x10. The fault happens on a second thread, so the hook has to work outside the thread that
// installed it.
TEST_F(PanicHookDeathTest, RealSegmentationFaultOnAnotherThread) {
  EXPECT_EXIT(
      {
        install_panic_hook();
        std::thread([] { write_through(reinterpret_cast<volatile int*>(16)); }).join();
      },
      ::testing::ExitedWithCode(101), "");
  EXPECT_NE(log().find("PANIC panicked at unknown location:\nfatal signal SIGSEGV (11) at address 0x10\n"),
            std::string::npos)
      << log();
}

// abort() raises SIGABRT, so it ends up in the signal path and exits with 101 instead of dying
// from the signal.
TEST_F(PanicHookDeathTest, AbortFromAFailedCheck) {
  EXPECT_EXIT(
      {
        install_panic_hook();
        std::abort();
      },
      ::testing::ExitedWithCode(101), "");
  EXPECT_NE(log().find("fatal signal SIGABRT (6)"), std::string::npos) << log();
}

// The first entry is written by the parent before the child exists. The pattern is anchored at the
// start of the file, so a hook that truncated the log would fail here.
TEST_F(PanicHookDeathTest, EarlierEntriesStay) {
  app_log("start v0.13.0 args=[]");
  EXPECT_EXIT(
      {
        install_panic_hook();
        panic("late");
      },
      ::testing::ExitedWithCode(101), "");
  EXPECT_TRUE(std::regex_search(log(), std::regex("^[0-9]+ start v0\\.13\\.0 args=\\[\\]\n[0-9]+ PANIC panicked at ")))
      << log();
}

}  // namespace
}  // namespace kestro::desktop
