/*
 * Exercises the file helpers on real files in a fresh temporary folder per test, and the data
 * folder lookup through environment variables. TempFolder makes the folder and removes it when the
 * test ends, also after a failed ASSERT, as its destructor runs on every return. mode_of reads the
 * permission bits back from disk.
 */
#include "common/file_io.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "common/xdg.hpp"

namespace kestro {
namespace {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestro-common-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real name afterwards.
    if (::mkdtemp(pattern.data())) path = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

unsigned mode_of(const std::filesystem::path& p) {
  // Zeroed, so a failed stat reads as mode 0 and the comparison fails.
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(FileIo, AtomicWriteReplacesWholeFilesWithTheirMode) {
  TempFolder dir;
  const auto file = dir.path / "f.json";
  ASSERT_TRUE(write_file_atomically(file, "first"));
  EXPECT_EQ(read_whole_file(file), "first");
  EXPECT_EQ(mode_of(file), 0600u);
  // Replaces both content and mode: the empty text must not be taken for nothing to write, and
  // 0640 must win over the earlier 0600.
  ASSERT_TRUE(write_file_atomically(file, "", 0640));
  EXPECT_EQ(read_whole_file(file), "");
  EXPECT_EQ(mode_of(file), 0640u);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path)) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file is left";
}

TEST(FileIo, KeepExistingNeverReplaces) {
  TempFolder dir;
  const auto file = dir.path / "key";
  ASSERT_TRUE(write_file_atomically(file, "mine", 0600, ExistingFile::Keep));
  auto again = write_file_atomically(file, "theirs", 0600, ExistingFile::Keep);
  ASSERT_FALSE(again);
  // Error 17 is EEXIST on Linux; the refusal has to reach the caller as that cause.
  EXPECT_NE(again.error().to_string().find("(os error 17)"), std::string::npos) << again.error().to_string();
  EXPECT_EQ(read_whole_file(file), "mine");
}

TEST(FileIo, FailuresNameTheFile) {
  TempFolder dir;
  auto r = write_file_atomically(dir.path / "missing" / "f", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "cannot write " + (dir.path / "missing" / "f").string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(read_whole_file(dir.path / "missing"), std::nullopt);
  EXPECT_EQ(read_whole_file(dir.path), std::nullopt) << "a folder is not a file";
}

TEST(FileIo, PrivateFoldersAreMadeWithTheirParents) {
  TempFolder dir;
  ASSERT_TRUE(create_private_dirs(dir.path / "a" / "b"));
  EXPECT_EQ(mode_of(dir.path / "a"), 0700u);
  EXPECT_EQ(mode_of(dir.path / "a" / "b"), 0700u);
  // Folders that already exist are a success, so callers may repeat the call.
  ASSERT_TRUE(create_private_dirs(dir.path / "a" / "b"));
  ASSERT_TRUE(write_file_atomically(dir.path / "file", "x"));
  // A regular file stands where a parent folder is needed, so this cannot succeed.
  EXPECT_FALSE(create_private_dirs(dir.path / "file" / "c"));
}

TEST(Xdg, DataHomeTakesOnlyAbsolutePaths) {
  ::setenv("HOME", "/home/someone", 1);
  ::setenv("XDG_DATA_HOME", "/data", 1);
  EXPECT_EQ(xdg_data_home(), std::filesystem::path("/data"));
  ::setenv("XDG_DATA_HOME", "relative", 1);
  // A relative value counts as unset: the result is the same HOME fallback as after unsetenv
  // below.
  EXPECT_EQ(xdg_data_home(), std::filesystem::path("/home/someone/.local/share"));
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(xdg_data_home(), std::filesystem::path("/home/someone/.local/share"));
}

}  // namespace
}  // namespace kestro
