#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "files/tests/test_util.hpp"

namespace kestro {
namespace {

using testing::ChannelRig;
using testing::pattern;
using testing::ScratchHome;
namespace fs = std::filesystem;
using json = nlohmann::json;

void upload(ChannelRig& rig, const std::string& name, const std::string& data) {
  rig.text({{"t", "begin"}, {"name", name}, {"size", data.size()}});
  for (std::size_t i = 0; i < data.size(); i += 15'360) rig.chunk(data.substr(i, 15'360));
  rig.text({{"t", "end"}});
}

// A real full disk: the download folder is a tmpfs of 64 KiB in a mount namespace of
// this test program's own (needs root; skipped without). A program of its own, since a
// mount namespace is a thread's: the file threads must start after the unshare.
TEST(FilesChannel, DiskFullCancelsAndRemoves) {
  ScratchHome home;
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "needs root for a mount namespace";
  fs::create_directories(home.downloads());
  ASSERT_EQ(::mount("kestro-full", home.downloads().c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
  ChannelRig rig;
  std::string data = pattern(400'000);
  rig.run([&](ChannelRig& r) { upload(r, "full.bin", data); });
  // Any entry at all, a hidden partial file included.
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(home.downloads())) left.push_back(entry.path());
  ::umount2(home.downloads().c_str(), MNT_DETACH);
  EXPECT_TRUE(left.empty()) << left.size() << " entries left, the first " << left.front();
  ASSERT_EQ(rig.replies.size(), 1u);
  EXPECT_EQ(rig.replies[0].dump(), R"x({"reason":"No space left on device (os error 28)","t":"cancel"})x");
  std::vector<file_event::Failed> failed;
  for (auto& e : rig.take_events()) {
    if (auto* f = std::get_if<file_event::Failed>(&e)) failed.push_back(*f);
  }
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0], (file_event::Failed{"full.bin", "No space left on device (os error 28)", true}));
}

}  // namespace
}  // namespace kestro
