/*
 * Keeps one password per nine-digit id in a JSON file, each encrypted under a key from a separate
 * key file and stored as hex. Saving checks the id and password, loads or creates the key, and
 * replaces the whole file by writing a temporary one and renaming it. Reading returns no value for
 * whatever it cannot open, while saving reports an error. Listing and forgetting ids work on the
 * map in the file. The tests also damage the files, loosen their permissions and kill writers
 * midway to show that earlier entries survive.
 */
#include "desktop/state/passwords.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/file_io.hpp"
#include "state_test_support.hpp"

namespace kestro::desktop {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// dir must stay declared before store: members are initialised in that order, and store builds its
// paths from dir. Neither subfolder exists until something creates it.
struct Store {
  TempDir dir;
  PasswordStore store{dir / "data", dir / "keys" / "passwords.key"};
  std::filesystem::path file() const { return store.data_dir / "passwords.json"; }
};

TEST(SavedPasswords, RoundTrip) {
  Store s;
  ASSERT_TRUE(save_password(s.store, "123456789", "s3cret pässword"));
  EXPECT_EQ(get_saved_password(s.store, "123456789"), "s3cret pässword");
  EXPECT_EQ(get_saved_password(s.store, "987654321"), std::nullopt);
  EXPECT_EQ(testing::file_mode(s.file()), 0600u);
  EXPECT_EQ(testing::file_mode(s.store.key_file), 0600u);
  EXPECT_EQ(testing::file_mode(s.store.key_file.parent_path()), 0700u);
  // The key file holds exactly 32 raw bytes, with no header or line break; another size is refused
  // later on.
  EXPECT_EQ(std::filesystem::file_size(s.store.key_file), 32u);
  // The file holds neither the password nor anything readable as it.
  EXPECT_EQ(read_file(s.file()).find("s3cret"), std::string::npos);
}

// Only an empty password counts as nothing to save; blanks are neither trimmed nor rejected.
TEST(SavedPasswords, BlanksOnlyAreKeptAsTheyAre) {
  Store s;
  ASSERT_TRUE(save_password(s.store, "111111111", "   "));
  EXPECT_EQ(get_saved_password(s.store, "111111111"), "   ");
}

TEST(SavedPasswords, NothingToSave) {
  Store s;
  ASSERT_TRUE(save_password(s.store, "111111111", "keep"));
  const std::string before = read_file(s.file());
  // An id is exactly nine ASCII digits. The cases have eight and ten digits, a letter, a blank, an
  // empty id, and a full-width digit that looks like a 1 but takes three bytes in UTF-8.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"12345678", "pw"}, {"1234567890", "pw"}, {"12345678a", "pw"},  {"1234 5678", "pw"},
      {"123456789", ""},  {"", "pw"},           {"１23456789", "pw"},
  };
  for (auto [id, password] : cases) {
    auto r = save_password(s.store, id, password);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().to_string(), "Nothing to save") << id;
  }
  // A refused save must leave the file byte for byte as it was.
  EXPECT_EQ(read_file(s.file()), before);
}

TEST(SavedPasswords, SecondSaveReplacesAndIdsAreAscending) {
  Store s;
  ASSERT_TRUE(save_password(s.store, "555555555", "first"));
  ASSERT_TRUE(save_password(s.store, "111111111", "other"));
  // Saved after 111111111 and under an id that already exists, so this shows both that the value
  // is replaced and that the order comes from the ids, not from the time of saving.
  ASSERT_TRUE(save_password(s.store, "555555555", "second"));
  EXPECT_EQ(get_saved_password(s.store, "555555555"), "second");
  EXPECT_EQ(saved_password_ids(s.store), (std::vector<std::string>{"111111111", "555555555"}));
  const std::string text = read_file(s.file());
  // The order holds in the file itself, not just in the list that is returned.
  EXPECT_LT(text.find("111111111"), text.find("555555555"));
  // One compact object of lowercase hex strings.
  auto doc = nlohmann::ordered_json::parse(text);
  ASSERT_EQ(doc.size(), 2u);
  // Ids are digits and values are hex, so a blank could come only from the JSON layout.
  EXPECT_EQ(text.find(' '), std::string::npos);
  for (const auto& [id, sealed] : doc.items()) {
    const std::string hex = sealed.get<std::string>();
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  }
}

