// Running this program through pkexec, with a recording stand-in for pkexec: no test
// ever asks for a real administrator's password.

#include "agent/elevation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/tests/test_files.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;

class Elevation : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestro-elevation-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A pkexec that writes its arguments, one a line, then exits with code.
  ElevationTool stand_in(int code) {
    const fs::path script = dir_ / ("pkexec-" + std::to_string(code));
    spit(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + record().string() + ".new\"\nmv \"" + record().string() +
                     ".new\" \"" + record().string() + "\"\nexit " + std::to_string(code) + "\n");
    ::chmod(script.c_str(), 0755);
    ElevationTool tool;
    tool.pkexec = script.string();
    return tool;
  }
  fs::path record() const { return dir_ / "arguments"; }
  static std::string self() { return fs::read_symlink("/proc/self/exe").string(); }

  fs::path dir_;
};

TEST_F(Elevation, WaitingGivesTheCopysExitCodeAndARefusalIsAnError) {
  struct Case {
    int code;
    bool refused;  // pkexec's own codes: dismissed (126), not authorised (127)
  };
  for (const Case c : {Case{0, false}, Case{1, false}, Case{3, false}, Case{126, true}, Case{127, true}}) {
    SCOPED_TRACE(c.code);
    auto result = run_elevated_and_wait(stand_in(c.code), {"--install-service"});
    EXPECT_EQ(slurp(record()), self() + "\n--install-service\n");
    if (c.refused) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().to_string(), elevation_refused_text());
    } else {
      ASSERT_TRUE(result) << result.error().to_string();
      EXPECT_EQ(result->code, c.code);
    }
    fs::remove(record());
  }
}

TEST_F(Elevation, WaitingBringsBackWhatTheCopyWroteToStandardError) {
  const fs::path script = dir_ / "pkexec-talking";
  // More than the cap: only its end comes back.
  spit(script,
       "#!/bin/sh\nhead -c 70000 /dev/zero | tr '\\0' x >&2\necho >&2\necho \"$2 failed: no room\" >&2\nexit 1\n");
  ::chmod(script.c_str(), 0755);
  ElevationTool tool;
  tool.pkexec = script.string();
  auto result = run_elevated_and_wait(tool, {"--install-service"});
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->code, 1);
  EXPECT_EQ(result->error_output.size(), kElevatedOutputCap);
  EXPECT_TRUE(result->error_output.ends_with("x\n--install-service failed: no room\n"))
      << result->error_output.substr(65000);
}

TEST_F(Elevation, WithoutWaitingTheCopyStartsAndTheCallReturns) {
  ASSERT_TRUE(run_elevated(stand_in(0), {"--uninstall-service", "two words"}));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(record()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(slurp(record()), self() + "\n--uninstall-service\ntwo words\n");
}

TEST_F(Elevation, NoPkexecMeansNoElevation) {
  ElevationTool missing;
  missing.pkexec = (dir_ / "no-pkexec").string();
  EXPECT_EQ(is_elevated(), ::geteuid() == 0);
  // Root needs no pkexec; anyone else cannot be elevated without it.
  EXPECT_EQ(can_elevate(missing), ::geteuid() == 0);
  EXPECT_TRUE(can_elevate(stand_in(0)));
  auto started = run_elevated(missing, {"--install-service"});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().to_string(), elevation_refused_text());
  auto waited = run_elevated_and_wait(missing, {"--install-service"});
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().to_string(), elevation_refused_text());
}

// The refusal is said the Linux way, from the table the pages translate it with.
TEST(ElevationText, TheRefusalIsTheLinuxWording) {
  EXPECT_EQ(elevation_refused_text(), "The system didn't give Kestro admin access.");
}

}  // namespace
}  // namespace kestro
