// The toolbox: UTF-8 policy, encodings, hashes, random numbers, atomic writes, XDG folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/file_io.hpp"
#include "common/json_dump.hpp"
#include "common/utf8.hpp"
#include "common/xdg.hpp"

namespace kestro {
namespace {

TEST(Utf8, OnePolicyForIllFormedInput) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string repaired;
  };
  // A truncated but so far correct sequence becomes one U+FFFD, while bytes that cannot belong to
  // a sequence get one each. So E2 82 gives one, but C0 AF gives two, because C0 never starts a
  // valid sequence.
  const Case cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong "/"
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // a surrogate
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"a\xE2\x82", false, "a\xEF\xBF\xBD"},                                            // cut sequence: one U+FFFD
      {"\xE2\x82z", false, "\xEF\xBF\xBDz"},
      {"\xFF", false, "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(is_utf8(c.bytes), c.valid);
    EXPECT_EQ(decode_utf8(c.bytes).has_value(), c.valid);
    EXPECT_EQ(to_valid_utf8(c.bytes), c.repaired);
    EXPECT_TRUE(is_utf8(to_valid_utf8(c.bytes)));
    // The length is counted in code points after repair: "a" with a cut sequence behind it has
    // length 2. The repaired text is valid, so the optional can be dereferenced.
    EXPECT_EQ(utf8_length(c.bytes), decode_utf8(c.repaired)->size());
  }
  EXPECT_EQ(decode_utf8("a\xC3\xA9\xF0\x9F\x98\x80"), std::u32string(U"a\u00E9\U0001F600"));
}

