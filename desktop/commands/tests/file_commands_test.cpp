// The file commands through the real dispatcher: received files never overwrite and
// never follow a link, chunks and metadata of local files, files for the engine, and
// open_folder against a file-manager stand-in on the test's own session bus.

#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "desktop/commands/tests/command_test_support.hpp"

// Drives the file commands the way the page does and checks three results: the reply, what lies on
// disk, and what the fake shell or engine link recorded. The fixtures build on one another:
// FileCommandsTest sends whole files, StreamedDownloadTest adds the begin, write, finish sequence
// tied together by an id, and OpenFolderTest adds the session bus. The open_folder tests first run
// against a spawned D-Bus file manager, then with none, where a script found through PATH records
// what it was given. Those tests change process-wide state, the bus name and PATH, and put it back
// before they end.
extern char** environ;

namespace kestro::desktop::testing {
namespace {

namespace fs = std::filesystem;
using Commands = std::vector<EngineCommand>;

// The length comes from the view, not from a terminator, so zero bytes inside the text are kept.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

class FileCommandsTest : public CommandTest {
 protected:
  fs::path downloads() const { return file_options.download_folder; }

  // A nullopt name sends no x-name header at all, which is a different input from a header with an
  // empty value.
  Reply save(std::optional<std::string> name, std::string_view body) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (name) headers.emplace_back("x-name", *name);
    return call("save_download", RawPayload{bytes_of(body)}, std::move(headers));
  }
  // Parsing runs with exceptions off: a reply that isn't a JSON string becomes a marker text, so
  // the caller's comparison fails and prints the reply. The folder check sits here so that callers
  // need only compare the last part of the path.
  std::string saved_name(const Reply& r) {
    auto value = nlohmann::json::parse(json_of(r), nullptr, false);
    if (!value.is_string()) return "(not a path: " + json_of(r) + ")";
    const fs::path path = value.get<std::string>();
    EXPECT_EQ(path.parent_path(), downloads());
    return path.filename().string();
  }
};

// Numbering starts at 2 for the second file. Reading all three back afterwards shows that the
// later saves left the earlier contents alone.
TEST_F(FileCommandsTest, TheSameNameThreeTimesIsNumbered) {
  EXPECT_EQ(saved_name(save("x.txt", "one")), "x.txt");
  EXPECT_EQ(saved_name(save("x.txt", "two")), "x (2).txt");
  EXPECT_EQ(saved_name(save("x.txt", "three")), "x (3).txt");
  EXPECT_EQ(read_file(downloads() / "x.txt"), "one");
  EXPECT_EQ(read_file(downloads() / "x (2).txt"), "two");
  EXPECT_EQ(read_file(downloads() / "x (3).txt"), "three");
  // The notification names the file as sent, before any number.
  ASSERT_EQ(shell->notifications.size(), 3u);
  EXPECT_EQ(shell->notifications[2],
            (std::pair<std::string, std::string>{"File received", "x.txt saved to Downloads/Kestro"}));
}

// Both of the first two candidate names are taken by links. A check that follows links would see
// the dangling one as free, and opening it for writing would create elsewhere/missing, so a link
// must count as taken whatever it points to. The counter therefore ends at 3.
TEST_F(FileCommandsTest, APlantedLinkIsNeverFollowed) {
  fs::create_directories(downloads());
  fs::create_directories(dir / "elsewhere");
  write_file(dir / "elsewhere" / "target", "keep me");
  fs::create_symlink(dir / "elsewhere" / "target", downloads() / "x.txt");
  fs::create_symlink(dir / "elsewhere" / "missing", downloads() / "x (2).txt");  // dangling
  EXPECT_EQ(saved_name(save("x.txt", "received")), "x (3).txt");
  EXPECT_EQ(read_file(dir / "elsewhere" / "target"), "keep me");
  EXPECT_FALSE(fs::exists(dir / "elsewhere" / "missing"));
  EXPECT_TRUE(fs::is_symlink(downloads() / "x.txt"));
  EXPECT_EQ(read_file(downloads() / "x (3).txt"), "received");
  // symlink_status looks at the entry itself; is_regular_file on the plain path would follow a
  // link and pass for one.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(downloads() / "x (3).txt")));
}

// The table calls received_file_name directly; the three saves after it show that the command
// applies the same rules to its header.
TEST_F(FileCommandsTest, NamesAreMadeSafe) {
  struct Case {
    std::optional<std::string> header;
    std::string want;
  };
  // Backslashes split a name just as slashes do, and the last real component wins. A trailing "."
  // is skipped, so "a/./" gives "a", but a trailing ".." leaves no name, so "a/.." gives "file". A
  // bare share is a root without a file name, while one more component below it is a name. A tab
  // passes where the bell character does not.
  const Case cases[] = {
      {"C:\\Users\\x\\report.pdf", "report.pdf"},
      {"../../notes.txt", "notes.txt"},
      {"/etc/passwd", "passwd"},
      {"a/b/", "b"},
      {"a\\b\\\\", "b"},
      {"a/./", "a"},
      {"..", "file"},
      {"a/..", "file"},
      {"", "file"},
      {"C:", "file"},
      {"\\\\server\\share", "file"},
      {"\\\\server\\share\\doc.txt", "doc.txt"},
      {"r\xc3\xa9sum\xc3\xa9.txt", "file"},  // a non-ASCII letter
      {"bell\x07.txt", "file"},
      {"tab\there.txt", "tab\there.txt"},
      {std::nullopt, "file"},
      {"archive.tar.gz", "archive.tar.gz"},
  };
  for (const Case& c : cases) EXPECT_EQ(received_file_name(c.header), c.want) << c.header.value_or("(none)");
  EXPECT_EQ(saved_name(save("C:\\Users\\x\\report.pdf", "r")), "report.pdf");
  EXPECT_EQ(saved_name(save("..", "f")), "file");
  // The save just before this one already took "file", so the fallback name is numbered like any
  // other.
  EXPECT_EQ(saved_name(save(std::nullopt, "f")), "file (2)");
}

TEST_F(FileCommandsTest, TheCounterSkipsFoldersAndKeepsTheExtension) {
  fs::create_directories(downloads() / "report.pdf");
  write_file(downloads() / "report (2).pdf", "old");
  EXPECT_EQ(saved_name(save("report.pdf", "new")), "report (3).pdf");
  EXPECT_EQ(shell->notifications.back().second, "report.pdf saved to Downloads/Kestro");
  EXPECT_EQ(saved_name(save("archive.tar.gz", "a")), "archive.tar.gz");
  EXPECT_EQ(saved_name(save("archive.tar.gz", "a")), "archive.tar (2).gz");
  EXPECT_EQ(saved_name(save(".bashrc", "a")), ".bashrc");
  EXPECT_EQ(saved_name(save(".bashrc", "a")), ".bashrc (2)");
  EXPECT_EQ(saved_name(save("README", "a")), "README");
  EXPECT_EQ(saved_name(save("README", "a")), "README (2)");
}

TEST_F(FileCommandsTest, SaveDownloadNeedsRawBytesAndAFolder) {
  EXPECT_EQ(error_of(call("save_download", json(R"({"a":1})"), {{"x-name", "a.txt"}})), "expected binary body");
  fs::create_directories(downloads().parent_path());
  // A regular file at the folder's path makes creating the folder fail, whichever user runs the
  // test. Only the start of the error suffix is compared, not its number.
  write_file(downloads(), "a file where the folder goes");
  EXPECT_NE(error_of(save("a.txt", "x")).find("(os error "), std::string::npos);
  EXPECT_TRUE(shell->notifications.empty());
}

// What the download folder holds by name (an unnamed file being written is not there).
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  // With the error_code overload a missing folder yields an empty list instead of an exception.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
  // Directory order is unspecified, so sorting is what makes the result comparable.
  std::sort(names.begin(), names.end());
  return names;
}