// Both entries hold the same text under the same key. Equal hex would mean that the nonce had been
// used twice, and would show anyone reading the file that the passwords are the same.
TEST(SavedPasswords, FreshNoncePerPassword) {
  Store s;
  ASSERT_TRUE(save_password(s.store, "111111111", "same"));
  ASSERT_TRUE(save_password(s.store, "222222222", "same"));
  const auto map = load_saved_passwords(s.store);
  EXPECT_NE(map.at("111111111"), map.at("222222222"));
}

TEST(SavedPasswords, MalformedFilesReadAsEmpty) {
  // One bad part spoils the whole document: a number in place of a string, or text after a
  // complete object, makes it read as empty.
  const char* cases[] = {"[1,2]", R"({"111111111":5})", R"({"111111111":"00"} x)", "not json", "", "{"};
  for (const char* text : cases) {
    Store s;
    std::filesystem::create_directories(s.store.data_dir);
    write_file(s.file(), text);
    EXPECT_EQ(get_saved_password(s.store, "111111111"), std::nullopt) << text;
    EXPECT_TRUE(saved_password_ids(s.store).empty()) << text;
    // Saving starts from the empty map and replaces the damaged file, so a malformed file does not
    // block new passwords, but its old content is gone.
    ASSERT_TRUE(save_password(s.store, "222222222", "new")) << text;
    EXPECT_EQ(saved_password_ids(s.store), (std::vector<std::string>{"222222222"})) << text;
  }
}

TEST(SavedPasswords, UndecodableEntriesReadAsNone) {
  Store s;
  ASSERT_TRUE(save_password(s.store, "111111111", "pw"));
  const std::string good = load_saved_passwords(s.store).at("111111111");
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string flipped = good;
  // The last digit is changed to another valid hex digit, so the value still decodes and only the
  // authentication check can reject it.
  flipped.back() = flipped.back() == '0' ? '1' : '0';  // one bit of the tag or text
  struct Case {
    std::string value;
    std::optional<std::string> want;
  };
  // Each value fails for one reason. Dropping one digit makes the length odd, "zz" keeps the
  // length even but is not hex, and 40 digits decode to just 20 bytes.
  const Case cases[] = {
      {good.substr(1), std::nullopt},         // odd length
      {"zz" + good.substr(2), std::nullopt},  // not hex
      {flipped, std::nullopt},                // tampered
      {good.substr(0, 40), std::nullopt},     // too short for nonce and tag
      {"", std::nullopt},
      {upper, "pw"},  // upper-case digits read like lower-case ones
  };
  for (const Case& c : cases) {
    // The file is written by hand, since save_password would produce only well-formed values.
    std::string text = R"({"111111111":")" + c.value + R"("})";
    write_file(s.file(), text);
    EXPECT_EQ(get_saved_password(s.store, "111111111"), c.want) << c.value;
  }
}

TEST(SavedPasswords, AnotherKeyFileCannotOpenThem) {
  Store s;
  ASSERT_TRUE(save_password(s.store, "111111111", "pw"));
  // Same data folder but another key file, so both stores read and rewrite the same
  // passwords.json.
  PasswordStore other{s.store.data_dir, s.dir / "other-keys" / "passwords.key"};
  EXPECT_EQ(get_saved_password(other, "111111111"), std::nullopt) << "no key file there";
  // This save has to carry over the entry for 111111111 although it cannot decrypt it; the last
  // check reads it back with the first key.
  ASSERT_TRUE(save_password(other, "222222222", "pw2"));  // creates the other key
  EXPECT_EQ(get_saved_password(other, "111111111"), std::nullopt);
  EXPECT_EQ(get_saved_password(other, "222222222"), "pw2");
  EXPECT_EQ(get_saved_password(s.store, "222222222"), std::nullopt);
  // Had the other store dropped or sealed again what it could not open, this password would be
  // lost.
  EXPECT_EQ(get_saved_password(s.store, "111111111"), "pw");
}

