#include "desktop/entry.hpp"

#include <gtest/gtest.h>

namespace kestro::desktop {
namespace {

// tolower is undefined for negative values, hence the cast through unsigned char before lowering
// what the filter kept.
std::string lower_code(std::string_view text) {
  std::string out = support_code_char_filter(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Only the argument right after the program name picks a role, and case counts: "--HOST" and a
// "--host" in second place both give Desktop.
TEST(Roles, FirstArgumentExactly) {
  struct Case {
    std::vector<std::string> args;
    Role role;
  };
  const Case cases[] = {
      {{"kestro"}, Role::Desktop},
      {{"kestro", "--host"}, Role::Host},
      {{"kestro", "--host", "/data"}, Role::Host},
      {{"kestro", "--HOST"}, Role::Desktop},
      {{"kestro", "--service"}, Role::Service},
      {{"kestro", "--install-service"}, Role::InstallService},
      {{"kestro", "--uninstall-service"}, Role::UninstallService},
      {{"kestro", "--minimized", "--host"}, Role::Desktop},
      {{"kestro", "--version"}, Role::Version},
      {{"kestro", "anything"}, Role::Desktop},
  };
  for (const auto& c : cases) EXPECT_EQ(role_of(c.args), c.role) << c.args.back();
}

TEST(Roles, UnknownOptions) {
  EXPECT_EQ(unknown_option({"kestro", "--bogus"}), "--bogus");
  EXPECT_EQ(unknown_option({"kestro", "--HOST"}), "--HOST");
  // What follows --support is taken as its code, so it is not reported even with leading dashes.
  EXPECT_EQ(unknown_option({"kestro", "--support", "--code-like"}), std::nullopt);
  EXPECT_EQ(unknown_option({"kestro", "--minimized", "--from-task", "--enable-admin", "123"}), std::nullopt);
  EXPECT_EQ(unknown_option({"kestro", "plain"}), std::nullopt);
}

TEST(SupportEdition, FileStems) {
  struct Case {
    const char* path;
    bool support;
    std::optional<std::string> code;
  };
  // The name must begin with the edition's name, in any case and with or without its hyphen; a
  // prefix such as "my-" or a dot rules it out. A remainder of "abc" gives a code but "ab" gives
  // none, and the edition holds either way. "ABC_d" stops at the underscore and "abc-" loses its
  // last hyphen.
  const Case cases[] = {
      {"/opt/Kestro-FastAssist abc-123", true, "abc-123"},  {"/opt/KESTRO-FASTASSIST abc-123.bin", true, "abc-123"},
      {"/opt/kestrofastassist", true, std::nullopt},        {"/opt/kestro-fastassist-ab", true, std::nullopt},
      {"/opt/kestro-fastassist_--x9-", true, std::nullopt}, {"/opt/kestro-fastassist-ABC_d", true, "abc"},
      {"/opt/kestro-fastassist-abc-.exe", true, "abc"},     {"/usr/bin/kestro", false, std::nullopt},
      {"/usr/bin/.kestrofastassist", false, std::nullopt},  {"/usr/bin/my-kestro-fastassist", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto choice = decide_edition({"kestro"}, c.path, [](std::string_view t) { return lower_code(t); });
    EXPECT_EQ(choice.support_edition, c.support) << c.path;
    EXPECT_EQ(choice.code, c.code) << c.path;
  }
}

TEST(SupportEdition, Switch) {
  auto parse = [](std::string_view t) { return lower_code(t); };
  // The code is optional: the bare switch still selects the support edition.
  EXPECT_EQ(decide_edition({"kestro", "--support"}, "/usr/bin/kestro", parse), (SupportChoice{true, std::nullopt}));
  EXPECT_EQ(decide_edition({"kestro", "--support", "XY-42"}, "/usr/bin/kestro", parse), (SupportChoice{true, "xy-42"}));
  // The switch decides before the file stem.
  EXPECT_EQ(decide_edition({"kestro", "--support", "zz9"}, "/opt/kestrofastassist-abc", parse),
            (SupportChoice{true, "zz9"}));
}

TEST(Entry, QuotedArgumentList) {
  // In the raw string the quote and the backslash each show the one backslash added before them.
  EXPECT_EQ(quoted_argument_list({"/usr/bin/kestro", "a\"b", "c\\d"}), R"(["/usr/bin/kestro", "a\"b", "c\\d"])");
  EXPECT_EQ(quoted_argument_list({}), "[]");
}

}  // namespace
}  // namespace kestro::desktop
