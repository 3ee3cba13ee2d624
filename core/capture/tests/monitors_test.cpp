// Monitors of a two-monitor layout: one 3200x1080 X screen split with xrandr --setmonitor.
#include "capture/monitors.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "x11/display.hpp"
#include "x11/input_desktop.hpp"

namespace kestro::capture {
namespace {

void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

TEST(Monitors, SingleScreenThenTwoMonitors) {
  auto one = list_monitors();
  ASSERT_EQ(one.size(), 1u) << one.dump();
  EXPECT_EQ(one[0]["width"], 3200);
  EXPECT_EQ(one[0]["height"], 1080);
  EXPECT_EQ(one[0]["index"], 0);

  run("xrandr --setmonitor M1 1920/508x1080/286+0+0 screen");
  run("xrandr --setmonitor M2 1280/339x1024/271+1920+0 none");

  auto list = list_monitors();
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list.dump(), R"([{"height":1080,"index":0,"name":"M1","primary":false,"width":1920},)"
                         R"({"height":1024,"index":1,"name":"M2","primary":false,"width":1280}])");

  auto second = monitor_rect(1);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(*second, (MonitorRect{1920, 0, 1280, 1024}));
  auto first = find_monitor(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->rect, (MonitorRect{0, 0, 1920, 1080}));
  EXPECT_EQ(first->name, "M1");

  auto missing = monitor_rect(7);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "monitor 7 not found (2 available)");
}

TEST(Monitors, UnreachableDisplay) {
  std::string saved = x11::input_display();
  x11::set_input_display(":9999");
  std::thread([] {
    EXPECT_TRUE(list_monitors().empty());
    auto rect = monitor_rect(0);
    ASSERT_FALSE(rect);
    EXPECT_EQ(rect.error().outermost(), "listing monitors");
    EXPECT_EQ(rect.error().root_cause(), "cannot open X display \":9999\"");
  }).join();
  x11::set_input_display(saved);
}

TEST(Monitors, QueriedFromManyThreadsAtSessionStart) {
  // At session start the capture thread, the input channel and the engine ask for
  // monitors at once while other connections come and go (the capture thread follows
  // the desktop). Short-lived connections here once let libXext free its process-wide
  // extension record under another thread.
  constexpr int kThreads = 6;
  constexpr int kRounds = 30;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int round = 0; round < kRounds; ++round) {
        switch ((t + round) % 3) {
          case 0:
            if (list_monitors().empty()) ++failures;
            break;
          case 1:
            if (!monitor_rect(0)) ++failures;
            break;
          default: {
            auto display = x11::open_input_display();
            if (!display || !find_monitor(display->get(), 0)) ++failures;
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace kestro::capture
