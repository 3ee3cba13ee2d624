// Desktop following: each thread keeps its own target display and notices a change.
#include "x11/input_desktop.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace kestro::x11 {
namespace {

TEST(InputDesktop, FollowsTheActiveDisplay) {
  std::string display = input_display();
  ASSERT_FALSE(display.empty());
  std::thread([display] {
    EXPECT_EQ(current_desktop_name(), "");
    EXPECT_TRUE(follow_input_desktop());
    EXPECT_EQ(current_desktop_name(), display);
    EXPECT_FALSE(follow_input_desktop());

    // Another name for the same server counts as another display.
    set_input_display(display + ".0");
    EXPECT_TRUE(follow_input_desktop());
    EXPECT_EQ(current_desktop_name(), display + ".0");

    // An unreachable display leaves the thread where it was.
    set_input_display(":9999");
    EXPECT_FALSE(follow_input_desktop());
    EXPECT_EQ(current_desktop_name(), display + ".0");
  }).join();
  set_input_display(display);
}

}  // namespace
}  // namespace kestro::x11
