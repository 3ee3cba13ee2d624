/*
 * Tests the label patterns and the permission table built on them. A request is allowed only if
 * the window's label, the operation and the origin of the page all fit, and the tests vary each of
 * these in turn.
 */
#include "shell/permissions.hpp"

#include <gtest/gtest.h>

#include <set>

#include "shell/app_context.hpp"

namespace kestro::shell {
namespace {

TEST(GlobMatch, StarMatchesAnyRun) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  };
  // A star also matches nothing, so "session-" fits "session-*", but the dash itself is required.
  // In "a*b*c" the text after the last star must end the label, so "axxbyy" fails.
  const Case cases[] = {
      {"session-*", "session-123456789", true},
      {"session-*", "session-", true},
      {"session-*", "sessions", false},
      {"session-*", "session", false},
      {"main", "main", true},
      {"main", "main2", false},
      {"*", "", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"*-end", "x-y-end", true},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.label), c.match) << c.pattern << " " << c.label;
}

TEST(DesktopPermissions, TableSize) {
  const auto table = desktop_permissions();
  EXPECT_EQ(table.capability(), "desktop-windows");
  // Exact counts, so adding or removing a grant or an operation has to be repeated here.
  EXPECT_EQ(table.grants().size(), 138u);
  EXPECT_EQ(table.operations().size(), 134u);
  for (const auto& grant : table.grants()) {
    EXPECT_EQ(grant.windows, (std::vector<std::string>{"main", "panel", "session-*"})) << grant.operation;
  }
}

TEST(DesktopPermissions, WindowsByLabel) {
  const auto table = desktop_permissions();
  const std::string viewer = "session-123456789";
  for (const char* op : {"clipboard:read_text", "clipboard:write_text", "dialog:open", "window:set_fullscreen",
                         "event:emit_to", "window:is_maximized"}) {
    EXPECT_TRUE(table.allows(viewer, op, true)) << op;
    // The last argument tells whether the page is an embedded one; the same window and operation
    // are refused without it.
    EXPECT_FALSE(table.allows(viewer, op, false)) << op << " from a page that is not ours";
    EXPECT_FALSE(table.allows("frame", op, true)) << op;
    // "sessions" begins like a viewer label but lacks the dash, so it must not get a viewer's
    // rights.
    EXPECT_FALSE(table.allows("sessions", op, true)) << op;
  }
  for (const char* op : {"window:set_size", "window:set_position", "window:outer_position", "window:outer_size"}) {
    EXPECT_TRUE(table.allows("panel", op, true)) << op;
  }
  for (const auto& op : table.operations()) EXPECT_FALSE(table.allows("frame", op, true)) << op;
  // An unknown operation is refused even to a window that has grants.
  EXPECT_FALSE(table.allows("main", "window:no_such_thing", true));
}

}  // namespace
}  // namespace kestro::shell
