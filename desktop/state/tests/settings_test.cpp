/*
 * Loads, saves and interprets the settings kept as one JSON file in the data folder. Loading is
 * all or nothing: a missing, unreadable or invalid file gives the complete defaults, and a valid
 * one keeps even values out of range. Limits are applied by separate value functions, and the host
 * configuration and the update feed address are derived from settings already loaded. Writing has
 * a fixed layout, compared here character by character, and replaces the file as a whole. Most
 * tests use a folder of their own, so they share no state.
 */
#include "desktop/state/settings.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "state_test_support.hpp"

namespace kestro::desktop {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The same address as in the JSON texts below, so the expected settings can be built from it.
constexpr std::string_view kServer = "wss://example.test/ws";

TEST(Settings, BuiltInDefaults) {
  const Settings s;
  EXPECT_EQ(s.server, KESTRO_DEFAULT_SERVER);
  // A loopback server may speak ws://; any other must be wss://.
  EXPECT_TRUE(s.server.starts_with("wss://") || s.server.starts_with("ws://127.0.0.1:"));
  EXPECT_TRUE(s.server.ends_with("/ws"));
  EXPECT_EQ(s.fps, 30u);
  EXPECT_EQ(s.bitrate_kbps, 8000u);
  EXPECT_FALSE(s.unattended);
  EXPECT_FALSE(s.auto_accept);
  EXPECT_EQ(s.theme, "system");
  // The three flags are input, files and clipboard, in that order.
  EXPECT_EQ(s.perms, (Permissions{true, true, true}));
  EXPECT_FALSE(s.host_bar);
  EXPECT_FALSE(s.account);
  EXPECT_TRUE(s.account_link);
  EXPECT_TRUE(s.account_trust);
  EXPECT_EQ(s.language, "system");
  EXPECT_FALSE(s.admin_mode);
}

TEST(Settings, MissingFileGivesDefaults) {
  TempDir dir;
  EXPECT_EQ(load_settings_from(dir.path()), Settings{});
  EXPECT_EQ(load_settings_from(dir / "no-such-folder"), Settings{});
}

TEST(Settings, UnreadableFileGivesDefaults) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir dir;
  // The content is valid and differs from the defaults, so a reader that got past the permissions
  // would fail the comparison.
  write_file(settings_path(dir.path()), R"({"server":"wss://a/ws","fps":10,"bitrate_kbps":500})");
  ::chmod(settings_path(dir.path()).c_str(), 0);
  EXPECT_EQ(load_settings_from(dir.path()), Settings{});
}

// Something exists at the path but cannot be read as a file, which has to count the same as no
// file.
TEST(Settings, FolderInPlaceOfTheFileGivesDefaults) {
  TempDir dir;
  std::filesystem::create_directory(settings_path(dir.path()));
  EXPECT_EQ(load_settings_from(dir.path()), Settings{});
}

// server, fps and bitrate_kbps are the only keys a document must have; each of the others falls
// back on its own.
TEST(Settings, RequiredKeysOnlyTakeTheOtherDefaults) {
  TempDir dir;
  write_file(settings_path(dir.path()), R"({"server":"wss://example.test/ws","fps":10,"bitrate_kbps":500})");
  Settings want;
  want.server = kServer;
  want.fps = 10;
  want.bitrate_kbps = 500;
  EXPECT_EQ(load_settings_from(dir.path()), want);
}

// Documents that are unreadable as a whole: the defaults apply, server included.
TEST(Settings, InvalidDocumentsGiveDefaults) {
  // These members are valid on their own, so each case that adds to them fails because of the
  // addition alone.
  const std::string_view base = R"("server":"wss://example.test/ws","fps":10,"bitrate_kbps":500)";
  // A known key given twice is an error, even inside perms. Numbers must be written as plain
  // integers: 10.0 and 1e1 both equal ten and are still refused, and 4294967296 is one more than
  // 32 bits can hold.
  const std::string cases[] = {
      R"({"server":"wss://example.test/ws","bitrate_kbps":500})",            // no fps
      R"({"fps":10,"bitrate_kbps":500})",                                    // no server
      R"({"server":"wss://example.test/ws","fps":10})",                      // no bitrate
      "{" + std::string(base) + R"(,"theme":null})",                         // null for a plain key
      "{" + std::string(base) + R"(,"perms":{"input":true,"files":true}})",  // perms without clipboard
      "{" + std::string(base) + R"(,"perms":[true,true,true]})",             // perms not an object
      "{" + std::string(base) + R"(,"perms":{"input":true,"files":true,"clipboard":true,"input":false}})",
      "{" + std::string(base) + R"(,"fps":11})",                    // a key twice
      "{" + std::string(base) + R"(,"unattended":{"salt":"00"}})",  // secret without hash
      "{" + std::string(base) + R"(,"account":{"token":"t"}})",     // account without email
      "{" + std::string(base) + R"(,"account":{"token":"t","email":5}})",
      "{" + std::string(base) + R"(,"auto_accept":"true"})",  // wrong type
      "{" + std::string(base) + R"(,"host_bar":1})",
      R"({"server":"wss://example.test/ws","fps":10.0,"bitrate_kbps":500})",        // fraction
      R"({"server":"wss://example.test/ws","fps":1e1,"bitrate_kbps":500})",         // exponent
      R"({"server":"wss://example.test/ws","fps":-1,"bitrate_kbps":500})",          // sign
      R"({"server":"wss://example.test/ws","fps":4294967296,"bitrate_kbps":500})",  // beyond 32 bits
      R"({"server":5,"fps":10,"bitrate_kbps":500})",
      "{" + std::string(base) + "}x",             // text after the object
      "\xEF\xBB\xBF{" + std::string(base) + "}",  // byte-order mark
      "[\"wss://example.test/ws\",10,500]",       // not an object
      "{" + std::string(base),                    // truncated
      "",
      "{\"server\":\"\xFF\",\"fps\":10,\"bitrate_kbps\":500}",  // not UTF-8
  };
  for (const std::string& text : cases) {
    TempDir dir;
    write_file(settings_path(dir.path()), text);
    // The whole struct is compared, so not even the valid server may survive from a rejected
    // document.
    EXPECT_EQ(load_settings_from(dir.path()), Settings{}) << text;
  }
}

TEST(Settings, AcceptedDocuments) {
  struct Case {
    std::string text;
    Settings want;
  };
  Settings plain;
  plain.server = kServer;
  plain.fps = 10;
  plain.bitrate_kbps = 500;
  const std::string base = R"("server":"wss://example.test/ws","fps":10,"bitrate_kbps":500)";
  // Unknown keys are skipped whatever they hold, and even when repeated, unlike known ones. The
  // theme after them shows that reading goes on past them.
  Settings unknown_key = plain;
  unknown_key.theme = "dark";
  // The matching document lists its keys in another order, with hash before salt and clipboard
  // first, so members have to be matched by name and not by position.
  Settings full = plain;
  full.unattended = UnattendedSecret{"aa", "bb"};
  full.auto_accept = true;
  full.theme = "light";
  full.perms = Permissions{false, true, false};
  full.host_bar = true;
  full.account = AccountLogin{"tok", "a@b.c"};
  full.account_link = false;
  full.account_trust = false;
  full.language = "zh";
  full.admin_mode = true;
  // 4294967295 is the largest 32-bit value. It is kept, as are an fps of 0 and an unknown theme,
  // so code that uses loaded settings cannot rely on their ranges.
  Settings out_of_range = plain;
  out_of_range.fps = 0;
  out_of_range.bitrate_kbps = 4294967295u;
  out_of_range.theme = "purple";
  const Case cases[] = {
      {"{" + base + R"(,"unattended":null,"account":null})", plain},
      {"{" + base + R"(,"extra":[1,{"x":null}],"extra":2,"theme":"dark"})", unknown_key},
      {"{" + base + "}\n", plain},
      {"  {" + base + "} \t\r\n ", plain},
      {"{" + base +
           R"(,"unattended":{"hash":"bb","salt":"aa","x":1},"auto_accept":true,"theme":"light",)"
           R"("perms":{"clipboard":false,"files":true,"input":false},"host_bar":true,)"
           R"("account":{"email":"a@b.c","token":"tok"},"account_link":false,"account_trust":false,)"
           R"("language":"zh","admin_mode":true})",
       full},
      // Reading applies no range checks.
      {R"({"server":"wss://example.test/ws","fps":0,"bitrate_kbps":4294967295,"theme":"purple"})", out_of_range},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file(settings_path(dir.path()), c.text);
    EXPECT_EQ(load_settings_from(dir.path()), c.want) << c.text;
  }
}

TEST(Settings, OldDefaultBitrateMovesToTheNewOne) {
  // Only a stored value of exactly 4000 is taken for the old default and becomes 8000; 3999 and
  // 4001 count as chosen by the user. A stored 4000 therefore cannot be kept apart from the old
  // default.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{4000, 8000}, {4001, 4001}, {3999, 3999}, {8000, 8000}};
  for (auto [stored, loaded] : cases) {
    TempDir dir;
    // Doubled braces are fmt's way of writing a literal brace, so the single {} is the only place
    // filled in.
    const std::string text = fmt::format(R"({{"server":"wss://a/ws","fps":30,"bitrate_kbps":{}}})", stored);
    write_file(settings_path(dir.path()), text);
    EXPECT_EQ(load_settings_from(dir.path()).bitrate_kbps, loaded) << stored;
    // The new bitrate exists only in the loaded settings until something saves them.
    EXPECT_EQ(read_file(settings_path(dir.path())), text) << "loading never writes";
  }
}

TEST(Settings, WriterDefaultsExactText) {
  Settings s;
  s.server = kServer;
  // Pins the order of the keys, the indent of two blanks and the missing final line break. An
  // unset unattended secret or account is written as null, not left out.
  EXPECT_EQ(settings_to_json(s),
            "{\n"
            "  \"server\": \"wss://example.test/ws\",\n"
            "  \"fps\": 30,\n"
            "  \"bitrate_kbps\": 8000,\n"
            "  \"unattended\": null,\n"
            "  \"auto_accept\": false,\n"
            "  \"theme\": \"system\",\n"
            "  \"perms\": {\n"
            "    \"input\": true,\n"
            "    \"files\": true,\n"
            "    \"clipboard\": true\n"
            "  },\n"
            "  \"host_bar\": false,\n"
            "  \"account\": null,\n"
            "  \"account_link\": true,\n"
            "  \"account_trust\": true,\n"
            "  \"language\": \"system\",\n"
            "  \"admin_mode\": false\n"
            "}");
}

TEST(Settings, WriterEveryValueExactText) {
  // Apart from the update feed, each top-level member differs from its default, so one that the
  // writer skipped or mixed up would show. Quotes and backslashes are escaped, while the ü stays
  // as plain UTF-8.
  Settings s;
  s.server = "wss://a\"b\\c/ws";
  s.fps = 60;
  s.bitrate_kbps = 50000;
  s.unattended = UnattendedSecret{"0123", "abcd"};
  s.auto_accept = true;
  s.theme = "dark";
  s.perms = Permissions{true, false, true};
  s.host_bar = true;
  s.account = AccountLogin{"tok", "ü@example.test"};
  s.account_link = false;
  s.account_trust = false;
  s.language = "ms";
  s.admin_mode = true;
  EXPECT_EQ(settings_to_json(s),
            "{\n"
            "  \"server\": \"wss://a\\\"b\\\\c/ws\",\n"
            "  \"fps\": 60,\n"
            "  \"bitrate_kbps\": 50000,\n"
            "  \"unattended\": {\n"
            "    \"salt\": \"0123\",\n"
            "    \"hash\": \"abcd\"\n"
            "  },\n"
            "  \"auto_accept\": true,\n"
            "  \"theme\": \"dark\",\n"
            "  \"perms\": {\n"
            "    \"input\": true,\n"
            "    \"files\": false,\n"
            "    \"clipboard\": true\n"
            "  },\n"
            "  \"host_bar\": true,\n"
            "  \"account\": {\n"
            "    \"token\": \"tok\",\n"
            "    \"email\": \"ü@example.test\"\n"
            "  },\n"
            "  \"account_link\": false,\n"
            "  \"account_trust\": false,\n"
            "  \"language\": \"ms\",\n"
            "  \"admin_mode\": true\n"
            "}");
  // What is written reads back the same.
  auto back = settings_from_json(settings_to_json(s));
  ASSERT_TRUE(back);
  // Ties reader and writer together: a field added to just one of them would be lost on the next
  // save.
  EXPECT_EQ(*back, s);
}

TEST(Settings, WriteCreatesTheFolderAndReplacesTheFile) {
  TempDir dir;
  // Neither level exists yet, so the write has to create both.
  const auto data = dir / "a" / "b";
  Settings s;
  s.fps = 12;
  ASSERT_TRUE(write_settings_to(data, s));
  EXPECT_EQ(read_file(settings_path(data)), settings_to_json(s));
  EXPECT_EQ(testing::file_mode(settings_path(data)), 0600u);
  // The settings can hold an account token and the unattended secret, so the folder and the file
  // are open to their owner only.
  EXPECT_EQ(testing::file_mode(data), 0700u);
  s.fps = 13;
  ASSERT_TRUE(write_settings_to(data, s));
  EXPECT_EQ(load_settings_from(data), s);
  // No temporary file is left behind.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(data)) ++files;
  // Counts all entries in the folder after two writes, so a leftover from either one would show.
  EXPECT_EQ(files, 1u);
}

TEST(Settings, WriteFailureIsReported) {
  TempDir dir;
  write_file(dir / "file", "x");
  // A folder cannot be created below a regular file. That fails with ENOTDIR, which is error 20 on
  // Linux, and does so even for root.
  auto r = write_settings_to(dir / "file" / "data", Settings{});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("(os error 20)"), std::string::npos) << r.error().to_string();
}

TEST(Settings, DataDirectoryFromTheEnvironment) {
  TempDir dir;
  ::setenv("KESTRO_DATA_DIR", dir.path().c_str(), 1);
  Settings s;
  // Differs from the default, so the comparison would fail if loading looked in another folder and
  // fell back.
  s.language = "zh";
  ASSERT_TRUE(write_settings(s));
  EXPECT_EQ(load_settings(), s);
  ::unsetenv("KESTRO_DATA_DIR");
}

TEST(Settings, ValueRulesOfTheCommands) {
  // Unknown themes become "system", and the match is case-sensitive, so "Dark" is unknown.
  for (auto [in, out] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"dark", "dark"}, {"light", "light"}, {"system", "system"}, {"Dark", "system"}, {"", "system"}})
    EXPECT_EQ(theme_value(in), out) << in;
  // A region suffix is not cut off: "zh-CN" becomes "system", not "zh".
  for (auto [in, out] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"en", "en"}, {"ms", "ms"}, {"zh", "zh"}, {"zh-CN", "system"}, {"EN", "system"}, {"", "system"}})
    EXPECT_EQ(language_value(in), out) << in;
  // Clamped to 1 through 60, so 0 becomes 1 and 61 becomes 60.
  for (auto [in, out] : std::initializer_list<std::pair<std::uint32_t, std::uint32_t>>{
           {0, 1}, {1, 1}, {30, 30}, {60, 60}, {61, 60}, {4294967295u, 60}})
    EXPECT_EQ(fps_value(in), out) << in;
  // Clamped to 200 through 50000, both ends included: 199 becomes 200 and 50001 becomes 50000.
  for (auto [in, out] : std::initializer_list<std::pair<std::uint32_t, std::uint32_t>>{
           {0, 200}, {199, 200}, {200, 200}, {8000, 8000}, {50000, 50000}, {50001, 50000}})
    EXPECT_EQ(bitrate_value(in), out) << in;
}