// The id from begin ties the calls together. Write has to carry it in the x-download header
// because its body is the raw bytes; finish sends it as JSON.
class StreamedDownloadTest : public FileCommandsTest {
 protected:
  // The size is the announced total, which later writes may not exceed and finish requires in
  // full. On a bad reply this records a failure and returns an empty id, so the test goes on.
  std::string begin(std::string_view name, std::uint64_t size) {
    auto reply = json_of(call("download_begin", json(nlohmann::json{{"name", name}, {"size", size}}.dump())));
    auto value = nlohmann::json::parse(reply, nullptr, false);
    EXPECT_TRUE(value.is_object() && value["id"].is_string()) << reply;
    return value.is_object() && value["id"].is_string() ? value["id"].get<std::string>() : std::string();
  }
  Reply write(const std::string& id, std::string_view bytes) {
    return call("download_write", RawPayload{bytes_of(bytes)}, {{"x-download", id}});
  }
  Reply finish(const std::string& id) { return call("download_finish", json(nlohmann::json{{"id", id}}.dump())); }
};

TEST_F(StreamedDownloadTest, AFileWrittenInPiecesIsNamedOnlyWhenWhole) {
  // The announced 9 bytes arrive as 3 + 4 + 2. The "../" is there to show that streamed names are
  // cleaned as well.
  const std::string id = begin("../report.pdf", 9);
  EXPECT_EQ(json_of(write(id, "abc")), "null");
  EXPECT_EQ(json_of(write(id, "defg")), "null");
  // Half way nothing in the folder looks like a file: a kill now leaves nothing behind.
  EXPECT_EQ(names_in(downloads()), std::vector<std::string>{});
  EXPECT_EQ(json_of(write(id, "hi")), "null");
  EXPECT_EQ(saved_name(finish(id)), "report.pdf");
  EXPECT_EQ(read_file(downloads() / "report.pdf"), "abcdefghi");
  ASSERT_EQ(shell->notifications.size(), 1u);
  EXPECT_EQ(shell->notifications[0].second, "report.pdf saved to Downloads/Kestro");
  // The id is spent; the next one with the same name is numbered, never over the first.
  EXPECT_EQ(error_of(finish(id)), "no such download");
  const std::string again = begin("report.pdf", 1);
  EXPECT_EQ(json_of(write(again, "x")), "null");
  EXPECT_EQ(saved_name(finish(again)), "report (2).pdf");
  EXPECT_EQ(read_file(downloads() / "report.pdf"), "abcdefghi");
}

