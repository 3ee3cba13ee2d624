// The account service's settings: accepted values and the sentences for bad ones.

#include <gtest/gtest.h>

#include "settings.hpp"

namespace kestro::server {
namespace {

TEST(AccountSettings, ValuesAndTheirChecks) {
  Settings settings;
  ASSERT_TRUE(apply_setting(settings, "public-url", "https://kestro.example.org/"));
  // The slash at the end of the given address is not kept.
  EXPECT_EQ(settings.public_url, "https://kestro.example.org");
  ASSERT_TRUE(apply_setting(settings, "smtp-relay", "smtp://relay.example.org:587"));
  ASSERT_TRUE(apply_setting(settings, "mail-from", "Kestro <codes@example.org>"));
  ASSERT_TRUE(apply_setting(settings, "sign-ins-per-minute", "5"));
  ASSERT_TRUE(apply_setting(settings, "hash-threads", "2"));
  EXPECT_EQ(settings.sign_ins_per_minute, 5u);
  EXPECT_EQ(settings.hash_threads, 2u);
  struct Bad {
    const char* name;
    const char* value;
    const char* says;
  };
  // Each message only has to contain the given part. The second mail-from holds an address but
  // also a line break, which in a mail would begin another header. "0" is a number outside the
  // range, while "many" is no number at all.
  for (const auto& bad :
       {Bad{"public-url", "kestro.example.org", "must begin with https:// or http://"},
        Bad{"smtp-relay", "http://relay", "must begin with smtp:// or smtps://"},
        Bad{"mail-from", "nobody", "is not an address"}, Bad{"mail-from", "a@b\r\nBcc: c@d", "is not an address"},
        Bad{"sign-ins-per-account", "0", "out of range"}, Bad{"hash-threads", "many", "not a whole number"}}) {
    auto applied = apply_setting(settings, bad.name, bad.value);
    // This must be an ASSERT: error() may only be read when the setting was refused.
    ASSERT_FALSE(applied) << bad.name;
    EXPECT_NE(applied.error().to_string().find(bad.says), std::string::npos) << applied.error().to_string();
  }
  // An option missing from the help fails here under its own name. A new option is only covered
  // once it is added to this list.
  for (const char* option : {"--public-url", "--sign-ins-per-minute", "--sign-ins-per-account", "--hash-threads",
                             "--smtp-relay", "--smtp-user", "--smtp-password", "--smtp-ca", "--mail-from"}) {
    EXPECT_NE(help_text().find(option), std::string::npos) << option;
  }
}

}  // namespace
}  // namespace kestro::server
