/*
 * Pins down where received files land and what they are called, working in scratch folders. A sent
 * name is cut to a base name and then numbered until it is free, with a link counting as a taken
 * name. A file still arriving goes through open_incoming_file, writes to its fd, then
 * publish_incoming_file or discard_incoming_file; the tests close the fd themselves after
 * publishing but not after discarding. The download folder comes from the user's XDG settings,
 * with fallbacks when they give no usable path.
 */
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
  // Both kinds of slash separate folders, and a drive prefix such as "C:" is dropped. What follows
  // the last separator is what counts, so "dir/" leaves nothing and gives "file", not "dir".
  // Blanks, non-ASCII ones too, are trimmed before a lone "." is judged.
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
  // The number goes before the last extension, so "archive.tar.gz" becomes "archive.tar (2).gz".
  // The dot that opens ".profile" starts no extension, so there the number goes at the end.
  for (const auto& c : std::vector<Case>{{"report.pdf", {"report.pdf", "report (2).pdf", "report (3).pdf"}},
                                         {"archive.tar.gz", {"archive.tar.gz", "archive.tar (2).gz"}},
                                         {".profile", {".profile", ".profile (2)"}},
                                         {"   ", {"file", "file (2)"}},
                                         {"noext", {"noext", "noext (2)"}}}) {
    // Writing the file takes the name, so the next round with the same wish must get the next
    // number.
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
  // This link leads to an existing file: a create that followed it would write into kept.txt.
  fs::create_symlink(outside / "kept.txt", dir / "x (2).txt");
  auto created = create_download_file(dir.path(), "x.txt");
  ASSERT_TRUE(created) << created.error().to_string();
  // fs::exists() follows links and would call the dangling x.txt free, so the search has to count
  // the link itself as taken.
  EXPECT_EQ(created->path, dir / "x (3).txt");
  ::close(created->fd);
  EXPECT_FALSE(fs::exists(outside / "target.txt"));
  EXPECT_EQ(testing::read_file(outside / "kept.txt"), "keep");

  auto missing = create_download_file(dir / "no-such-folder", "y.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "creating " + (dir / "no-such-folder" / "y.txt").string() + ": No such file or directory (os error 2)");
}

// A received file has no name until it is whole: a process killed half way leaves
// nothing under the final name, and the name is the first one free when it is whole.
TEST(DownloadPaths, IncomingFileIsNamedOnlyWhenPublished) {
  ScratchDir dir, outside;
  auto file = open_incoming_file(dir.path(), "sub/report.txt");
  ASSERT_TRUE(file) << file.error().to_string();
  ASSERT_EQ(::write(file->fd, "data", 4), 4);
  EXPECT_TRUE(fs::is_empty(dir.path())) << "nothing is named while the file arrives";
  // Names taken meanwhile, a dangling link among them, are skipped, never followed.
  write_file(dir / "report.txt", "older");
  fs::create_symlink(outside / "target.txt", dir / "report (2).txt");
  auto named = publish_incoming_file(*file);
  ASSERT_TRUE(named) << named.error().to_string();
  // Two names were taken while the data arrived, so the number is settled at publishing, not at
  // opening. The "sub/" of the sent name is dropped.
  EXPECT_EQ(*named, dir / "report (3).txt");
  EXPECT_EQ(file->path, *named);
  ::close(file->fd);
  EXPECT_EQ(testing::read_file(*named), "data");
  EXPECT_EQ(testing::read_file(dir / "report.txt"), "older");
  EXPECT_FALSE(fs::exists(outside / "target.txt"));
}

TEST(DownloadPaths, DiscardedIncomingFileLeavesNothing) {
  ScratchDir dir;
  for (bool published : {false, true}) {
    auto file = open_incoming_file(dir.path(), "x.bin");
    ASSERT_TRUE(file) << file.error().to_string();
    ASSERT_EQ(::write(file->fd, "part", 4), 4);
    if (published) ASSERT_TRUE(publish_incoming_file(*file));
    // On the second round the file already has its final name, which must go along with the
    // descriptor.
    discard_incoming_file(*file);
    EXPECT_EQ(file->fd, -1);
    EXPECT_TRUE(fs::is_empty(dir.path())) << "published: " << published;
  }
  // A missing folder is reported at opening, before any data is taken.
  auto missing = open_incoming_file(dir / "no-such-folder", "y.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "creating " + (dir / "no-such-folder" / "y.txt").string() + ": No such file or directory (os error 2)");
}

TEST(DownloadPaths, DownloadFolderFollowsXdgUserDirs) {
  ScratchDir home;
  EXPECT_EQ(download_folder_in(home.path()), home / "Downloads" / "Kestro");
  fs::create_directories(home / ".config");
  // $HOME here stands for the folder passed in, not for the environment's HOME, which this test
  // has not yet redirected.
  write_file(home / ".config" / "user-dirs.dirs",
             "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/T\xC3\xA9l\xC3\xA9"
             "chargements\"\n");
  // The literal is split before "chargements" because c is a hex digit and would be read as part
  // of the \xA9 escape.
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
  // With no HOME at all, the system's temporary folder takes the place of the home.
  EXPECT_EQ(download_folder(), fs::temp_directory_path() / "Downloads" / "Kestro");
}

}  // namespace
}  // namespace kestro
