/*
 * Checks how host settings become the configuration the agent runs with, how that configuration
 * and its commands travel as one-line JSON messages, how it is kept as an indented JSON file, and
 * how a byte stream is cut back into lines. Expected output is mostly spelled out in full, so a
 * changed key order, spacing or default value fails here. Message and file tests build their input
 * from the same JSON body, and the file tests each work in a temporary folder of their own.
 */
#include "agent/host_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace kestro {
namespace {

// Names all three permissions, because the reader refuses a perms object that lacks one; cases
// built on this text succeed or fail for some other reason.
const std::string kDefaultPerms = R"({"input":true,"files":true,"clipboard":true})";

// The body comes without its own braces, so a caller can append members to it first: "fps":1
// becomes {"Config":{"fps":1}}.
std::string config_line(const std::string& body) { return R"({"Config":{)" + body + "}}"; }

// Holds each key the writer emits. The server has to stay first and its value free of commas,
// since the invalid UTF-8 check below cuts this text at its first comma.
const std::string kFullBody =
    R"("server":"wss://s.example/ws","fps":30,"bitrate_kbps":8000,"auto_accept":false,"unattended":null,)"
    R"("perms":{"input":true,"files":true,"clipboard":true},"account_token":null,"account_trust":true)";

TEST(HostConfig, FromSettingsPassesTheTokenOnlyWhileLinked) {
  HostSettings s;
  s.account_token = "tok";
  s.account_link = false;
  EXPECT_EQ(host_config_from_settings(s).account_token, std::nullopt);
  s.account_link = true;
  EXPECT_EQ(host_config_from_settings(s).account_token, std::optional<std::string>("tok"));
  // The link is still on here, so the missing token alone has to give an empty result.
  s.account_token.reset();
  EXPECT_EQ(host_config_from_settings(s).account_token, std::nullopt);
}

TEST(HostConfig, FromSettingsCopiesTheEngineFields) {
  // The values differ from the built-in ones, such as 12 against 30 frames and 900 against 8000
  // kbps, so a field that was not copied would show.
  HostSettings s;
  s.server = "wss://x/ws";
  s.fps = 12;
  s.bitrate_kbps = 900;
  s.auto_accept = true;
  s.unattended = UnattendedSecret{"aa", "bb"};
  s.perms = {true, false, true};
  s.account_trust = false;
  HostConfig c = host_config_from_settings(s);
  EXPECT_EQ(c.server, "wss://x/ws");
  EXPECT_EQ(c.fps, 12u);
  EXPECT_EQ(c.bitrate_kbps, 900u);
  EXPECT_TRUE(c.auto_accept);
  EXPECT_EQ(c.unattended, (UnattendedSecret{"aa", "bb"}));
  EXPECT_EQ(c.perms, (Permissions{true, false, true}));
  EXPECT_FALSE(c.account_trust);
  // The built-in settings give the built-in host configuration.
  EXPECT_EQ(host_config_from_settings(HostSettings{}), default_host_config());
}

TEST(HostConfig, BuiltInServerIsTheLocalOne) {
  // Without host.json the agent reaches the local server of scripts/run.sh, never a
  // host outside this machine.
  EXPECT_EQ(default_host_config().server, "ws://127.0.0.1:8080/ws");
}

TEST(LinkMessage, ConfigLineIsCompactInKeyOrder) {
  HostConfig c = default_host_config();
  c.server = "S";
  auto text = link_message_to_json(link_message::Config{c});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"Config":{"server":"S","fps":30,"bitrate_kbps":8000,"auto_accept":false,"unattended":null,)"
            R"("perms":{"input":true,"files":true,"clipboard":true},"account_token":null,"account_trust":true}})");
  // Both optional members were null above; filled in, one becomes a nested object and the other a
  // plain string, and the line must still read back to an equal configuration.
  c.unattended = UnattendedSecret{"s", "h"};
  c.account_token = "t";
  auto with = link_message_to_json(link_message::Config{c});
  ASSERT_TRUE(with);
  EXPECT_NE(with->find(R"("unattended":{"salt":"s","hash":"h"})"), std::string::npos);
  EXPECT_NE(with->find(R"("account_token":"t")"), std::string::npos);
  auto back = link_message_from_json(*with);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<link_message::Config>(*back).config, c);
}

TEST(LinkMessage, CommandLine) {
  // The arguments of a command sit beside its "cmd" name in the same object, not in an object of
  // their own.
  auto text = link_message_to_json(link_message::Command{command::SetAutoAccept{true}});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"Command":{"cmd":"set_auto_accept","enabled":true}})");
  auto back = link_message_from_json(R"({"Command":{"cmd":"regenerate_password"}})");
  ASSERT_TRUE(back);
  EXPECT_TRUE(std::holds_alternative<command::RegeneratePassword>(std::get<link_message::Command>(*back).command));
  // A path that is not UTF-8 has no line.
  EXPECT_FALSE(link_message_to_json(link_message::Command{command::SendFile{std::string("/tmp/\xff")}}));
}

