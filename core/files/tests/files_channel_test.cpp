/*
 * Plays the viewer's side of a file channel against files_channel_task and checks what comes out:
 * the replies sent back, the events raised, the paths requested and the files left on disk. An
 * upload is a "begin" message, then binary chunks, then "end", and a new "begin" replaces a file
 * that is still arriving. Files go to the scratch home's download folder unless "begin" names
 * another one. FileEvent is a variant and std::get throws on the wrong alternative, so checks by
 * index pin the order of the events as well as their contents. One test calls listing_texts
 * directly, without a channel.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <boost/asio/post.hpp>

#include "files/folder_listing.hpp"
#include "files/tests/test_util.hpp"

namespace kestro {
namespace {

using testing::ChannelRig;
using testing::pattern;
using testing::read_file;
using testing::ScratchDir;
using testing::ScratchHome;
namespace fs = std::filesystem;
using json = nlohmann::json;

// The size is put in the message in every case, zero included. Tests that need it missing,
// negative or fractional build the message by hand instead.
json begin(const std::string& name, std::uint64_t size) { return {{"t", "begin"}, {"name", name}, {"size", size}}; }
const json kEnd = {{"t", "end"}};

// Sends a whole file in chunks of chunk_size.
void upload(ChannelRig& rig, const std::string& name, const std::string& data, std::size_t chunk_size = 15'360,
            json extra = json::object()) {
  // The announced size is the real length of data, so the last chunk brings the received count
  // exactly to the total.
  json b = begin(name, data.size());
  // Keys in extra are added to the message or replace those already there. The argument has to be
  // a JSON object, since update() throws on null; that is why the default is json::object() and
  // not a plain json.
  b.update(extra);
  rig.text(b);
  // substr stops at the end of data, so the last chunk carries just the remainder, and empty data
  // sends no chunk at all. chunk_size must be above zero for the loop to advance.
  for (std::size_t i = 0; i < data.size(); i += chunk_size) rig.chunk(data.substr(i, chunk_size));
  rig.text(kEnd);
}

// With files off, "begin", "ls" and "get" each draw one refusal. The chunk and the "end" that
// follow the refused "begin" belong to no transfer and add no reply, which is why five messages
// give only three cancels. Not even the download folder is created.
TEST(FilesChannel, FilesOffRefusesBeginLsAndGet) {
  ScratchHome home;
  ChannelRig rig;
  rig.target->files = false;
  rig.expect_cancels(3);
  rig.run([](ChannelRig& r) {
    r.text(begin("a.txt", 3));
    r.chunk("abc");
    r.text(kEnd);
    r.text({{"t", "ls"}, {"path", "/"}});
    r.text({{"t", "get"}, {"path", "/etc/hostname"}});
  });
  ASSERT_EQ(rig.replies.size(), 4u);  // three refusals and the probe's
  for (const auto& reply : rig.replies) {
    // nlohmann::json keeps object keys sorted, so "reason" comes before "t" in the dump whatever
    // order they were set in, and whole texts can be compared.
    EXPECT_EQ(reply.dump(), R"({"reason":"File transfer is not allowed in this session","t":"cancel"})");
  }
  EXPECT_TRUE(rig.take_events().empty());
  EXPECT_TRUE(rig.take_requests().empty());
  EXPECT_FALSE(fs::exists(home.downloads()));
}

// A name already taken gets a number before its extension, counting from 2, so nothing is
// overwritten: x.txt, x (2).txt, x (3).txt.
TEST(FilesChannel, SameNameThreeTimesGetsNumbered) {
  ScratchHome home;
  ChannelRig rig;
  rig.run([](ChannelRig& r) {
    upload(r, "x.txt", "one");
    upload(r, "x.txt", "two");
    upload(r, "x.txt", "three");
  });
  EXPECT_EQ(read_file(home.downloads() / "x.txt"), "one");
  EXPECT_EQ(read_file(home.downloads() / "x (2).txt"), "two");
  EXPECT_EQ(read_file(home.downloads() / "x (3).txt"), "three");
  auto events = rig.take_events();
  std::vector<FileEvent> received;
  // Progress events are mixed in with these, so the Received ones are picked out before they are
  // indexed.
  for (auto& e : events) {
    if (std::holds_alternative<file_event::Received>(e)) received.push_back(e);
  }
  ASSERT_EQ(received.size(), 3u);
  // The event keeps the name as the viewer sent it, while the path shows the numbered file really
  // written. The size is the 3 bytes of "two".
  EXPECT_EQ(std::get<file_event::Received>(received[1]),
            (file_event::Received{"x.txt", (home.downloads() / "x (2).txt").string(), 3}));
  EXPECT_EQ(rig.replies.size(), 0u);  // nothing is sent back for a received file
}

// Both slash and backslash separate folders in a name sent by the viewer. On Linux a backslash is
// an ordinary filename character to std::filesystem, so the first upload proves that it is treated
// as a separator too. A missing name becomes "file".
TEST(FilesChannel, OnlyTheLastComponentOfTheName) {
  ScratchHome home;
  ChannelRig rig;
  rig.run([](ChannelRig& r) {
    upload(r, "..\\..\\n.txt", "n");
    upload(r, "a/b/c.txt", "c");
    r.text({{"t", "begin"}, {"size", 1}});  // no name
    r.chunk("f");
    r.text(kEnd);
  });
  EXPECT_EQ(read_file(home.downloads() / "n.txt"), "n");
  EXPECT_EQ(read_file(home.downloads() / "c.txt"), "c");
  EXPECT_EQ(read_file(home.downloads() / "file"), "f");
  // The leading ".." parts must not move the file out of the download folder into the home above
  // it.
  EXPECT_FALSE(fs::exists(home.path() / "n.txt"));
  auto events = rig.take_events();
  ASSERT_EQ(events.size(), 6u);  // progress (done >= total) and received for each
  // Events report the full name as sent, not the shortened one used on disk. The odd indexes are
  // the Received events, each behind its own Progress.
  EXPECT_EQ(std::get<file_event::Received>(events[1]).name, "..\\..\\n.txt");
  EXPECT_EQ(std::get<file_event::Received>(events[3]).name, "a/b/c.txt");
}

TEST(FilesChannel, ProgressAtTheThresholds) {
  ScratchHome home;
  ChannelRig rig;
  // 300,000 bytes in chunks of 15,360 make 19 full chunks and a last one of 8,160.
  std::string data = pattern(300'000);
  rig.run([&](ChannelRig& r) { upload(r, "p.bin", data); });
  auto events = rig.take_events();
  ASSERT_EQ(events.size(), 3u);
  // 276,480 is 18 chunks; the 17th stopped at 261,120 without a report. The first report therefore
  // comes with the first chunk past 256 KiB, and carries the count after that chunk, not the
  // threshold itself.
  EXPECT_EQ(std::get<file_event::Progress>(events[0]), (file_event::Progress{"p.bin", 276'480, 300'000, true}));
  // The last chunk reports although only 23,520 bytes came since the previous report, because the
  // count has reached the total.
  EXPECT_EQ(std::get<file_event::Progress>(events[1]), (file_event::Progress{"p.bin", 300'000, 300'000, true}));
  EXPECT_EQ(std::get<file_event::Received>(events[2]).size, 300'000u);
  // Comparing inside EXPECT_TRUE keeps a failure from printing both 300,000-byte strings, as
  // EXPECT_EQ would.
  EXPECT_TRUE(read_file(home.downloads() / "p.bin") == data);
}

TEST(FilesChannel, UnknownSizeTakesAnyLengthWithProgressAfterEveryChunk) {
  // A "begin" without a size, or with size 0, announces nothing: the file is received
  // whole and every chunk reports progress.
  ScratchHome home;
  ChannelRig rig;
  std::string data = pattern(40'000);
  rig.run([&](ChannelRig& r) {
    r.text({{"t", "begin"}, {"name", "nosize.bin"}});
    // 40,000 bytes make three chunks, so the running counts are 15,360, 30,720 and 40,000.
    for (std::size_t i = 0; i < data.size(); i += 15'360) r.chunk(data.substr(i, 15'360));
    r.text(kEnd);
    r.text(begin("zero.bin", 0));
    r.chunk("abc");
    r.chunk("de");
    r.text(kEnd);
  });
  EXPECT_TRUE(rig.replies.empty());
  EXPECT_TRUE(read_file(home.downloads() / "nosize.bin") == data);
  EXPECT_EQ(read_file(home.downloads() / "zero.bin"), "abcde");
  auto events = rig.take_events();
  // Three progress events and one Received for the first file, then two and one for the second.
  // The total stays 0 in each progress event, so a reader of these events can't divide by it.
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(std::get<file_event::Progress>(events[0]), (file_event::Progress{"nosize.bin", 15'360, 0, true}));
  EXPECT_EQ(std::get<file_event::Progress>(events[1]), (file_event::Progress{"nosize.bin", 30'720, 0, true}));
  EXPECT_EQ(std::get<file_event::Progress>(events[2]), (file_event::Progress{"nosize.bin", 40'000, 0, true}));
  EXPECT_EQ(std::get<file_event::Received>(events[3]).size, 40'000u);
  EXPECT_EQ(std::get<file_event::Progress>(events[4]), (file_event::Progress{"zero.bin", 3, 0, true}));
  EXPECT_EQ(std::get<file_event::Progress>(events[5]), (file_event::Progress{"zero.bin", 5, 0, true}));
  EXPECT_EQ(std::get<file_event::Received>(events[6]).size, 5u);
}

// A cancel from the viewer ends the transfer, deletes what was written and raises one Failed
// event. Nothing is sent back, as the viewer already knows.
TEST(FilesChannel, ViewerCancelRemovesThePartialFile) {
  ScratchHome home;
  ChannelRig rig;
  rig.run([](ChannelRig& r) {
    r.text(begin("a.bin", 100));
    r.chunk("0123456789");
    r.text({{"t", "cancel"}, {"reason", "stopped by the viewer"}});
    r.text({{"t", "cancel"}});  // nothing arriving: ignored
    r.text(begin("b.bin", 100));
    r.text({{"t", "cancel"}});
    r.text(begin("c.bin", 100));
    r.text({{"t", "cancel"}, {"reason", ""}});
  });
  EXPECT_FALSE(fs::exists(home.downloads() / "a.bin"));
  EXPECT_FALSE(fs::exists(home.downloads() / "b.bin"));
  auto events = rig.take_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<file_event::Failed>(events[0]), (file_event::Failed{"a.bin", "stopped by the viewer", true}));
  // A cancel without a reason falls back to "cancelled", but an empty reason that was really sent
  // is kept as it is, as the next check shows.
  EXPECT_EQ(std::get<file_event::Failed>(events[1]).reason, "cancelled");
  EXPECT_EQ(std::get<file_event::Failed>(events[2]).reason, "");
  EXPECT_TRUE(rig.replies.empty());
}

// Three ways to fail: "end" comes too early, a chunk goes past the announced size, or a new
// "begin" arrives while a file is still open. The fourth file shows that the channel goes on
// working after all of them.
TEST(FilesChannel, IncompleteOrOverlongFilesFailAndAreRemoved) {
  ScratchHome home;
  ChannelRig rig;
  rig.run([](ChannelRig& r) {
    r.text(begin("short.bin", 10));
    r.chunk("12345");
    r.text(kEnd);
    r.text(begin("long.bin", 4));
    // Six bytes against four announced: the file is refused at this chunk, without waiting for
    // "end".
    r.chunk("123456");
    r.chunk("78");  // dropped: the file was refused
    r.text(kEnd);   // ignored
    r.text(begin("first.bin", 10));
    r.chunk("12");
    r.text(begin("second.bin", 2));  // the first can no longer complete
    r.chunk("ab");
    r.text(kEnd);
  });
  EXPECT_FALSE(fs::exists(home.downloads() / "short.bin"));
  EXPECT_FALSE(fs::exists(home.downloads() / "long.bin"));
  EXPECT_FALSE(fs::exists(home.downloads() / "first.bin"));
  EXPECT_EQ(read_file(home.downloads() / "second.bin"), "ab");
  // Three files fail but only two cancels go out. first.bin was replaced by a new "begin", and a
  // cancel carries no file name, so one sent at that moment could be taken to mean second.bin.
  ASSERT_EQ(rig.replies.size(), 2u);
  EXPECT_EQ(rig.replies[0].dump(), R"x({"reason":"file incomplete: 5 of 10 bytes received","t":"cancel"})x");
  // The text contains a closing bracket followed by a quote, which would end a plain R"( literal
  // early; the x delimiter prevents that.
  EXPECT_EQ(rig.replies[1].dump(), R"x({"reason":"file is longer than announced (4 bytes)","t":"cancel"})x");
  std::vector<file_event::Failed> failed;
  for (auto& e : rig.take_events()) {
    if (auto* f = std::get_if<file_event::Failed>(&e)) failed.push_back(*f);
  }
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed[0], (file_event::Failed{"short.bin", "file incomplete: 5 of 10 bytes received", true}));
  EXPECT_EQ(failed[1].name, "long.bin");
  EXPECT_EQ(failed[2], (file_event::Failed{"first.bin", "file incomplete: 2 of 10 bytes received", true}));
}

TEST(FilesChannel, WhatArrivedBeforeTheCloseIsStillWritten) {
  // The viewer sends a whole file and closes at once: the chunks and the "end" that
  // arrived before the close are handled, not dropped with the channel.
  ScratchHome home;
  ChannelRig rig;
  std::string data = pattern(200'000);
  // The task is spawned by hand because the close has to be queued directly behind the upload.
  // Everything is set up before ctx.run(), which returns once the task and the posted work are
  // done.
  asio::co_spawn(rig.ctx, files_channel_task(rig.host, rig.target, rig.requests, rig.events), asio::detached);
  upload(rig, "last.bin", data);
  asio::post(rig.ctx, [&] { rig.viewer->close(); });
  rig.ctx.run();
  EXPECT_TRUE(read_file(home.downloads() / "last.bin") == data);
  auto events = rig.take_events();
  ASSERT_FALSE(events.empty());
  // Received must be the last event: a Failed one after it would mean that the close was also
  // counted against a file already complete.
  EXPECT_EQ(std::get<file_event::Received>(events.back()).size, data.size());
}

TEST(FilesChannel, ChannelClosingMidFileRemovesIt) {
  ScratchHome home;
  ChannelRig rig;
  rig.run([](ChannelRig& r) {  // the channel closes after this step
    r.text(begin("cut.bin", 100));
    r.chunk("abc");
  });
  EXPECT_FALSE(fs::exists(home.downloads() / "cut.bin"));
  auto events = rig.take_events();
  // No progress event comes first: 3 of 100 bytes neither reach the total nor the reporting
  // threshold.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<file_event::Failed>(events[0]), (file_event::Failed{"cut.bin", "file channel closed", true}));
}

// "dir" must be the full path of an existing folder. A relative path, a missing folder and a plain
// file are all refused with the same text, and a missing folder is not created. A null "dir"
// counts as absent, so that file goes to the download folder.
TEST(FilesChannel, TargetFolders) {
  ScratchHome home;
  ScratchDir chosen;
  ChannelRig rig;
  std::string missing = (chosen / "missing").string();
  std::string a_file = (chosen / "plain").string();
  testing::write_file(a_file, "");
  rig.run([&](ChannelRig& r) {
    upload(r, "in.txt", "in", 15'360, {{"dir", chosen.path().string()}});
    // No chunks or "end" follow the three refused begins: the refusal comes at "begin" itself,
    // before any data.
    r.text({{"t", "begin"}, {"name", "r.txt"}, {"size", 1}, {"dir", "Documents"}});
    r.text({{"t", "begin"}, {"name", "m.txt"}, {"size", 1}, {"dir", missing}});
    r.text({{"t", "begin"}, {"name", "f.txt"}, {"size", 1}, {"dir", a_file}});
    upload(r, "null-dir.txt", "n", 15'360, {{"dir", nullptr}, {"clip", nullptr}});
  });
  EXPECT_EQ(read_file(chosen / "in.txt"), "in");
  EXPECT_EQ(read_file(home.downloads() / "null-dir.txt"), "n");
  EXPECT_FALSE(fs::exists(missing));
  ASSERT_EQ(rig.replies.size(), 3u);
  EXPECT_EQ(rig.replies[0].dump(), R"({"reason":"folder not found: Documents","t":"cancel"})");
  EXPECT_EQ(rig.replies[1]["reason"], "folder not found: " + missing);
  EXPECT_EQ(rig.replies[2]["reason"], "folder not found: " + a_file);
  int failed = 0;
  for (auto& e : rig.take_events()) {
    if (auto* f = std::get_if<file_event::Failed>(&e)) {
      ++failed;
      EXPECT_TRUE(f->reason.starts_with("folder not found: "));
    }
  }
  EXPECT_EQ(failed, 3);
}

TEST(FilesChannel, DownloadFolderThatCannotBeCreated) {
  ScratchHome home;
  // A plain file takes the folder's name, so creating the folder fails even when the tests run as
  // root, where permission bits would not stop it.
  testing::write_file(home.path() / "Downloads", "a file where the folder should be");
  ChannelRig rig;
  rig.run([](ChannelRig& r) { r.text(begin("a.txt", 1)); });
  ASSERT_EQ(rig.replies.size(), 1u);
  // The viewer gets only the short reason, while the local event below also carries the system's
  // error text.
  EXPECT_EQ(rig.replies[0].dump(), R"({"reason":"creating download folder","t":"cancel"})");
  auto events = rig.take_events();
  ASSERT_EQ(events.size(), 1u);
  auto reason = std::get<file_event::Failed>(events[0]).reason;
  EXPECT_TRUE(reason.starts_with("creating download folder: ")) << reason;
  // Two codes are accepted, EEXIST (17) and ENOTDIR (20), because either can describe a plain file
  // standing where a folder is wanted.
  EXPECT_TRUE(reason.ends_with(" (os error 17)") || reason.ends_with(" (os error 20)")) << reason;
}

TEST(FilesChannel, WriteFailureCancelsAndRemoves) {
  ScratchHome home;
  // A file-size limit makes the write fail with EFBIG once the file passes 64 KiB.
  ::signal(SIGXFSZ, SIG_IGN);
  // SIGXFSZ would end the process by default; ignored, it lets write() return EFBIG. Only the soft
  // limit is lowered, so it can be raised again without privileges.
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 64 << 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  ChannelRig rig;
  std::string data = pattern(200'000);
  // Four chunks make 61,440 bytes and fit under 65,536; the fifth would reach 76,800 and fails.
  // The limit covers the whole process, so it is put back right after the run, before later tests
  // write files.
  rig.run([&](ChannelRig& r) { upload(r, "big.bin", data); });
  ::setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_FALSE(fs::exists(home.downloads() / "big.bin"));
  // One cancel in all: the chunks and the "end" still on their way after the failure get no
  // further replies.
  ASSERT_EQ(rig.replies.size(), 1u);
  EXPECT_EQ(rig.replies[0].dump(), R"x({"reason":"File too large (os error 27)","t":"cancel"})x");
  std::vector<file_event::Failed> failed;
  for (auto& e : rig.take_events()) {
    if (auto* f = std::get_if<file_event::Failed>(&e)) failed.push_back(*f);
  }
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0], (file_event::Failed{"big.bin", "File too large (os error 27)", true}));
}

TEST(FilesChannel, ListingsAndGets) {
  ScratchDir dir;
  testing::write_file(dir / "b", "");
  testing::write_file(dir / "A", "");
  fs::create_directory(dir / "z");
  ChannelRig rig;
  // Only four of these eleven messages are answered. A valid "get" is handed on as a request,
  // while malformed text, unknown types and a chunk without a transfer are passed over and leave
  // the channel open.
  rig.run([&](ChannelRig& r) {
    r.text({{"t", "ls"}, {"path", dir.path().string()}});
    r.text({{"t", "ls"}});
    r.text({{"t", "ls"}, {"path", (dir / "none").string()}});
    r.text({{"t", "get"}, {"path", "/etc/hostname"}});
    r.text({{"t", "get"}, {"path", 5}});               // ignored
    r.text({{"t", "get"}, {"path", "etc/hostname"}});  // relative: refused
    r.raw_text("not json");
    r.raw_text("[1,2]");
    r.raw_text(R"({"t":7})");
    r.raw_text(R"({"t":"unknown"})");
    r.chunk("no transfer");
  });
  ASSERT_EQ(rig.replies.size(), 4u);
  EXPECT_EQ(rig.replies[3].dump(), R"({"reason":"opening etc/hostname: not a full path","t":"cancel"})");
  std::vector<std::string> names;
  for (auto& e : rig.replies[0]["entries"]) names.push_back(e["n"]);
  EXPECT_EQ(names, (std::vector<std::string>{"z", "A", "b"}));
  // An "ls" without a path lists the roots, the same as an empty path.
  EXPECT_EQ(rig.replies[1].dump(), R"({"entries":[{"d":true,"n":"/"}],"parent":null,"path":"","t":"ls"})");
  EXPECT_EQ(rig.replies[2]["error"], "No such file or directory (os error 2)");
  EXPECT_EQ(rig.take_requests(), std::vector<fs::path>{"/etc/hostname"});
  EXPECT_TRUE(rig.take_events().empty());
}

// The browsers take messages of 262,144 bytes: a listing of 5,000 entries with long names
// is more than that and reaches the viewer in parts, whole and in order.
TEST(FilesChannel, AListingLongerThanTheViewerTakesComesInParts) {
  constexpr std::size_t kViewerLimit = 262'144;
  ScratchDir dir;
  for (int i = 0; i < 5000; ++i) {
    // Each name is 55 bytes, so the names alone take 275,000 bytes, more than the limit before any
    // other field is counted.
    testing::write_file(dir / fmt::format("a rather long file name that fills the listing {:04}.txt", i), "");
  }
  ChannelRig rig;
  rig.host->set_max_message_size(kViewerLimit);
  rig.run([&](ChannelRig& r) { r.text({{"t", "ls"}, {"path", dir.path().string()}}); });
  ASSERT_GE(rig.replies.size(), 2u);
  nlohmann::json entries = nlohmann::json::array();
  for (std::size_t k = 0; k < rig.replies.size(); ++k) {
    const auto& part = rig.replies[k];
    EXPECT_LE(part.dump().size(), kViewerLimit);
    EXPECT_EQ(part["t"], "ls");
    EXPECT_EQ(part["path"], dir.path().string());
    EXPECT_EQ(part["parent"], dir.path().parent_path().string());
    // Parts are numbered from 1, and each repeats the path, the parent and the number of parts, so
    // it can be understood by itself.
    EXPECT_EQ(part["part"], k + 1);
    EXPECT_EQ(part["parts"], rig.replies.size());
    EXPECT_FALSE(part.contains("error"));
    for (const auto& e : part["entries"]) entries.push_back(e);
  }
  // Joined in the order received, the parts must equal the unsplit listing entry for entry, with
  // none lost, repeated or moved.
  EXPECT_EQ(entries, list_folder(dir.path().string())["entries"]);
  EXPECT_EQ(entries.size(), 5000u);
}

TEST(FilesChannel, ListingTextsSplitOnlyWhatDoesNotFit) {
  nlohmann::json reply{{"t", "ls"}, {"path", "/p"}, {"parent", "/"}, {"entries", nlohmann::json::array()}};
  for (int i = 0; i < 10; ++i)
    reply["entries"].push_back({{"n", fmt::format("f{}", i)}, {"d", false}, {"s", 1}, {"m", 2}});
  const std::string whole = reply.dump();
  // The limit is inclusive: a text of exactly that size goes out whole and without part fields.
  EXPECT_EQ(listing_texts(reply, whole.size()), std::vector<std::string>{whole});
  // Each entry takes 32 bytes and the fields around them 48, so the whole is 377 bytes and cannot
  // fit in 200.
  auto parts = listing_texts(reply, 200);
  ASSERT_TRUE(parts);
  EXPECT_GT(parts->size(), 1u);
  std::size_t seen = 0;
  for (const auto& text : *parts) {
    EXPECT_LE(text.size(), 200u);
    seen += nlohmann::json::parse(text)["entries"].size();
  }
  EXPECT_EQ(seen, 10u);
  // An entry that cannot fit even alone: no parts (the viewer is told instead).
  EXPECT_FALSE(listing_texts(reply, 60));
}

// Fields of the wrong type fall back to defaults instead of failing: a number as name gives
// "file". No chunk is sent, so each file gives only a Received event, with no progress before it.
TEST(FilesChannel, FieldDefaults) {
  ScratchHome home;
  ChannelRig rig;
  rig.run([](ChannelRig& r) {
    // A negative or fractional size reads as 0, so any byte is more than announced.
    r.text({{"t", "begin"}, {"name", 7}, {"size", -5}});
    r.text(kEnd);
    r.text({{"t", "begin"}, {"name", "frac"}, {"size", 1.5}});
    r.text(kEnd);
  });
  auto events = rig.take_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<file_event::Received>(events[0]),
            (file_event::Received{"file", (home.downloads() / "file").string(), 0}));
  EXPECT_EQ(std::get<file_event::Received>(events[1]).name, "frac");
}

}  // namespace
}  // namespace kestro
