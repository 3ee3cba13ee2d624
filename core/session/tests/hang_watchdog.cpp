// A test that stops making progress is reported with every thread's stack and ended,
// instead of sitting until ctest's timeout with nothing to show for it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr auto kTestLimit = 120s;

std::int64_t now_ns() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// When the running test started (0: none). Not a member of the listener: GoogleTest deletes its
// listeners at exit while the detached watcher thread still reads this.
std::atomic<std::int64_t> test_started_ns{0};

class HangWatchdog final : public ::testing::EmptyTestEventListener {
 public:
  HangWatchdog() { std::thread(watch).detach(); }

  void OnTestStart(const ::testing::TestInfo&) override { test_started_ns.store(now_ns()); }
  void OnTestEnd(const ::testing::TestInfo&) override { test_started_ns.store(0); }

 private:
  static void watch() {
    for (;;) {
      std::this_thread::sleep_for(1s);
      std::int64_t started = test_started_ns.load();
      if (started == 0 || now_ns() - started < std::chrono::nanoseconds(kTestLimit).count()) continue;
      const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
      std::fprintf(stderr, "\n*** %s.%s made no progress for %lld s; thread stacks follow\n",
                   test ? test->test_suite_name() : "?", test ? test->name() : "?",
                   static_cast<long long>(std::chrono::seconds(kTestLimit).count()));
      std::fflush(stdout);  // the failures printed so far, lost when we abort
      std::fflush(stderr);
      std::string command =
          "gdb -p " + std::to_string(getpid()) + " -batch -nx -ex 'thread apply all bt' 1>&2 2>/dev/null";
      if (std::system(command.c_str()) != 0) std::fprintf(stderr, "(no stacks: gdb is not available)\n");
      std::abort();
    }
  }
};

const bool installed = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new HangWatchdog);
  return true;
}();

}  // namespace