TEST_F(StreamedDownloadTest, BodiesAsTheBridgeCarriesThemAreDecodedWhereTheyAreWritten) {
  // The page's bridge carries bytes as base64; the shell hands the text over undecoded.
  auto encoded = [](std::string text) { return RawPayload{.base64 = std::move(text)}; };
  // The announced size counts decoded bytes: "AAH/" is 00 01 ff and "YQo=" is 'a' and a newline, 3
  // + 2 = 5. The malformed piece between them must add nothing and leave the id usable, or finish
  // would not succeed.
  const std::string id = begin("b.bin", 5);
  EXPECT_EQ(json_of(call("download_write", encoded("AAH/"), {{"x-download", id}})), "null");
  EXPECT_EQ(error_of(call("download_write", encoded("AA==x"), {{"x-download", id}})), "expected binary body");
  EXPECT_EQ(json_of(call("download_write", encoded("YQo="), {{"x-download", id}})), "null");
  EXPECT_EQ(saved_name(finish(id)), "b.bin");
  // Built from a list of characters because a string made from a literal would end at the leading
  // zero byte.
  const std::string written{'\x00', '\x01', '\xff', 'a', '\n'};
  EXPECT_EQ(read_file(downloads() / "b.bin"), written);

  EXPECT_EQ(saved_name(call("save_download", encoded("aGk="), {{"x-name", "c.txt"}})), "c.txt");
  EXPECT_EQ(read_file(downloads() / "c.txt"), "hi");
  EXPECT_EQ(error_of(call("save_download", encoded("not base64"), {{"x-name", "d.txt"}})), "expected binary body");
  EXPECT_FALSE(fs::exists(downloads() / "d.txt"));
}