TEST(LinkMessage, ReaderCases) {
  struct Case {
    std::string line;
    bool ok;
  };
  // Unknown keys are skipped, even nested ones, but a repeated key is refused although both values
  // are valid. Only unattended and account_token may be absent. Numbers must be whole and in
  // range: 4294967296 is 2^32, one more than 32 unsigned bits hold. The outer object carries
  // exactly one message, and its key is case-sensitive.
  const Case cases[] = {
      {config_line(kFullBody), true},
      {"  " + config_line(kFullBody) + " \t", true},
      {config_line(R"("server":"s","fps":1,"bitrate_kbps":2,"auto_accept":true,"perms":)" + kDefaultPerms +
                   R"(,"account_trust":false)"),
       true},
      {config_line(R"("server":"s","fps":1,"bitrate_kbps":2,"auto_accept":true,"perms":)" + kDefaultPerms), false},
      {config_line(R"("server":"s","fps":1,"bitrate_kbps":2,"perms":)" + kDefaultPerms + R"(,"account_trust":true)"),
       false},
      {config_line(kFullBody + R"(,"extra":[1,{"a":null}])"), true},
      {config_line(kFullBody + R"(,"fps":31)"), false},
      {config_line(R"("server":"s","fps":-1,"bitrate_kbps":2,"auto_accept":true,"perms":)" + kDefaultPerms +
                   R"(,"account_trust":true)"),
       false},
      {config_line(R"("server":"s","fps":1.5,"bitrate_kbps":2,"auto_accept":true,"perms":)" + kDefaultPerms +
                   R"(,"account_trust":true)"),
       false},
      {config_line(R"("server":"s","fps":4294967296,"bitrate_kbps":2,"auto_accept":true,"perms":)" + kDefaultPerms +
                   R"(,"account_trust":true)"),
       false},
      {config_line(R"("server":"s","fps":1,"bitrate_kbps":2,"auto_accept":true,"perms":{"input":true,"files":true},)"
                   R"("account_trust":true)"),
       false},
      {config_line(R"("server":"s","fps":1,"bitrate_kbps":2,"auto_accept":true,"perms":)" + kDefaultPerms +
                   R"(,"account_trust":true,"unattended":{"salt":"x"})"),
       false},
      {R"({"Config":{)" + kFullBody + R"(},"Command":{"cmd":"end_session"}})", false},
      {R"({"config":{)" + kFullBody + "}}", false},
      {R"("Config")", false},
      {R"("Command")", false},
      {"", false},
      {"{}", false},
      {"[]", false},
      {R"({"Other":{}})", false},
      {R"({"Command":{"cmd":"no_such_command"}})", false},
      {R"({"Command":{"cmd":"set_auto_accept"}})", false},
      {R"({"Command":{"cmd":"end_session"}} x)", false},
  };
  // The input line is printed on failure, as the cases have no names.
  for (const Case& c : cases) {
    EXPECT_EQ(link_message_from_json(c.line).has_value(), c.ok) << c.line;
  }
  // The table only shows that such a line is accepted; this looks at what the absent members
  // become.
  auto absent =
      link_message_from_json(config_line(R"("server":"s","fps":1,"bitrate_kbps":2,"auto_accept":true,"perms":)" +
                                         kDefaultPerms + R"(,"account_trust":false)"));
  ASSERT_TRUE(absent);
  const HostConfig& c = std::get<link_message::Config>(*absent).config;
  EXPECT_EQ(c.unattended, std::nullopt);
  EXPECT_EQ(c.account_token, std::nullopt);
}

class HostJson : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/kestro-hostjson-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Binary mode keeps each byte as stored, which the exact comparisons rely on. A file that cannot
  // be opened reads as an empty string.
  std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::filesystem::path dir_;
};

TEST_F(HostJson, WrittenIndentedRootOnlyWithoutFinalNewline) {
  const auto file = host_config_path(dir_);
  HostConfig c = default_host_config();
  c.server = "wss://s/ws";
  ASSERT_TRUE(write_host_config(c, file));
  EXPECT_EQ(read(file),
            "{\n"
            "  \"server\": \"wss://s/ws\",\n"
            "  \"fps\": 30,\n"
            "  \"bitrate_kbps\": 8000,\n"
            "  \"auto_accept\": false,\n"
            "  \"unattended\": null,\n"
            "  \"perms\": {\n"
            "    \"input\": true,\n"
            "    \"files\": true,\n"
            "    \"clipboard\": true\n"
            "  },\n"
            "  \"account_token\": null,\n"
            "  \"account_trust\": true\n"
            "}");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits. Only the owner may read or write the file, which can hold
  // the account token and the unattended salt and hash.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = host_config_from_json(read(file));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);

  // This second save goes over an existing file, so the old content must be replaced completely.
  c.unattended = UnattendedSecret{"salt", "hash"};
  c.account_token = "tok";
  save_host_config(c, file);
  const std::string text = read(file);
  EXPECT_NE(text.find("  \"unattended\": {\n    \"salt\": \"salt\",\n    \"hash\": \"hash\"\n  },\n"),
            std::string::npos);
  EXPECT_EQ(host_config_from_json(text), c);
  // Nothing but the file itself is left in the folder (no temporary files).
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
}

