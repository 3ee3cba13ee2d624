/*
 * Checks the folder listings that the file channel sends: their order, fields, parent paths, error
 * texts and size cap. list_folder turns a path into a JSON reply holding either entries or an
 * error. compare_entries gives the order, using lower_case on the names, and parent_path_text
 * gives the path one level up. Tests that need real entries build them in a ScratchDir, and the
 * rest pass plain strings or JSON.
 */
#include "files/folder_listing.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "files/tests/test_util.hpp"

namespace kestro {
namespace {

using testing::ScratchDir;
using testing::write_file;
namespace fs = std::filesystem;

// Keeps the order of the reply, which the sorting tests depend on. The reply must hold "entries":
// an error reply has none, and operator[] on a const json requires the key to exist.
std::vector<std::string> names(const nlohmann::json& reply) {
  std::vector<std::string> out;
  for (const auto& e : reply["entries"]) out.push_back(e["n"]);
  return out;
}

TEST(FolderListing, RootsForTheEmptyPath) {
  EXPECT_EQ(list_folder("").dump(), R"({"entries":[{"d":true,"n":"/"}],"parent":null,"path":"","t":"ls"})");
}

// Y and z come first as folders, then the files by lower-cased name, so "A" precedes "b" and case
// only seems to be ignored by accident of spelling nowhere.
TEST(FolderListing, FoldersFirstThenFilesByLowerCasedName) {
  ScratchDir dir;
  write_file(dir / "b", "bb");
  write_file(dir / "A", "a");
  fs::create_directory(dir / "z");
  fs::create_directory(dir / "Y");
  fs::create_directory_symlink(dir / "z", dir / "c-link");  // a link to a folder is listed as a file
  write_file(dir / "\xC3\x89mile", "");                     // É sorts by é, after every ASCII letter
  write_file(dir / "eve", "");
  auto reply = list_folder(dir.path().string());
  EXPECT_EQ(names(reply), (std::vector<std::string>{"Y", "z", "A", "b", "c-link", "eve", "\xC3\x89mile"}));
  EXPECT_EQ(reply["path"], dir.path().string());
  EXPECT_EQ(reply["parent"], dir.path().parent_path().string());
  EXPECT_EQ(reply["t"], "ls");
  for (const auto& e : reply["entries"]) {
    if (e["n"] == "b") {
      EXPECT_EQ(e["s"], 2);
      EXPECT_EQ(e["d"], false);
      EXPECT_TRUE(e["m"].is_number_unsigned());
    }
    if (e["n"] == "z") {
      // A folder's size is given as 0, not the size the file system keeps for it.
      EXPECT_EQ(e["s"], 0);
    }
    if (e["n"] == "c-link") {
      EXPECT_EQ(e["d"], false);
    }
  }
  // Keys in sorted order, as every message on the channel.
  EXPECT_EQ(reply["entries"][0].dump().substr(0, 6), R"({"d":t)");
}

TEST(FolderListing, FullUnicodeLowerCasing) {
  // Capital sigma at the end of a word becomes the final form (CF 82), while at the start, in the
  // next check, it becomes the ordinary one (CF 83). Lowering each character without looking at
  // its neighbours would miss this.
  EXPECT_EQ(lower_case("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");  // final sigma
  EXPECT_EQ(lower_case("\xCE\xA3\xCE\x91"), "\xCF\x83\xCE\xB1");
  EXPECT_EQ(lower_case("\xC4\xB0"), "i\xCC\x87");  // İ lower-cases to two code points
  nlohmann::json folder = {{"d", true}, {"n", "b"}}, file = {{"d", false}, {"n", "a"}}, odd = {{"n", "0"}};
  // True means that the first entry goes before the second. The folder wins although its name "b"
  // sorts after "a", so the kind is compared before the name.
  EXPECT_TRUE(compare_entries(folder, file));
  EXPECT_TRUE(compare_entries(file, odd));  // an entry without a boolean d goes last
  EXPECT_FALSE(compare_entries(odd, file));
  EXPECT_TRUE(compare_entries({{"d", false}, {"n", "ab"}}, {{"d", false}, {"n", "AB c"}}));  // a proper prefix first
}

TEST(FolderListing, ErrorsAreTheSystemsText) {
  ScratchDir dir;
  write_file(dir / "f", "x");
  std::string missing = (dir / "missing").string(), file = (dir / "f").string();
  // The whole text is compared to show that an error reply has neither "entries" nor "parent".
  EXPECT_EQ(
      list_folder(missing).dump(),
      nlohmann::json({{"t", "ls"}, {"path", missing}, {"error", "No such file or directory (os error 2)"}}).dump());
  EXPECT_EQ(list_folder(file)["error"], "Not a directory (os error 20)");
}

// Repeated and trailing slashes are ignored when going up. "/" leads to the empty path, which
// lists the roots; a relative path has no parent and gives the empty text too.
TEST(FolderListing, Parents) {
  struct Case {
    std::string path, parent;
  };
  for (const auto& c : std::vector<Case>{{"/", ""},
                                         {"//", ""},
                                         {"/home", "/"},
                                         {"/home/user", "/home"},
                                         {"/home/user/", "/home"},
                                         {"/home//user", "/home"},
                                         {"docs", ""}}) {
    EXPECT_EQ(parent_path_text(c.path), c.parent) << c.path;
  }
  EXPECT_EQ(list_folder("/")["parent"], "");
}

TEST(FolderListing, TimesBefore1970AreNull) {
  ScratchDir dir;
  write_file(dir / "old", "x");
  // Access time and modification time, in that order, both one day before the epoch. A listed time
  // is an unsigned number, so such a date cannot be expressed and becomes null.
  timespec times[2] = {{-86400, 0}, {-86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "old").c_str(), times, 0), 0);
  auto reply = list_folder(dir.path().string());
  ASSERT_EQ(reply["entries"].size(), 1u);
  EXPECT_TRUE(reply["entries"][0]["m"].is_null());
}

// Relative paths are refused rather than resolved against the working directory, and "~" is not
// expanded. The reply repeats the path as it was given.
TEST(FolderListing, RelativePathsAreRefused) {
  for (const char* path : {".", "etc", "../etc", "./x", "~"}) {
    auto reply = list_folder(path);
    EXPECT_EQ(reply, nlohmann::json({{"t", "ls"}, {"path", path}, {"error", "not a full path"}})) << path;
  }
}

TEST(FolderListing, AtMost5000Entries) {
  ScratchDir dir;
  // Ten files more than the cap. The test does not fix which ten are left out, only that 5,000
  // remain and are in order.
  for (int i = 0; i < 5010; ++i) {
    int fd = ::open((dir / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY, 0644);
    ::close(fd);
  }
  auto reply = list_folder(dir.path().string());
  ASSERT_EQ(reply["entries"].size(), 5000u);
  auto n = names(reply);
  // Plain string order is enough here because the names are lower-case ASCII; "f10" comes before
  // "f2", as digits are compared as characters.
  EXPECT_TRUE(std::is_sorted(n.begin(), n.end()));
}

}  // namespace
}  // namespace kestro