TEST(Utf8, AppendRoundTripsAndRefusesWhatIsNoCodePoint) {
  // One code point for each encoded length from one to four bytes, and the highest one there is.
  for (char32_t cp : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600', U'\U0010FFFF'}) {
    std::string out;
    append_utf8(out, cp);
    EXPECT_EQ(decode_utf8(out), std::u32string(1, cp));
  }
  std::string out;
  // A surrogate and the first value past U+10FFFF each add one replacement character.
  append_utf8(out, 0xD800);
  append_utf8(out, 0x110000);
  EXPECT_EQ(out, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  // The literal is split because a hex escape takes every hex digit that follows: without the
  // break, "ab" would become part of \x80. The text has an ideographic space before it and a
  // no-break space after it.
  EXPECT_EQ(trim_unicode_space(" \t\xE3\x80\x80"
                               "ab c\xC2\xA0\n"),
            std::optional<std::string_view>("ab c"));
  // Text made of white space alone gives an empty view; nullopt is kept for ill-formed input, as
  // in the next case.
  EXPECT_EQ(trim_unicode_space("\xE2\x80\x83"), std::optional<std::string_view>(""));
  EXPECT_EQ(trim_unicode_space(" \xFF "), std::nullopt);
  EXPECT_EQ(trim_ascii_space(" \t\r\nkey \n"), "key");
  EXPECT_EQ(trim_ascii_space(" \n "), "");
  EXPECT_EQ(trim_ascii_space("\xC2\xA0"
                             "a"),
            "\xC2\xA0"
            "a");                             // only ASCII white space
  EXPECT_FALSE(is_unicode_space(U'\u200B'));  // zero width space is not white space
}

TEST(Encoding, Hex) {
  // The explicit length keeps the leading zero byte, at which a plain C string would end.
  EXPECT_EQ(hex_encode(std::string_view("\x00\xAB\xff", 3)), "00abff");
  EXPECT_EQ(hex_decode("00ABff"), std::optional<std::string>(std::string("\x00\xAB\xff", 3)));
  // An odd number of digits is refused, not padded.
  EXPECT_EQ(hex_decode("abc"), std::nullopt);
  EXPECT_EQ(hex_decode("zz"), std::nullopt);
}

TEST(Encoding, Base64) {
  const std::pair<std::string, std::string> cases[] = {{"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
                                                       {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="}};
  for (const auto& [plain, coded] : cases) {
    EXPECT_EQ(base64_encode(plain), coded);
    EXPECT_EQ(base64_decode(coded), std::optional<std::string>(plain));
  }
  // Decoding is strict: wrong or misplaced padding, line feeds and foreign characters fail. So do
  // unused bits that are not zero: in "Zh==" the h is 100001 and its last four bits belong to no
  // byte, while the g of "Zg==" is 100000. "Zm9=" fails likewise on its last two bits.
  for (const char* bad : {"Zg=", "Z===", "Zg=a", "Zm9v\n", "Zm9*", "=Zm9", "Zh==", "Zm9=", "Z"})
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
}

TEST(Encoding, PercentCoding) {
  // The slash is escaped here, unlike in file_uri below, and the hex digits come out in upper
  // case; decoding takes either case.
  EXPECT_EQ(percent_encode("a b/c~\xC3\xA9"), "a%20b%2Fc~%C3%A9");
  EXPECT_EQ(percent_decode("a%20b%2fc"), std::optional<std::string>("a b/c"));
  // A plus stays a plus; it means a space in form data but not in percent coding.
  EXPECT_EQ(percent_decode("a+b"), std::optional<std::string>("a+b"));
  // A percent sign needs two hex digits after it.
  EXPECT_EQ(percent_decode("100%"), std::nullopt);
  EXPECT_EQ(percent_decode("%zz"), std::nullopt);
}

TEST(Encoding, FileUris) {
  struct Case {
    std::string path, uri;
  };
  // Slashes stay as separators, while characters with a meaning in a URI, such as # and ?, are
  // escaped so that the path survives the way back.
  for (const auto& c : std::vector<Case>{{"/tmp/a b.txt", "file:///tmp/a%20b.txt"},
                                         {"/x/%#?", "file:///x/%25%23%3F"},
                                         {"/\xC3\xA9", "file:///%C3%A9"}}) {
    EXPECT_EQ(file_uri(c.path), c.uri);
    EXPECT_EQ(path_from_file_uri(c.uri), c.path);
  }
  // An empty host, localhost and the form without slashes all mean this machine, and the scheme's
  // case is ignored. Another host or scheme has no local path.
  EXPECT_EQ(path_from_file_uri("file://localhost/etc/x"), "/etc/x");
  EXPECT_EQ(path_from_file_uri("FILE:/etc/x"), "/etc/x");
  EXPECT_EQ(path_from_file_uri("file://otherhost/etc/x"), std::nullopt);
  EXPECT_EQ(path_from_file_uri("http://example.invalid/x"), std::nullopt);
}

TEST(Crypto, Sha256AndComparison) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 pieces;
  // Where the input is split must not change the digest.
  pieces.update("a");
  pieces.update("bc");
  EXPECT_EQ(pieces.finish(), sha256("abc"));
  EXPECT_TRUE(constant_time_equal("secret", "secret"));
  EXPECT_FALSE(constant_time_equal("secret", "secreT"));
  // A proper prefix is not equal, so the lengths must count as well.
  EXPECT_FALSE(constant_time_equal("secret", "secre"));
  EXPECT_TRUE(constant_time_equal("", ""));
}

TEST(Crypto, RandomNumbers) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) seen.insert(random_bytes(16));
  // The set drops duplicates, so 20 entries mean 20 different draws. Two equal draws of 128 random
  // bits are too unlikely to make this fail by chance.
  EXPECT_EQ(seen.size(), 20u);
  // The bound itself is excluded, which leaves 0 as the single result for a bound of 1.
  for (int i = 0; i < 1000; ++i) EXPECT_LT(random_below(7), 7u);
  EXPECT_EQ(random_below(1), 0u);
}

// Makes a new folder for each test and removes it with its content afterwards. The alias
// AtomicWrite below gives the tests their suite name.
class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestro-toolbox.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

// Reads through the standard library, so the check does not depend on the project's own reader.
std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using AtomicWrite = TempFolder;

TEST_F(AtomicWrite, ReplacesTheFileWholeWithTheGivenMode) {
  const auto file = dir_ / "host.json";
  // With the umask at 0 the first file can get the full 0644. The umask belongs to the whole
  // process, so it is put back before the second write, which must narrow the rights to 0600 and
  // not take over the old file's mode.
  const mode_t old_umask = ::umask(0);
  ASSERT_TRUE(write_file_atomically(file, "first", 0644));
  ::umask(old_umask);
  ASSERT_TRUE(write_file_atomically(file, "second", 0600));
  EXPECT_EQ(read_all(file), "second");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1);
}

