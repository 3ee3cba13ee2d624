/*
 * Checks the log file through its text and size on disk: the entry format, the rotation to
 * kestro.old.log, a missing folder, parallel writers and the choice of directory. Most tests pass
 * a temporary folder to app_log_in; the last one goes through app_log and the environment
 * variable.
 */
#include "desktop/state/app_log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "state_test_support.hpp"

namespace kestro::desktop {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// An empty message still leaves the space after the number, and a line break inside a message is
// written as it is, so one entry can span several lines.
TEST(AppLog, EntryFormat) {
  TempDir dir;
  app_log_in(dir.path(), "exit");
  app_log_in(dir.path(), "");
  app_log_in(dir.path(), "two\nlines");
  EXPECT_TRUE(std::regex_match(read_file(dir / "kestro.log"),
                               std::regex("[1-9][0-9]* exit\n[1-9][0-9]* \n[1-9][0-9]* two\nlines\n")))
      << read_file(dir / "kestro.log");
}

// The size is judged before the new entry is added: at exactly 1,000,000 bytes the entry is still
// appended, and one byte more moves the old content away first, replacing the previous
// kestro.old.log.
TEST(AppLog, RotatesOnlyBeyondItsSize) {
  struct Case {
    std::uintmax_t size;
    bool rotated;
  };
  for (const Case c : {Case{999'999, false}, Case{1'000'000, false}, Case{1'000'001, true}}) {
    TempDir dir;
    write_file(dir / "kestro.old.log", "older\n");
    write_file(dir / "kestro.log", std::string(c.size, 'a'));
    app_log_in(dir.path(), "next");
    if (c.rotated) {
      EXPECT_EQ(std::filesystem::file_size(dir / "kestro.old.log"), c.size);
      EXPECT_TRUE(std::regex_match(read_file(dir / "kestro.log"), std::regex("[0-9]+ next\n")));
    } else {
      EXPECT_EQ(read_file(dir / "kestro.old.log"), "older\n") << c.size;
      EXPECT_GT(std::filesystem::file_size(dir / "kestro.log"), c.size);
    }
  }
}

TEST(AppLog, MissingFolderWritesNothing) {
  TempDir dir;
  app_log_in(dir / "missing", "x");
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// Each thread repeats its own letter, so interleaved writes would show up as mixed letters or
// broken lines. The 800 entries stay far below the rotation size, so all of them remain in one
// file.
TEST(AppLog, ConcurrentWritersKeepEntriesWhole) {
  TempDir dir;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) app_log_in(dir.path(), std::string(100, static_cast<char>('a' + t)));
    });
  for (auto& t : threads) t.join();
  const std::string text = read_file(dir / "kestro.log");
  std::size_t lines = 0;
  std::regex line("[0-9]+ (a{100}|b{100}|c{100}|d{100})");
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    // Must stop the test: with npos, end + 1 would wrap to 0 and the loop would start over.
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(std::regex_match(text.substr(start, end - start), line));
    start = end + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 800u);
}

TEST(AppLog, DataDirectoryOfTheMoment) {
  TempDir a, b;
  ::setenv("KESTRO_DATA_DIR", a.path().c_str(), 1);
  app_log("one");
  ::setenv("KESTRO_DATA_DIR", b.path().c_str(), 1);
  app_log("two");
  ::unsetenv("KESTRO_DATA_DIR");
  EXPECT_NE(read_file(a / "kestro.log").find(" one\n"), std::string::npos);
  EXPECT_NE(read_file(b / "kestro.log").find(" two\n"), std::string::npos);
}

}  // namespace
}  // namespace kestro::desktop