TEST_F(StreamedDownloadTest, AFileThatCannotBeWrittenWholeFailsAndLeavesNothing) {
  // More than announced: refused, and the file is gone.
  const std::string over = begin("over.bin", 4);
  EXPECT_EQ(json_of(write(over, "abc")), "null");
  // 3 + 2 bytes would pass the announced 4. The single byte tried next would have fitted, so its
  // refusal shows that the whole download was dropped, not just the piece.
  EXPECT_EQ(error_of(write(over, "de")), "larger than announced");
  EXPECT_EQ(error_of(write(over, "d")), "no such download");
  // Less than announced: never named.
  const std::string short_file = begin("short.bin", 10);
  EXPECT_EQ(json_of(write(short_file, "abc")), "null");
  EXPECT_EQ(error_of(finish(short_file)), "incomplete: 3 of 10 bytes");
  // Dropped by the page.
  const std::string dropped = begin("dropped.bin", 3);
  EXPECT_EQ(json_of(write(dropped, "abc")), "null");
  EXPECT_EQ(json_of(call("download_abort", json(nlohmann::json{{"id", dropped}}.dump()))), "null");
  EXPECT_EQ(error_of(finish(dropped)), "no such download");
  // Pieces need bytes and a known id.
  EXPECT_EQ(error_of(call("download_write", json("{}"), {{"x-download", dropped}})), "expected binary body");
  EXPECT_EQ(error_of(call("download_write", RawPayload{bytes_of("x")})), "no such download");
  EXPECT_EQ(names_in(downloads()), std::vector<std::string>{});
  EXPECT_TRUE(shell->notifications.empty());
  // Where the folder cannot be made, download_begin says why.
  fs::remove_all(downloads());
  // The earlier downloads created the folder, so it has to be removed before a file can take its
  // place.
  write_file(downloads(), "a file where the folder goes");
  EXPECT_NE(error_of(call("download_begin", json(R"({"name":"a","size":1})"))).find("(os error "), std::string::npos);
}

TEST_F(StreamedDownloadTest, ThePagesOpenFilesAreCapped) {
  // Pages that go away mid-file leave their ids; the oldest give way.
  std::vector<std::string> ids;
  // Nine are begun and only the first is lost, so eight can be open at once. The loop below
  // finishes the other eight to show that nothing else was pushed out.
  for (int i = 0; i < 9; ++i) ids.push_back(begin(fmt::format("f{}.bin", i), 1));
  EXPECT_EQ(error_of(write(ids[0], "x")), "no such download");
  for (int i = 1; i < 9; ++i) {
    EXPECT_EQ(json_of(write(ids[static_cast<std::size_t>(i)], "x")), "null");
    EXPECT_EQ(saved_name(finish(ids[static_cast<std::size_t>(i)])), fmt::format("f{}.bin", i));
  }
}

TEST_F(FileCommandsTest, FileMetaNamesRegularFilesOnly) {
  write_file(dir / "five.bin", "12345");
  // The expected size of 5 is the target's, not the length of the link's own text.
  fs::create_symlink(dir / "five.bin", dir / "link");
  const std::string path = (dir / "five.bin").string();
  EXPECT_EQ(json_of(call("file_meta", json(nlohmann::json{{"path", path}}.dump()))), R"({"name":"five.bin","size":5})");
  // A link to a file counts as that file; the name is the link's.
  EXPECT_EQ(json_of(call("file_meta", json(nlohmann::json{{"path", (dir / "link").string()}}.dump()))),
            R"({"name":"link","size":5})");
  EXPECT_EQ(error_of(call("file_meta", json(nlohmann::json{{"path", dir.path().string()}}.dump()))),
            "Only files can be sent");
  EXPECT_EQ(error_of(call("file_meta", json(nlohmann::json{{"path", (dir / "gone").string()}}.dump()))),
            "No such file or directory (os error 2)");
}

