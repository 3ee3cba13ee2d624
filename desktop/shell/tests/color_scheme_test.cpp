#include "shell/color_scheme.hpp"

#include <gtest/gtest.h>

namespace kestro::shell {
namespace {

TEST(ColorScheme, PortalFirstThenTheGtkTheme) {
  struct Case {
    std::optional<unsigned> portal;
    const char* gtk;
    bool dark;
  };
  const Case cases[] = {
      {1, "", true},
      {2, "Adwaita:dark", false},  // the portal's explicit light wins
      {0, "Adwaita:dark", true},   // no preference: the GTK theme decides
      {std::nullopt, "Adwaita:DARK", true},
      {std::nullopt, "Adwaita", false},
      {std::nullopt, "dark", false},  // a theme named dark is not the dark variant
      {std::nullopt, "", false},
      {7, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prefers_dark(c.portal, c.gtk), c.dark) << (c.portal ? static_cast<int>(*c.portal) : -1) << " " << c.gtk;
  }
}

}  // namespace
}  // namespace kestro::shell