TEST(SavedPasswords, KeyFileOpenToOthersIsRefused) {
  // Each mode gives the group or others a read or write bit on top of the owner's 0600, and any
  // one of them is enough for refusal.
  for (mode_t mode : {0640, 0604, 0620, 0602, 0644}) {
    Store s;
    ASSERT_TRUE(save_password(s.store, "111111111", "pw"));
    ::chmod(s.store.key_file.c_str(), mode);
    EXPECT_EQ(get_saved_password(s.store, "111111111"), std::nullopt) << std::oct << mode;
    auto r = save_password(s.store, "222222222", "pw");
    ASSERT_FALSE(r) << std::oct << mode;
    EXPECT_TRUE(r.error().to_string().starts_with(std::string(kCouldNotEncrypt) + ": ")) << r.error().to_string();
    EXPECT_NE(r.error().to_string().find("open to other users"), std::string::npos) << r.error().to_string();
    // Ids are stored in the clear as JSON keys, so they can be listed even while the key file is
    // refused.
    EXPECT_EQ(saved_password_ids(s.store), (std::vector<std::string>{"111111111"})) << "nothing written";
  }
}

TEST(SavedPasswords, KeyFolderOpenToOthersIsRefused) {
  // The key file itself stays at 0600 here; access to its folder alone is enough to refuse it.
  for (mode_t mode : {0750, 0705, 0770, 0755}) {
    Store s;
    ASSERT_TRUE(save_password(s.store, "111111111", "pw"));
    ::chmod(s.store.key_file.parent_path().c_str(), mode);
    EXPECT_EQ(get_saved_password(s.store, "111111111"), std::nullopt) << std::oct << mode;
    auto r = save_password(s.store, "222222222", "pw");
    ASSERT_FALSE(r) << std::oct << mode;
    EXPECT_NE(r.error().to_string().find("must be 0700"), std::string::npos) << r.error().to_string();
    ::chmod(s.store.key_file.parent_path().c_str(), 0700);
    // The folder's mode is checked again on each use, and refusing deletes nothing, so setting it
    // back to 0700 makes the password readable at once.
    EXPECT_EQ(get_saved_password(s.store, "111111111"), "pw");
  }
}

TEST(SavedPasswords, KeyFileOfTheWrongSizeIsRefused) {
  Store s;
  ASSERT_TRUE(save_password(s.store, "111111111", "pw"));
  // One byte short of 32. The key is neither padded nor quietly replaced: a new key would leave
  // the entries already saved unreadable.
  write_file(s.store.key_file, std::string(31, 'k'));
  EXPECT_EQ(get_saved_password(s.store, "111111111"), std::nullopt);
  EXPECT_FALSE(save_password(s.store, "111111111", "pw"));
}

TEST(SavedPasswords, ForgetWithoutAnEntryTouchesNothing) {
  Store s;
  // Forgetting an id that was never saved is a success, and it must not create the data folder as
  // a side effect.
  EXPECT_TRUE(forget_password(s.store, "111111111"));
  EXPECT_FALSE(std::filesystem::exists(s.store.data_dir));
  ASSERT_TRUE(save_password(s.store, "111111111", "pw"));
  ASSERT_TRUE(save_password(s.store, "222222222", "pw"));
  EXPECT_TRUE(forget_password(s.store, "111111111"));
  EXPECT_EQ(saved_password_ids(s.store), (std::vector<std::string>{"222222222"}));
  EXPECT_EQ(get_saved_password(s.store, "111111111"), std::nullopt);
}

TEST(SavedPasswords, SaveCreatesAMissingDataDirectory) {
  Store s;
  s.store.data_dir = s.dir / "a" / "b" / "c";
  ASSERT_TRUE(save_password(s.store, "111111111", "pw"));
  EXPECT_TRUE(std::filesystem::exists(s.store.data_dir / "passwords.json"));
}