TEST_F(HostJson, ReaderAcceptsTrailingWhiteSpaceOnly) {
  const std::string doc = "{" + kFullBody + "}";
  EXPECT_TRUE(host_config_from_json(doc + " \r\n\t"));
  EXPECT_FALSE(host_config_from_json(doc + " x"));
  EXPECT_FALSE(host_config_from_json("\xEF\xBB\xBF" + doc));
  // Replaces just the server value with a byte that is not UTF-8; the rest, from the first comma
  // on, stays valid.
  EXPECT_FALSE(host_config_from_json("{\"server\":\"\xff\"" + kFullBody.substr(kFullBody.find(',')) + "}"));
  EXPECT_FALSE(host_config_from_json(""));
}

TEST_F(HostJson, SavingIntoAMissingFolderWritesNothing) {
  const auto file = host_config_path(dir_ / "missing");
  // Neither function creates the folder. After this call the disk shows the failure;
  // write_host_config below also reports it by returning false.
  save_host_config(default_host_config(), file);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
  EXPECT_FALSE(write_host_config(default_host_config(), file));
}

TEST(LineFraming, SplitsLinesDropsOneCarriageReturnAndLimitsLength) {
  // The limit of 8 counts the text of a line without its line end.
  LineSplitter s(8);
  s.feed("ab\r\ncd\nef");
  std::string line;
  ASSERT_EQ(s.next(line), LineSplitter::Status::Line);
  EXPECT_EQ(line, "ab");
  ASSERT_EQ(s.next(line), LineSplitter::Status::Line);
  EXPECT_EQ(line, "cd");
  EXPECT_EQ(s.next(line), LineSplitter::Status::NeedMore);
  // Joined with the waiting "ef" this makes "ef\r\r\n": the newline and one carriage return go,
  // the other stays as text.
  s.feed("\r\r\n");
  ASSERT_EQ(s.next(line), LineSplitter::Status::Line);
  EXPECT_EQ(line, "ef\r");
  // Ten bytes arrive, but only eight of them are text, so the line just fits.
  s.feed("12345678\r\n");
  ASSERT_EQ(s.next(line), LineSplitter::Status::Line);
  EXPECT_EQ(line, "12345678");
  s.feed("tail");
  EXPECT_EQ(s.next(line), LineSplitter::Status::NeedMore);
  // An unterminated last line is handed out once; the second call finds nothing left.
  EXPECT_EQ(s.finish(), std::optional<std::string>("tail"));
  EXPECT_EQ(s.finish(), std::nullopt);

  LineSplitter long_line(8);
  long_line.feed("123456789\n");
  EXPECT_EQ(long_line.next(line), LineSplitter::Status::TooLong);
  LineSplitter unfinished(8);
  // Ten bytes are too many even without a newline, since a carriage return could account for only
  // one of the two extra.
  unfinished.feed("1234567890");
  EXPECT_EQ(unfinished.next(line), LineSplitter::Status::TooLong);
  // Nine bytes wait for a possible line end; the stream ending there leaves one too many.
  LineSplitter nine(8);
  nine.feed("123456789");
  EXPECT_EQ(nine.next(line), LineSplitter::Status::NeedMore);
  EXPECT_EQ(nine.finish(), std::nullopt);
  LineSplitter eight(8);
  eight.feed("12345678");
  EXPECT_EQ(eight.next(line), LineSplitter::Status::NeedMore);
  EXPECT_EQ(eight.finish(), std::optional<std::string>("12345678"));
}

TEST(LineFraming, Utf8) {
  EXPECT_TRUE(is_utf8("plain"));
  EXPECT_TRUE(is_utf8("\xC3\xA9\xE2\x82\xAC\xE4\xB8\xAD\xF0\x9F\x98\x80"));
  // In order: a byte UTF-8 never uses, overlong forms of two and three bytes, a surrogate
  // (U+D800), a value just past the last code point (U+110000), and two sequences cut short.
  for (std::string bad : {"\xff", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC3", "\xE2\x82"}) {
    EXPECT_FALSE(is_utf8(bad)) << bad.size();
  }
}

}  // namespace
}  // namespace kestro
