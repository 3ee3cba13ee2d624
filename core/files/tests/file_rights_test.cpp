// The host running as root serves files with the signed-in user's rights. Tests run
// as root here; an unprivileged uid stands in for the user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "common/file_handoff.hpp"
#include "files/tests/test_util.hpp"

namespace kestro {
namespace {

using testing::ChannelRig;
using testing::ScratchDir;
namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr uid_t kUser = 65534;  // nobody
constexpr gid_t kGroup = 65534;

// Gives each test a small tree in which the user's rights and root's lead to different results: a
// home the user owns, a folder open to everybody, one closed to others, and one that others may
// enter and list but not write to. Since the test process is root, a result that root could have
// had shows that the user's rights were not applied.
class FileRights : public ::testing::Test {
 protected:
  // A skip here leaves SetUp at once and keeps the test body from running. The scratch folder
  // itself gets mode 0711: the user can pass through it to a known path but cannot list it.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // A home the user owns, an open folder, and root's private ones.
    fs::permissions(scratch_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::create_directory(home());
    // The user must own the home, because the download folder is created inside it with the user's
    // rights.
    ASSERT_EQ(::chown(home().c_str(), kUser, kGroup), 0);
    fs::create_directory(open_dir());
    // Set explicitly, since the mode a new folder gets is cut down by the umask.
    fs::permissions(open_dir(), fs::perms::all);
    fs::create_directory(root_only());
    fs::permissions(root_only(), fs::perms::owner_all);
    testing::write_file(root_only() / "secret", "root's");
    fs::create_directory(root_readable());
    fs::permissions(root_readable(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
    testing::write_file(root_readable() / "private", "root's");
    // The folder lets the user in, so a refusal to read this file can come only from the file's
    // own mode, 0600.
    fs::permissions(root_readable() / "private", fs::perms::owner_read | fs::perms::owner_write);
    // The group list holds just the user's own group, so none of root's groups can open a door.
    identity_ = FileIdentity{kUser, kGroup, {kGroup}, home()};
  }
  fs::path home() const { return scratch_ / "home"; }
  fs::path open_dir() const { return scratch_ / "open"; }
  fs::path root_only() const { return scratch_ / "root-only"; }
  fs::path root_readable() const { return scratch_ / "root-readable"; }

  ScratchDir scratch_;
  FileIdentity identity_;
};

TEST_F(FileRights, ViewerFilesAreWrittenListedAndReadAsTheUser) {
  auto access = std::make_shared<FileAccess>(identity_);
  ChannelRig rig;
  rig.run(
      [&](ChannelRig& r) {
        // The same upload goes to both folders: the first takes it, the second refuses at "begin",
        // and the chunk and "end" that follow must then pass without another reply.
        for (const auto& dir : {open_dir(), root_readable()}) {
          r.text({{"t", "begin"}, {"name", "u.txt"}, {"size", 2}, {"dir", dir.string()}});
          r.chunk("hi");
          r.text({{"t", "end"}});
        }
        r.text({{"t", "begin"}, {"name", "d.txt"}, {"size", 1}});  // into the user's download folder
        r.chunk("d");
        r.text({{"t", "end"}});
        r.text({{"t", "ls"}, {"path", root_only().string()}});
        r.text({{"t", "ls"}, {"path", open_dir().string()}});
      },
      access);

  struct stat st{};
  ASSERT_EQ(::stat((open_dir() / "u.txt").c_str(), &st), 0);
  // Checked on the disk: a file created with the process's own rights would show uid 0 here.
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_gid, kGroup);
  EXPECT_FALSE(fs::exists(root_readable() / "u.txt"));
  fs::path downloads = home() / "Downloads" / "Kestro";
  ASSERT_EQ(::stat((downloads / "d.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  // The folder made on the way must be the user's too, not just the file in it.
  ASSERT_EQ(::stat(downloads.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);

  // One cancel and two listings. Uploads that succeed are not answered, so the replies start with
  // the refusal.
  ASSERT_EQ(rig.replies.size(), 3u);
  std::string denied_target = (root_readable() / "u.txt").string();
  // For an upload the viewer gets the reason without the system's error; the host's own event,
  // checked below, carries it in full.
  EXPECT_EQ(rig.replies[0].dump(), json({{"t", "cancel"}, {"reason", "creating " + denied_target}}).dump());
  EXPECT_EQ(rig.replies[1]["error"], "Permission denied (os error 13)");
  // The one entry is the u.txt uploaded before, as requests are handled in the order sent.
  EXPECT_EQ(rig.replies[2]["entries"].size(), 1u);
  bool saw_denied = false;
  for (auto& e : rig.take_events()) {
    if (auto* f = std::get_if<file_event::Failed>(&e)) {
      saw_denied = true;
      EXPECT_EQ(f->reason, "creating " + denied_target + ": Permission denied (os error 13)");
    }
  }
  EXPECT_TRUE(saw_denied);

  // The rest of the process keeps its own rights.
  testing::write_file(root_only() / "still-root", "x");
  EXPECT_TRUE(fs::exists(root_only() / "still-root"));
}

TEST_F(FileRights, GetReadsAsTheUser) {
  testing::write_file(open_dir() / "shared.txt", "shared");
  // Mode 0404 on a file root owns: the user reads it through the bits for others.
  fs::permissions(open_dir() / "shared.txt", fs::perms::owner_read | fs::perms::others_read);
  asio::io_context ctx;
  auto [host, viewer] = testing::TestChannel::pair(ctx.get_executor());
  auto requests = std::make_shared<FileRequestQueue>(ctx, kUnbounded);
  auto events = std::make_shared<FileEventQueue>(ctx, kUnbounded);
  requests->try_send(boost::system::error_code{}, root_readable() / "private");
  requests->try_send(boost::system::error_code{}, open_dir() / "shared.txt");
  // As the root agent sets it: paths not handed over are still opened, but as the user.
  FileHandoff::instance().set_required(true);
  // The FileAccess passed here is what lets a path that was not handed over be opened at all while
  // handing over is required.
  asio::co_spawn(ctx, send_file_task(host, requests, events, std::make_shared<FileAccess>(identity_)), asio::detached);
  std::vector<json> texts;
  std::string bytes;
  asio::co_spawn(
      ctx,
      [&, viewer = viewer]() -> awaitable<void> {
        // One cancel for the private file, then "begin" and "end" for the shared one.
        while (texts.size() < 3) {
          auto m = co_await viewer->receive();
          if (!m) break;
          if (m->binary) {
            bytes += m->data;
          } else {
            texts.push_back(json::parse(m->data));
          }
        }
        // Closing the queue ends send_file_task, which would otherwise wait for the next path and
        // keep ctx.run() from returning.
        requests->close();
      },
      asio::detached);
  ctx.run();
  // The handoff object is shared by the whole process, so the flag is put back before an assertion
  // can leave the test.
  FileHandoff::instance().set_required(false);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0]["reason"],
            "opening " + (root_readable() / "private").string() + ": " + Error::os_cause(EACCES).to_string());
  EXPECT_EQ(texts[1]["name"], "shared.txt");
  EXPECT_EQ(bytes, "shared");
  bool denied = false;
  // Takes the first event, which belongs to the private file because that was queued first.
  events->try_receive([&](boost::system::error_code, FileEvent e) {
    auto* f = std::get_if<file_event::Failed>(&e);
    denied = f && f->reason.ends_with(": Permission denied (os error 13)");
  });
  EXPECT_TRUE(denied);
}

TEST(FileIdentityLookup, KnownAndUnknownUsers) {
  auto root = file_identity_for_uid(0);
  ASSERT_TRUE(root) << root.error().to_string();
  EXPECT_EQ(root->gid, 0u);
  EXPECT_EQ(root->home, "/root");
  // This uid fits an unsigned 32-bit number but not a signed one, so the message also shows that
  // it is not printed as a negative.
  auto none = file_identity_for_uid(4'000'000'000u);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "no user with uid 4000000000");
}

// An agent that follows the seat's active session: each job takes the rights in force when
// it starts, those of the user in front, none at a greeter, and again the process's own.
TEST_F(FileRights, AFollowingAccessTakesTheRightsInForceAtEachJob) {
  // The source is shared: set() changes the rights for later jobs while the FileAccess built on it
  // stays the same object.
  auto source = std::make_shared<FileRightsSource>(UserFileRights{identity_, std::nullopt});
  auto access = std::make_shared<FileAccess>(source);
  asio::io_context ctx;
  auto write_secret = [&] {
    // Starts as a failure, so success can come only from a job that really ran.
    Result<void> result = fail("not run");
    asio::co_spawn(
        ctx,
        [&]() -> awaitable<void> {
          result = co_await access->run([path = root_only() / "new"]() -> Result<void> {
            // A stream that failed to open also fails the write, so one check covers both.
            std::ofstream out(path, std::ios::binary);
            if (!(out << "x")) return fail("cannot write " + path.string());
            return {};
          });
        },
        asio::detached);
    // A context whose run() has finished stays stopped, and without the restart the second and
    // third jobs would not run.
    ctx.restart();
    ctx.run();
    return result;
  };
  EXPECT_FALSE(write_secret());  // as the user: root's folder is closed
  // No identity but a reason: the job is refused with that reason instead of falling back to the
  // process's own rights.
  source->set({std::nullopt, Error("the display manager's greeter is in front").context(kFileWorkOffUnknownUser)});
  auto refused = write_secret();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with(kFileWorkOffUnknownUser)) << refused.error().to_string();
  EXPECT_FALSE(fs::exists(root_only() / "new"));
  // Neither identity nor reason is the one state that means the process's own rights.
  source->set({std::nullopt, std::nullopt});  // root's own session: the process's rights
  EXPECT_TRUE(write_secret());
  EXPECT_TRUE(fs::exists(root_only() / "new"));
}

// A host whose user is not known does no file work for anybody: every request of the
// viewer is answered with the reason, and nothing is written, listed or read.
TEST(FileRefusal, WithoutAKnownUserNothingIsDoneAndTheViewerIsToldWhy) {
  ScratchDir scratch;
  testing::write_file(scratch / "here.txt", "here");
  asio::io_context ctx;
  auto [host, viewer] = testing::TestChannel::pair(ctx.get_executor());
  // Every permission is granted, so the refusals below can come only from the FileAccess.
  auto target = std::make_shared<CaptureTarget>(0, MonitorRect{}, Permissions{true, true, true});
  auto requests = std::make_shared<FileRequestQueue>(ctx, kUnbounded);
  auto events = std::make_shared<FileEventQueue>(ctx, kUnbounded);
  auto access = FileAccess::refusing(Error("no system bus").context(kFileWorkOffUnknownUser));
  asio::co_spawn(ctx, files_channel_task(host, target, requests, events, access), asio::detached);
  asio::co_spawn(ctx, send_file_task(host, requests, events, access), asio::detached);
  // The host's own file, as the engine's send_file queues it.
  requests->try_send(boost::system::error_code{}, scratch / "here.txt");
  std::vector<json> texts;
  bool binary = false;
  asio::co_spawn(
      ctx,
      [&, viewer = viewer]() -> awaitable<void> {
        // The chunk and "end" go out without waiting for the answer to "begin", as the viewer may
        // have them under way already; they must add no reply of their own.
        co_await viewer->send_text(
            json({{"t", "begin"}, {"name", "up.txt"}, {"size", 2}, {"dir", scratch.path().string()}}).dump());
        co_await viewer->send_binary({'h', 'i'});
        co_await viewer->send_text(R"({"t":"end"})");
        co_await viewer->send_text(json({{"t", "ls"}, {"path", scratch.path().string()}}).dump());
        co_await viewer->send_text(json({{"t", "get"}, {"path", (scratch / "here.txt").string()}}).dump());
        // Four answers: the upload, the listing, the "get" and the host's own file. Two tasks
        // write them, so the checks below do not rely on their order.
        while (texts.size() < 4) {
          auto m = co_await viewer->receive();
          if (!m) break;
          if (m->binary) {
            binary = true;
          } else {
            texts.push_back(json::parse(m->data));
          }
        }
        // Both closes are needed: the queue's ends the sending task, the channel's ends the
        // receiving one.
        requests->close();
        viewer->close();
      },
      asio::detached);
  ctx.run();
  ASSERT_EQ(texts.size(), 4u);
  for (const auto& t : texts) {
    EXPECT_EQ(t["t"], "cancel") << t.dump();
    EXPECT_TRUE(t["reason"].get<std::string>().starts_with(kFileWorkOffUnknownUser)) << t.dump();
  }
  EXPECT_FALSE(binary);
  EXPECT_FALSE(fs::exists(scratch / "up.txt"));
  int failed = 0;
  // The handler does the work; try_receive returns false once the queue is empty, which ends the
  // loop.
  while (events->try_receive([&](boost::system::error_code, FileEvent e) {
    if (auto* f = std::get_if<file_event::Failed>(&e)) {
      ++failed;
      EXPECT_EQ(f->reason, std::string(kFileWorkOffUnknownUser) + ": no system bus");
    }
  })) {
  }
  EXPECT_EQ(failed, 2);  // the upload and the host's file
}

}  // namespace
}  // namespace kestro