TEST(Settings, HostConfigCarriesTheTokenOnlyWhileLinked) {
  Settings s;
  s.account = AccountLogin{"tok", "e"};
  s.fps = 24;
  // The token needs both an account and account_link. Each of the two is taken away in turn below,
  // and either one missing leaves the token unset.
  HostConfig linked = host_config_from_settings(s);
  EXPECT_EQ(linked.account_token, "tok");
  EXPECT_EQ(linked.fps, 24u);
  EXPECT_EQ(linked.server, s.server);
  s.account_link = false;
  EXPECT_FALSE(host_config_from_settings(s).account_token);
  s.account_link = true;
  s.account.reset();
  EXPECT_FALSE(host_config_from_settings(s).account_token);
}

}  // namespace
}  // namespace kestro::desktop

namespace kestro::desktop {
namespace {

// The update feed is the server's own unless the settings name one.
TEST(Settings, UpdateFeedFollowsTheServer) {
  struct Case {
    std::string server;
    std::optional<std::string> feed;
    std::string expected;
  };
  // The scheme is mapped from wss to https and from ws to http, host and port are kept, and the
  // path and query give way to the given path. So port 8443 stays while /ws?x=1 goes, and an IPv6
  // host keeps its brackets. A feed set by the user is returned as it is. Another scheme or an
  // empty host gives an empty string.
  const Case cases[] = {
      {"wss://signal.example.org/ws", std::nullopt, "https://signal.example.org/downloads/latest.json"},
      {"wss://signal.example.org:8443/ws?x=1", std::nullopt, "https://signal.example.org:8443/downloads/latest.json"},
      {"ws://127.0.0.1:8080/ws", std::nullopt, "http://127.0.0.1:8080/downloads/latest.json"},
      {"ws://[::1]:8080", std::nullopt, "http://[::1]:8080/downloads/latest.json"},
      {"ws://127.0.0.1:8080/ws", "https://feeds.example.org/kestro.json", "https://feeds.example.org/kestro.json"},
      {"https://not-a-socket/ws", std::nullopt, ""},
      {"wss:///ws", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    Settings s;
    s.server = c.server;
    s.update_feed = c.feed;
    EXPECT_EQ(update_feed_url(s, "/downloads/latest.json"), c.expected);
  }
}

TEST(Settings, UpdateFeedIsWrittenOnlyWhenSet) {
  Settings s;
  // An unset feed is left out entirely, unlike the account, which is written as null. Files
  // without a feed thus keep the exact text checked above.
  EXPECT_EQ(settings_to_json(s).find("update_feed"), std::string::npos);
  s.update_feed = "https://feeds.example.org/kestro.json";
  const std::string text = settings_to_json(s);
  // When set, the feed is the last member, so the comma before it belongs to the line of
  // admin_mode.
  EXPECT_TRUE(text.ends_with(",\n  \"update_feed\": \"https://feeds.example.org/kestro.json\"\n}")) << text;
  auto back = settings_from_json(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

}  // namespace
}  // namespace kestro::desktop