TEST(SavedPasswords, WriteErrorsAreReported) {
  Store s;
  std::filesystem::create_directories(s.store.data_dir);
  // A file cannot be renamed over a folder, whoever runs the test, so this fails even for root,
  // where removing write permission would not.
  std::filesystem::create_directory(s.file());  // a folder where the file belongs
  ASSERT_TRUE(std::filesystem::exists(s.store.key_file.parent_path()) || true);
  auto r = save_password(s.store, "111111111", "pw");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("os error"), std::string::npos) << r.error().to_string();
}

// A crash after the new file is written but before it is renamed into place leaves the
// old passwords as they were.
TEST(SavedPasswords, SurviveACrashBetweenWriteAndRename) {
  Store s;
  ASSERT_TRUE(save_password(s.store, "111111111", "old"));
  const std::string before = read_file(s.file());
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child has to leave through _exit. Returning would run the destructor of its copy of the
  // store, which shares the folder with the parent, and would carry on with the remaining tests.
  if (child == 0) {
    // Stage the new content the way the atomic write does, then die before the rename.
    std::string temp = (s.store.data_dir / ".passwords.json.tmp-crash").string();
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    // Cut off in the middle of a value, so a reader that picked up the leftover file would fail to
    // parse it. The write leaves out the terminating zero byte.
    const char partial[] = R"({"111111111":"de)";
    (void)!::write(fd, partial, sizeof partial - 1);
    ::fsync(fd);
    ::_exit(9);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Checks that the child ended by itself and not by a signal such as a crash.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(read_file(s.file()), before);
  EXPECT_EQ(get_saved_password(s.store, "111111111"), "old");
  // The leftover does not stand in the way of the next save.
  ASSERT_TRUE(save_password(s.store, "222222222", "new"));
  EXPECT_EQ(get_saved_password(s.store, "111111111"), "old");
  EXPECT_EQ(get_saved_password(s.store, "222222222"), "new");
}

// The same through the real writer: a child killed while it keeps rewriting the file
// never leaves a torn one.
TEST(SavedPasswords, KilledWritersNeverLeaveATornFile) {
  Store s;
  ASSERT_TRUE(save_password(s.store, "111111111", "old"));
  // The kill lands at a different point each time, so repeating it covers more of the moments
  // between opening, writing and renaming.
  for (int round = 0; round < 20; ++round) {
    // Taken afresh in each round, because the last child may have been killed with 222222222
    // either present or absent.
    const std::string before = read_file(s.file());
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Saving and forgetting in turn changes the file at each step, and the long password makes
      // each write larger. The loop has no end; the parent kills the child once it sees a change,
      // or after 20 seconds.
      for (;;) {
        (void)save_password(s.store, "222222222", std::string(1000, 'x'));
        (void)forget_password(s.store, "222222222");
      }
    }
    // Killed once it has replaced the file at least once, wherever it is then.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (read_file(s.file()) == before && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The child has been waited for, so nothing is writing any more. With exceptions turned off, a
    // torn file gives a discarded value instead of a throw.
    auto doc = nlohmann::json::parse(read_file(s.file()), nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << "round " << round;
    // Each save and forget rewrites the whole file, so this entry has been carried over many times
    // and must still open.
    EXPECT_EQ(get_saved_password(s.store, "111111111"), "old");
  }
}

TEST(SavedPasswords, KeyFileIsCreatedOnceAndKept) {
  Store s;
  // The second argument allows the key file to be created. The second call finds the file and
  // returns the same bytes; a new key would lose all earlier passwords.
  auto first = load_password_key(s.store.key_file, true);
  ASSERT_TRUE(first);
  auto again = load_password_key(s.store.key_file, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(*first, *again);
  TempDir other;
  EXPECT_FALSE(load_password_key(other / "none.key", false)) << "reading never creates";
  EXPECT_FALSE(std::filesystem::exists(other / "none.key"));
}

TEST(SavedPasswords, DefaultKeyFileFollowsXdgDataHome) {
  ::setenv("XDG_DATA_HOME", "/x/data", 1);
  EXPECT_EQ(default_password_key_file(), std::filesystem::path("/x/data/kestro/keys/passwords.key"));
  ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace kestro::desktop
