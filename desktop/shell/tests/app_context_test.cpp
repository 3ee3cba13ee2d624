/*
 * Pins what build_context makes of the embedded assets, and how version texts are parsed and
 * ordered. The expected values are written out here, so a deliberate change of the main window,
 * the identity or the updater settings has to be made in this test too.
 */
#include "shell/app_context.hpp"

#include <gtest/gtest.h>

namespace kestro::shell {
namespace {

TEST(AppContext, MainWindowDefinition) {
  const auto context = build_context(embedded_page_assets());
  // Stops the test here if the count is wrong, since the next line indexes the list.
  ASSERT_EQ(context.windows.size(), 1u);
  const auto& w = context.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "app.html");
  EXPECT_EQ(w.title, "Kestro");
  EXPECT_EQ(w.width, 1000);
  EXPECT_EQ(w.height, 680);
  EXPECT_EQ(w.min_width, 760);
  EXPECT_EQ(w.min_height, 520);
  EXPECT_FALSE(w.max_width);
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.shadow && w.visible && w.focus && w.focusable && w.file_drop && w.resizable);
  EXPECT_FALSE(w.always_on_top || w.skip_taskbar || w.click_through || w.transparent || w.center);
}

TEST(AppContext, IdentityPackageAndUpdater) {
  const auto c = build_context(embedded_page_assets());
  EXPECT_EQ(c.product_name, "Kestro");
  EXPECT_EQ(c.version, "0.13.0");
  EXPECT_EQ(c.identifier.size(), 28u);
  EXPECT_EQ(c.package.version, (SemanticVersion{0, 13, 0, "", ""}));
  EXPECT_EQ(c.package.description, "Kestro remote desktop");
  EXPECT_EQ(c.package.package_name, "kestro-desktop");
  ASSERT_EQ(c.updater.endpoints.size(), 1u);
  EXPECT_EQ(c.updater.endpoints[0], "/downloads/latest.json");
  EXPECT_EQ(c.updater.pubkey.size(), 152u);
  EXPECT_EQ(c.service_settings["updater"]["windows"]["installMode"], "passive");
  EXPECT_FALSE(c.security.content_security_policy);
  ASSERT_TRUE(c.default_icon);
  // Four bytes per pixel: a 32 by 32 icon would need 4096 bytes.
  EXPECT_EQ(c.default_icon->rgba.size(), static_cast<std::size_t>(c.default_icon->width * c.default_icon->height * 4));
  ASSERT_EQ(c.page_scripts.size(), 6u);
  // The first script has to be the page API, because the window puts its label in front of script
  // 0.
  EXPECT_NE(c.page_scripts[0].find("QWebChannel"), std::string::npos);
  EXPECT_NE(c.page_scripts[0].find("kestroShell"), std::string::npos);
}

TEST(SemanticVersion, Parse) {
  EXPECT_EQ(parse_semantic_version("1.2.3"), (SemanticVersion{1, 2, 3, "", ""}));
  EXPECT_EQ(parse_semantic_version("1.2.3-beta.1+x"), (SemanticVersion{1, 2, 3, "beta.1", "x"}));
  // Among the rejected forms are a leading zero, an empty pre-release after the dash, a "v" prefix
  // and an empty middle number.
  for (const char* bad : {"", "1", "1.2", "1.2.x", "01.2.3", "1.2.3-", "v1.2.3", "1..3"}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  }
  EXPECT_LT(*parse_semantic_version("0.13.0"), *parse_semantic_version("0.13.1"));
  // Shows that the parts compare as numbers: as text, "0.9.9" would sort after "0.13.0".
  EXPECT_LT(*parse_semantic_version("0.9.9"), *parse_semantic_version("0.13.0"));
}

}  // namespace
}  // namespace kestro::shell
