// Files sent as one clipboard group land on the host clipboard as a file list.
#include <gtest/gtest.h>

#include <cstdio>

#include "clipboard/clipboard.hpp"
#include "files/tests/test_util.hpp"

namespace kestro {
namespace {

using testing::ChannelRig;
namespace fs = std::filesystem;
using json = nlohmann::json;

std::string xclip_uri_list() {
  std::string out;
  FILE* pipe = ::popen("xclip -o -selection clipboard -t text/uri-list 2>/dev/null", "r");
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

void upload(ChannelRig& r, const std::string& name, const std::string& clip) {
  r.text({{"t", "begin"}, {"name", name}, {"size", 1}, {"clip", clip}});
  r.chunk("x");
  r.text({{"t", "end"}});
}

TEST(ClipGroup, BecomesAUriListOnTheHostClipboard) {
  testing::ScratchHome home;
  fs::path dl = home.downloads();
  {
    ChannelRig rig;
    rig.run([](ChannelRig& r) {
      upload(r, "one.txt", "paste-1");
      upload(r, "two words.txt", "paste-1");
    });
    EXPECT_EQ(xclip_uri_list(), "file://" + dl.string() + "/one.txt\r\nfile://" + dl.string() + "/two%20words.txt\r\n");
    EXPECT_EQ(last_written_files(), (std::vector<fs::path>{dl / "one.txt", dl / "two words.txt"}));
  }
  {
    // With the clipboard flag off the file is saved but not put on the clipboard,
    // and it does not join its group later.
    ChannelRig rig;
    rig.run({[](ChannelRig& r) {
               r.target->clipboard = false;
               upload(r, "three.txt", "paste-2");
             },
             [](ChannelRig& r) {
               r.target->clipboard = true;
               upload(r, "four.txt", "paste-2");
             }});
    EXPECT_TRUE(fs::exists(dl / "three.txt"));
    EXPECT_EQ(xclip_uri_list(), "file://" + dl.string() + "/four.txt\r\n");
  }
}

}  // namespace
}  // namespace kestro
