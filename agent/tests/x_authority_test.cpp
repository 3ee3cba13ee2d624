// Finding a session's X authority file in a stand-in /proc and /tmp.

#include "agent/x_authority.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/tests/test_files.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using testing::spit;

// Each test gets its own temporary tree in place of the real /proc and /tmp, so nothing running on
// the machine affects the result. The session is c7 on display :7 and belongs to the user running
// the test, who also owns the directories process() makes; the owner check on a process therefore
// passes here.
class XAuthority : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestro-xauth-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    places_.proc = dir_ / "proc";
    places_.tmp = dir_ / "tmp";
    // Only tmp is made here; proc appears with the first process() call, so a test that makes none
    // has no processes at all.
    fs::create_directories(places_.tmp);
    spit(dir_ / "cookie", "c");
    session_.id = "c7";
    session_.display = ":7";
    session_.uid = ::geteuid();
  }
  void TearDown() override { fs::remove_all(dir_); }

  void process(int pid, const std::string& cmdline, const std::string& environ) {
    fs::create_directories(places_.proc / std::to_string(pid));
    spit(places_.proc / std::to_string(pid) / "cmdline", cmdline);
    spit(places_.proc / std::to_string(pid) / "environ", environ);
  }
  // Ends every part with a NUL, the last one too, as the kernel lays out cmdline and environ.
  static std::string nul(std::initializer_list<std::string> parts) {
    std::string out;
    for (const auto& p : parts) out += p + '\0';
    return out;
  }

  fs::path dir_;
  XAuthorityPlaces places_;
  LogindSession session_;
};

TEST_F(XAuthority, TheServersOwnAuthArgumentComesFirst) {
  spit(places_.tmp / ".X7-lock", "      4242\n");
  // The environment is empty, so the -auth argument alone can supply the answer.
  process(4242, nul({"/usr/lib/xorg/Xorg", ":7", "-auth", (dir_ / "cookie").string()}), "");
  auto found = find_x_authority(session_, places_);
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(*found, std::optional<fs::path>(dir_ / "cookie"));
}

TEST_F(XAuthority, ElseASessionProcessNamesIt) {
  spit(places_.tmp / ".X7-lock", "4242\n");
  // A relative -auth path says nothing about where the file is.
  process(4242, nul({"Xorg", ":7", "-auth", "cookie"}), "");
  // Belongs to session c9 and names no display, so it matches neither by session nor by display.
  process(300, nul({"bash"}), nul({"XDG_SESSION_ID=c9", "XAUTHORITY=/nonexistent"}));
  process(301, nul({"xterm"}), nul({"XDG_SESSION_ID=c7", "DISPLAY=:7", "XAUTHORITY=" + (dir_ / "cookie").string()}));
  auto found = find_x_authority(session_, places_);
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(*found, std::optional<fs::path>(dir_ / "cookie"));

  // Nothing names one: none (the server takes connections without a cookie).
  fs::remove_all(places_.proc / "301");
  // Process 4242 still stands for the server, so the lookup succeeds and only the inner optional
  // is empty.
  found = find_x_authority(session_, places_);
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
}

TEST_F(XAuthority, NoXServerOnTheDisplayIsAnError) {
  auto missing = find_x_authority(session_, places_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "no X server runs on display :7");
  spit(places_.tmp / ".X7-lock", "4242\n");  // a stale lock: no such process
  EXPECT_FALSE(find_x_authority(session_, places_));
  session_.display = "host:7";
  EXPECT_FALSE(find_x_authority(session_, places_));
}

}  // namespace
}  // namespace kestro
