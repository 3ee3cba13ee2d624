// Monitors of a two-monitor layout: one 3200x1080 X screen split with xrandr --setmonitor.
#include "capture/monitors.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "capture/input_desktop.hpp"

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
  std::string saved = desktop::input_display();
  desktop::set_input_display(":9999");
  std::thread([] {
    EXPECT_TRUE(list_monitors().empty());
    auto rect = monitor_rect(0);
    ASSERT_FALSE(rect);
    EXPECT_EQ(rect.error().outermost(), "listing monitors");
    EXPECT_EQ(rect.error().root_cause(), "cannot open X display \":9999\"");
  }).join();
  desktop::set_input_display(saved);
}

TEST(InputDesktop, FollowsTheActiveDisplay) {
  std::string display = desktop::input_display();
  ASSERT_FALSE(display.empty());
  std::thread([display] {
    EXPECT_EQ(desktop::current_desktop_name(), "");
    EXPECT_TRUE(desktop::follow_input_desktop());
    EXPECT_EQ(desktop::current_desktop_name(), display);
    EXPECT_FALSE(desktop::follow_input_desktop());

    // Another name for the same server counts as another display.
    desktop::set_input_display(display + ".0");
    EXPECT_TRUE(desktop::follow_input_desktop());
    EXPECT_EQ(desktop::current_desktop_name(), display + ".0");

    // An unreachable display leaves the thread where it was.
    desktop::set_input_display(":9999");
    EXPECT_FALSE(desktop::follow_input_desktop());
    EXPECT_EQ(desktop::current_desktop_name(), display + ".0");
  }).join();
  desktop::set_input_display(display);
}

}  // namespace
}  // namespace kestro::capture