TEST_F(FileCommandsTest, ReadChunkReadsAtMostFourMebibytes) {
  std::string content(5'000'000, 'a');
  // The repeating alphabet makes a wrong offset visible: 1,048,576 leaves 22 when divided by 26,
  // so the chunk read there must begin with 'w'.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  write_file(dir / "big", content);
  const std::string path = (dir / "big").string();
  auto read = [&](std::uint64_t offset, std::uint64_t len) {
    return call("read_chunk", json(nlohmann::json{{"path", path}, {"offset", offset}, {"len", len}}.dump()));
  };
  // An error reply is turned into text, so a failed comparison shows the reason instead of an
  // empty string.
  auto bytes = [](const Reply& r) {
    const auto* b = std::get_if<ReplyBytes>(&r);
    return b ? std::string(b->bytes.begin(), b->bytes.end()) : "(not bytes: " + error_of(r) + ")";
  };
  // A longer request is cut to 4 MiB, 4,194,304 bytes, rather than refused.
  EXPECT_EQ(bytes(read(0, 5'000'000)), content.substr(0, 4'194'304));
  EXPECT_EQ(bytes(read(0, 0)), "");
  EXPECT_EQ(bytes(read(1'048'576, 10)), content.substr(1'048'576, 10));
  // Only 10 bytes remain at this offset, so the read comes back short. At or past the end it is
  // empty, not an error.
  EXPECT_EQ(bytes(read(4'999'990, 1'048'576)), content.substr(4'999'990));
  EXPECT_EQ(bytes(read(5'000'000, 10)), "");
  // This offset is 2^32. Cut to 32 bits it would become 0 and return the first ten bytes of the
  // file.
  EXPECT_EQ(bytes(read(4'294'967'296, 10)), "");
  // Even a request for zero bytes has to report a missing file.
  const Reply missing =
      call("read_chunk", json(nlohmann::json{{"path", (dir / "gone").string()}, {"offset", 0}, {"len", 0}}.dump()));
  EXPECT_EQ(error_of(missing), "No such file or directory (os error 2)");
}

TEST_F(FileCommandsTest, SendFilePathSendsRegularFilesOnly) {
  write_file(dir / "doc.txt", "d");
  EXPECT_EQ(json_of(call("send_file_path", json(nlohmann::json{{"path", (dir / "doc.txt").string()}}.dump()))), "null");
  EXPECT_EQ(link->commands(), Commands{command::SendFile{dir / "doc.txt"}});
  for (const fs::path& bad : {dir / "gone", dir.path()}) {
    EXPECT_EQ(error_of(call("send_file_path", json(nlohmann::json{{"path", bad.string()}}.dump()))),
              "Only files can be sent");
  }
  // Empty although a command was seen above: the test relies on commands() handing over what has
  // gathered since it was last read.
  EXPECT_EQ(link->commands(), Commands{});
}

TEST_F(FileCommandsTest, PickAndSendFile) {
  EXPECT_EQ(json_of(call("pick_and_send_file")), "null");  // cancelled
  EXPECT_EQ(link->commands(), Commands{});
  // Until this is set, the fake picker returns nothing, which the command treats as a cancelled
  // dialog.
  shell->picked = dir / "chosen file.txt";
  EXPECT_EQ(json_of(call("pick_and_send_file")), nlohmann::json((dir / "chosen file.txt").string()).dump());
  EXPECT_EQ(link->commands(), Commands{command::SendFile{dir / "chosen file.txt"}});
}

// ---- open_folder ----

bool file_manager_on_bus() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return false;
  sd_bus_message* reply = nullptr;
  int has = 0;
  // The question goes to the bus daemon itself, so asking doesn't start a file manager the way a
  // call to its own name could.
  int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameHasOwner", nullptr, &reply, "s", "org.freedesktop.FileManager1");
  // If the call fails, has stays 0 and the name counts as absent. sd-bus stores a "b" value in an
  // int, hence its type.
  if (r >= 0) sd_bus_message_read(reply, "b", &has);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return has != 0;
}

// python-dbusmock playing org.freedesktop.FileManager1; its log lists the calls.
class FileManagerStandIn {
 public:
  // KESTRO_FILE_MANAGER_MOCK must be set, because a null pointer can't be made into a std::string.
  // OpenFolderTest::SetUp skips the test otherwise.
  explicit FileManagerStandIn(fs::path log) : log_(std::move(log)) {
    const char* template_file = std::getenv("KESTRO_FILE_MANAGER_MOCK");
    std::vector<std::string> args = {"/usr/bin/python3", "-m", "dbusmock",   "--session", "-t",
                                     template_file,      "-l", log_.string()};
    std::vector<char*> argv;
    // These pointers refer into args, which must stay unchanged until posix_spawn has returned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Success means only that a process was created; ready() waits until it owns the bus name.
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~FileManagerStandIn() {
    // Needed for the failed spawn too: kill with -1 would signal every process this user may
    // signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Waits for the name to leave the bus, so that a following test which needs no file manager
    // doesn't still find this one.
    eventually([] { return !file_manager_on_bus(); });
  }
  // After a failed spawn this returns at once instead of waiting for a name that can't appear.
  bool ready() { return pid_ > 0 && eventually(file_manager_on_bus); }
  // "ShowItems [\"file:///...\"] \"\"" per call.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::istringstream in(read_file(log_));
    // Drops everything up to the first space, the field before the method name, and skips lines
    // without one. The log is read afresh on each call, so callers can poll for progress.
    for (std::string line; std::getline(in, line);)
      if (auto space = line.find(' '); space != std::string::npos) out.push_back(line.substr(space + 1));
    return out;
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
};

class OpenFolderTest : public FileCommandsTest {
 protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS") || !std::getenv("KESTRO_FILE_MANAGER_MOCK"))
      GTEST_SKIP() << "needs its own session bus (dbus-run-session) and the file-manager stand-in";
  }
  // Without a path the key is left out altogether rather than sent as null.
  Reply open(const std::optional<fs::path>& path) {
    nlohmann::json payload = nlohmann::json::object();
    if (path) payload["path"] = path->string();
    return call("open_folder", json(payload.dump()));
  }
};

TEST_F(OpenFolderTest, TheFileManagerShowsTheItemOrTheDownloadFolder) {
  FileManagerStandIn file_manager(dir / "file-manager.log");
  ASSERT_TRUE(file_manager.ready());
  fs::create_directories(dir / "got files");
  // The space and the percent sign are there for the URI: they must arrive as %20 and %25.
  write_file(dir / "got files" / "a b%.sh", "#!/bin/sh\necho never run\n");
  EXPECT_EQ(json_of(open(dir / "got files" / "a b%.sh")), "null");
  EXPECT_TRUE(eventually([&] { return file_manager.calls().size() == 1; }));
  // A path that no longer exists, and none: the download folder, created first.
  EXPECT_EQ(json_of(open(dir / "gone.txt")), "null");
  EXPECT_EQ(json_of(open(std::nullopt)), "null");
  EXPECT_TRUE(fs::is_directory(downloads()));
  // Polled because another process writes the log, possibly after the reply has come back.
  ASSERT_TRUE(eventually([&] { return file_manager.calls().size() == 3; }));
  const std::string root = "file://" + dir.path().string();
  const std::string folder_call = "ShowFolders [\"" + root + "/Downloads/Kestro\"] \"\"";
  EXPECT_EQ(file_manager.calls(), (std::vector<std::string>{"ShowItems [\"" + root + "/got%20files/a%20b%25.sh\"] \"\"",
                                                            folder_call, folder_call}));
}

TEST_F(OpenFolderTest, WithoutAFileManagerXdgOpenGetsTheFolderNeverTheFile) {
  // With an owner on the bus the request would go there, and the xdg-open fallback would not be
  // reached.
  ASSERT_FALSE(file_manager_on_bus());
  // A recording xdg-open first on PATH.
  fs::create_directories(dir / "bin");
  // Appends one argument a line, so the file shows the order of the calls and would reveal an
  // extra argument.
  write_file(dir / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + (dir / "opened").string() + "\"\n");
  fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
  // Copied into a string because setenv may invalidate the pointer getenv returned. It is needed
  // again to restore PATH at the end.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", ((dir / "bin").string() + ":" + old_path).c_str(), 1);
  write_file(dir / "received.sh", "#!/bin/sh\n");
  EXPECT_EQ(json_of(open(dir / "received.sh")), "null");
  // The script lies directly in the test folder, so the folder's own path is what must be opened.
  EXPECT_TRUE(eventually([&] { return read_file(dir / "opened") == dir.path().string() + "\n"; }));
  EXPECT_EQ(json_of(open(std::nullopt)), "null");
  EXPECT_TRUE(eventually(
      [&] { return read_file(dir / "opened") == dir.path().string() + "\n" + downloads().string() + "\n"; }));
  // No xdg-open either, or one that finds nothing to open the folder with: the answer
  // says so and where the file or the folder is.
  ::setenv("PATH", (dir / "empty").c_str(), 1);
  EXPECT_EQ(error_of(open(std::nullopt)),
            "No file manager could open the folder. It is here:\n" + downloads().string());
  write_file(dir / "bin" / "xdg-open", "#!/bin/sh\nexit 3\n");
  ::setenv("PATH", ((dir / "bin").string() + ":" + old_path).c_str(), 1);
  // xdg-open starts here but exits with 3, so launching it isn't enough to count as success. The
  // message names the file that was asked for, not its folder.
  EXPECT_EQ(error_of(open(dir / "received.sh")),
            "No file manager could open the folder. It is here:\n" + (dir / "received.sh").string());
  ::setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace kestro::desktop::testing
