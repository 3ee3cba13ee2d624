// The X11 module's error policy on a real X server: errors land on the connection that
// caused them, nothing ends the process, a server that goes away only marks its
// connections lost, and connections come and go on many threads at once.
// clang-format off
// GoogleTest before the X headers: X.h defines None, Bool and others as macros.
#include <gtest/gtest.h>
#include "x11/display.hpp"
// clang-format on

#include <X11/Xproto.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace kestro::x11 {
namespace {

// A window id no client owns: every request on it fails with BadWindow.
constexpr Window kNoWindow = 0x1fffffff;

void provoke_bad_window(Display* display) { XUnmapWindow(display, kNoWindow); }

TEST(X11Display, ErrorIsRecordedAgainstTheConnectionItCameFrom) {
  auto a = open_display("");
  auto b = open_display("");
  auto c = open_display("");
  ASSERT_TRUE(a && b && c);
  provoke_bad_window(c->get());
  EXPECT_EQ(sync_x_errors(c->get()), BadWindow);
  EXPECT_EQ(sync_x_errors(a->get()), 0);
  EXPECT_EQ(sync_x_errors(b->get()), 0);
  // Read once: the record is cleared.
  EXPECT_EQ(take_x_error(c->get()), 0);
  EXPECT_NE(x_error_text(c->get(), BadWindow).find("X error 3"), std::string::npos);
}

int g_foreign_calls = 0;
int foreign_handler(Display*, XErrorEvent*) {
  ++g_foreign_calls;
  return 0;
}

TEST(X11Display, ErrorOnAConnectionOpenedElsewhereIsCountedAndGoesNowhere) {
  // Another library put its handler in first; ours replaces it without chaining to it.
  XSetErrorHandler(foreign_handler);
  auto ours = open_display("");
  ASSERT_TRUE(ours);
  Display* foreign = XOpenDisplay(nullptr);
  ASSERT_NE(foreign, nullptr);
  const std::uint64_t before = stray_error_count();
  provoke_bad_window(foreign);
  XSync(foreign, False);  // Xlib's default handler would end the process here
  EXPECT_EQ(stray_error_count(), before + 1);
  EXPECT_EQ(g_foreign_calls, 0);
  EXPECT_EQ(sync_x_errors(ours->get()), 0);
  XCloseDisplay(foreign);
}

// An Xvfb of the test's own, so it can be ended under the test's connections.
class OwnServer {
 public:
  OwnServer() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "640x480x24",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // Xvfb writes the number, then a line end, once it listens.
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~OwnServer() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

TEST(X11Display, ServerGoingAwayMarksItsConnectionsLostAndTheProcessGoesOn) {
  OwnServer server;
  ASSERT_FALSE(server.name().empty());
  auto display = open_display(server.name());
  ASSERT_TRUE(display) << display.error().to_string();
  auto other = open_display("");  // a connection to another server is not affected
  ASSERT_TRUE(other);
  EXPECT_FALSE(connection_lost(display->get()));
  server.stop();
  XSync(display->get(), False);  // runs into the I/O error; Xlib would exit here
  EXPECT_TRUE(connection_lost(display->get()));
  EXPECT_FALSE(connection_lost(other->get()));
  EXPECT_EQ(sync_x_errors(other->get()), 0);
  display->reset();  // dropping a lost connection is safe
  // The shared connection to the gone server learns of it on its next request; then it
  // is replaced, which fails cleanly while the server is away.
  if (auto shared = lock_shared_display(server.name())) {
    XSync(shared->get(), False);
    EXPECT_TRUE(connection_lost(shared->get()));
  }
  EXPECT_FALSE(lock_shared_display(server.name()));
}

TEST(X11Display, ConnectionsOpenAndCloseOnManyThreadsAtOnce) {
  // Each round sets a connection up for RandR, MIT-SHM and XTest (each joins libXext's
  // records) and closes it again, while other threads query the shared connection.
  constexpr int kThreads = 6;
  constexpr int kRounds = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int round = 0; round < kRounds; ++round) {
        if ((t + round) % 2 == 0) {
          auto display = open_display("");
          if (!display) {
            ++failures;
            continue;
          }
          int event_base, error_base, major, minor;
          XRRQueryExtension(display->get(), &event_base, &error_base);
          XShmQueryExtension(display->get());
          XTestQueryExtension(display->get(), &event_base, &error_base, &major, &minor);
        } else {
          auto shared = lock_shared_display("");
          if (!shared) {
            ++failures;
            continue;
          }
          int count = 0;
          XRRMonitorInfo* info = XRRGetMonitors(shared->get(), DefaultRootWindow(shared->get()), True, &count);
          if (!info || count < 1) ++failures;
          if (info) XRRFreeMonitors(info);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace kestro::x11
