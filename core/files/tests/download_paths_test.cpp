#include "files/download_paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/tests/test_util.hpp"

namespace kestro {
namespace {

using testing::ScratchDir;
using testing::write_file;
namespace fs = std::filesystem;

TEST(DownloadPaths, BaseNames) {
  struct Case {
    std::string name, base;
  };
  for (const auto& c : std::vector<Case>{{"report.pdf", "report.pdf"},
                                         {"a/b/c.txt", "c.txt"},
                                         {"..\\..\\n.txt", "n.txt"},
                                         {"../../n.txt", "n.txt"},
                                         {"C:\\Temp\\notes.txt", "notes.txt"},
                                         {"C:notes.txt", "notes.txt"},
                                         {"", "file"},
                                         {"   ", "file"},
                                         {"x/..", "file"},
                                         {"..", "file"},
                                         {".", "file"},
                                         {"dir/", "file"},
                                         {"C:", "file"},
                                         {"\\", "file"},
                                         {" \xC2\xA0report.pdf\xE3\x80\x80 ", "report.pdf"},
                                         {"\xE2\x80\x83 . \xE2\x80\x83", "file"}}) {
    EXPECT_EQ(download_base_name(c.name), c.base) << c.name;
  }
}

TEST(DownloadPaths, NumberedNamesWhileTaken) {
  ScratchDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> sequence;
  };
  for (const auto& c : std::vector<Case>{{"report.pdf", {"report.pdf", "report (2).pdf", "report (3).pdf"}},
                                         {"archive.tar.gz", {"archive.tar.gz", "archive.tar (2).gz"}},
                                         {".profile", {".profile", ".profile (2)"}},
                                         {"   ", {"file", "file (2)"}},
                                         {"noext", {"noext", "noext (2)"}}}) {
    for (const auto& expected : c.sequence) {
      fs::path p = unique_download_path(dir.path(), c.name);
      EXPECT_EQ(p, dir / expected);
      write_file(p, "x");
    }
  }
}

TEST(DownloadPaths, CreatedExclusivelyNeverThroughLinks) {
  ScratchDir dir, outside;
  fs::create_symlink(outside / "target.txt", dir / "x.txt");  // dangling, pointing out of the folder
  write_file(outside / "kept.txt", "keep");
  fs::create_symlink(outside / "kept.txt", dir / "x (2).txt");
  auto created = create_download_file(dir.path(), "x.txt");
  ASSERT_TRUE(created) << created.error().to_string();
  EXPECT_EQ(created->path, dir / "x (3).txt");
  ::close(created->fd);
  EXPECT_FALSE(fs::exists(outside / "target.txt"));
  EXPECT_EQ(testing::read_file(outside / "kept.txt"), "keep");

  auto missing = create_download_file(dir / "no-such-folder", "y.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "creating " + (dir / "no-such-folder" / "y.txt").string() + ": No such file or directory (os error 2)");
}

TEST(DownloadPaths, DownloadFolderFollowsXdgUserDirs) {
  ScratchDir home;
  EXPECT_EQ(download_folder_in(home.path()), home / "Downloads" / "Kestro");
  fs::create_directories(home / ".config");
  write_file(home / ".config" / "user-dirs.dirs",
             "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/T\xC3\xA9l\xC3\xA9"
             "chargements\"\n");
  EXPECT_EQ(download_folder_in(home.path()), home /
                                                 "T\xC3\xA9l\xC3\xA9"
                                                 "chargements" /
                                                 "Kestro");
  write_file(home / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/srv/dl\"\n");
  EXPECT_EQ(download_folder_in(home.path()), fs::path("/srv/dl/Kestro"));
  write_file(home / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"relative/dl\"\n");  // not valid there
  EXPECT_EQ(download_folder_in(home.path()), home / "Downloads" / "Kestro");

  testing::ScratchHome scratch;
  EXPECT_EQ(download_folder(), scratch.path() / "Downloads" / "Kestro");
  EXPECT_FALSE(fs::exists(scratch.path() / "Downloads"));  // computed, not created
  ::unsetenv("HOME");
  EXPECT_EQ(download_folder(), fs::temp_directory_path() / "Downloads" / "Kestro");
}

}  // namespace
}  // namespace kestro