TEST_F(AtomicWrite, AMissingFolderIsAnErrorNamingTheFile) {
  auto r = write_file_atomically(dir_ / "missing" / "x", "x", 0600);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("missing/x"), std::string::npos);
}

TEST(Xdg, VariablesCountOnlyWhenAbsolute) {
  const char* saved_home = std::getenv("HOME");
  // Copied before the first setenv, which may invalidate the pointer from getenv; saved_home is
  // later tested for null but not read.
  std::string home = saved_home ? saved_home : "";
  ::setenv("HOME", "/home/someone", 1);
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  ::setenv("XDG_DATA_HOME", "/data", 1);
  // The relative value is ignored and the folder under HOME is used.
  EXPECT_EQ(xdg_config_home(), "/home/someone/.config");
  EXPECT_EQ(kestro_config_folder(), "/home/someone/.config/kestro");
  EXPECT_EQ(xdg_data_home(), "/data");
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(xdg_data_home(), "/home/someone/.local/share");
  if (saved_home) ::setenv("HOME", home.c_str(), 1);
}

TEST(JsonDump, CompactAndNeverThrows) {
  nlohmann::json message = {{"t", "clip"}, {"text", "a\xFF"}};
  // nlohmann's own dump throws on ill-formed UTF-8 by default; here the stray FF byte becomes
  // U+FFFD.
  EXPECT_EQ(json_dump(message), "{\"t\":\"clip\",\"text\":\"a\xEF\xBF\xBD\"}");
}

// The hand-built writers (settings files, engine events, link lines) and the
// nlohmann::json messages escape strings alike, so a peer reads one form whichever wrote it.
TEST(JsonDump, TheStringEscaperWritesWhatJsonDumpWrites) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::string json;
  };
  // Quotes, backslashes and control characters below 0x20 are escaped, by a short form where JSON
  // has one. The slash, DEL and non-ASCII text stay as they are. The s suffix on the control
  // character case keeps its leading zero byte in the string.
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\path\\", R"("C:\\path\\")"},
      {"/slash/", R"("/slash/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\0\x01\x1f"s, R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\xE2\x80\xA8\xE2\x80\xA9\""},  // line and paragraph separators
      {"a\xFF", "\"a\xEF\xBF\xBD\""},
      {"\xC3(", "\"\xEF\xBF\xBD(\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // a surrogate
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                                  // overlong
      {"\xE2\x82!\xF0\x9F\x98", "\"\xEF\xBF\xBD!\xEF\xBF\xBD\""},                    // cut sequences
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // past U+10FFFF
      {"\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    // Starts with text in it to show that the escaper appends and does not clear its target.
    std::string escaped = "x";
    append_json_string(escaped, c.text);
    EXPECT_EQ(escaped, "x" + c.json) << c.json;
    EXPECT_EQ(json_dump(nlohmann::json(c.text)), c.json) << c.json;
  }
  // Every single byte, and every byte after a lead byte, agrees with json_dump.
  for (int a = 0; a < 256; ++a) {
    // From 0xC0 up, where lead bytes begin, every second byte is tried; below that the step of 255
    // leaves just 0 and 255. That makes 64 * 256 + 192 * 2 = 16768 strings.
    for (int b = 0; b < 256; b += (a >= 0xC0 ? 1 : 255)) {
      // The z at the end shows whether a broken sequence swallows the character behind it.
      std::string text{static_cast<char>(a), static_cast<char>(b), 'z'};
      std::string escaped;
      append_json_string(escaped, text);
      EXPECT_EQ(escaped, json_dump(nlohmann::json(text))) << a << " " << b;
    }
  }
}

}  // namespace
}  // namespace kestro
