// The process's own X authority: the file format, and the cookies it holds per display.
#include "x11/authority.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "common/file_io.hpp"
#include "x11/display.hpp"

namespace kestro::x11 {
namespace {

// Host and protocol name are fixed, so the tests tell entries apart by family, number and data
// alone.
AuthorityEntry cookie(unsigned family, std::string number, std::string data) {
  return {family, "host", std::move(number), "MIT-MAGIC-COOKIE-1", std::move(data)};
}

TEST(Authority, ReadsWhatItWritesAndRefusesATruncatedFile) {
  // The explicit length of 2 keeps the zero byte; built from the literal alone, the string would
  // end before it.
  const std::vector<AuthorityEntry> entries = {cookie(256, "3", std::string(16, '\x01')),
                                               cookie(65535, "", std::string("\0\xff", 2))};
  const std::string bytes = format_authority(entries);
  auto back = parse_authority(bytes);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, entries);
  EXPECT_FALSE(parse_authority(bytes.substr(0, bytes.size() - 1)));
  EXPECT_TRUE(parse_authority("")->empty());
}

// The process id keeps test processes that run at once off each other's files. The temporary
// stream closes at the end of its statement, so the bytes are written before the path is returned.
std::filesystem::path write_file(const std::string& name, const std::vector<AuthorityEntry>& entries) {
  auto path = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  std::ofstream(path, std::ios::binary) << format_authority(entries);
  return path;
}

// Reads the file behind XAUTHORITY anew on each call, so it shows the effect of the latest
// set_display_authority. The checks are EXPECT because ASSERT needs a void function; the fallbacks
// let the code run on after a failed check.
std::vector<AuthorityEntry> held() {
  const char* file = std::getenv("XAUTHORITY");
  EXPECT_NE(file, nullptr);
  auto bytes = read_whole_file(file ? file : "");
  EXPECT_TRUE(bytes.has_value());
  return parse_authority(bytes.value_or("")).value_or(std::vector<AuthorityEntry>{});
}

TEST(Authority, HoldsEachDisplaysCookiesNarrowedToItsNumberAndStillReachesTheTestDisplay) {
  const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  ASSERT_TRUE(keep_display_authorities());
  EXPECT_TRUE(std::string(std::getenv("XAUTHORITY")).starts_with("/proc/self/fd/"));

  // Another display's file: the entry of another number stays out, one of any number is
  // narrowed to this display's.
  auto file = write_file("kestro-auth", {cookie(256, "41", "a"), cookie(256, "7", "b"), cookie(65535, "", "c")});
  ASSERT_TRUE(set_display_authority(":41.0", file));
  EXPECT_EQ(held(), (std::vector<AuthorityEntry>{cookie(256, "41", "a"), cookie(65535, "41", "c")}));
  auto replaced = write_file("kestro-auth2", {cookie(256, "41", "d")});
  // "unix:41" and ":41.0" name the same display, so this file replaces the first: "a" and "c" both
  // go and "d" remains.
  ASSERT_TRUE(set_display_authority("unix:41", replaced));
  EXPECT_EQ(held(), (std::vector<AuthorityEntry>{cookie(256, "41", "d")}));
  ASSERT_TRUE(set_display_authority(":41", std::nullopt));
  EXPECT_TRUE(held().empty());

  // The file still exists here, so only the host in the display name can cause this refusal.
  EXPECT_FALSE(set_display_authority("host:41", file));
  EXPECT_FALSE(set_display_authority(":42", std::filesystem::path("/nonexistent/kestro-auth")));
  std::filesystem::remove(file);
  std::filesystem::remove(replaced);

  // The test's X server asks for no cookie: connections work as before.
  EXPECT_TRUE(open_display(display));
}

}  // namespace
}  // namespace kestro::x11
