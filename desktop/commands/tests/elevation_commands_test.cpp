// Full control and admin mode through the real dispatcher. pkexec is a stand-in script
// (no test ever runs the real pkexec); one test has it run the real installer under a
// service root of its own.

#include <nlohmann/json.hpp>

#include "desktop/commands/tests/command_test_support.hpp"

namespace kestro::desktop::testing {
namespace {

namespace fs = std::filesystem;

class ElevationCommandsTest : public CommandTest {
 protected:
  // A pkexec stand-in that writes its arguments, one a line, and exits with code.
  void stand_in_pkexec(int code) {
    const fs::path script = dir / ("pkexec-" + std::to_string(code));
    write_file(script,
               "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + record().string() + "\"\nexit " + std::to_string(code) + "\n");
    fs::permissions(script, fs::perms::owner_all);
    elevation_options.tool.pkexec = script.string();
    fs::create_directories(dir / "data");  // kestro.log's folder
  }
  fs::path record() const { return dir / "pkexec-arguments"; }
  std::string self() const { return fs::read_symlink("/proc/self/exe").string(); }

  // A call that may stay unanswered (after a successful change the program restarts).
  std::optional<Reply> call_full_control(bool enabled, bool expect_answer) {
    Answers answers;
    const std::string payload = enabled ? R"({"enabled":true})" : R"({"enabled":false})";
    EXPECT_TRUE(
        dispatcher().invoke_handler(CommandCall{"set_full_control", json(payload), {}, "main", answers.slot()}));
    if (!expect_answer) {
      EXPECT_TRUE(eventually([&] { return shell->restart_count() > 0; }));
      EXPECT_EQ(answers.count(), 0u);
      return std::nullopt;
    }
    auto replies = answers.wait_for(1);
    return replies.empty() ? std::nullopt : std::optional(replies.front());
  }

  bool installed = false;
};

TEST_F(ElevationCommandsTest, NothingToChangeAnswersNullWithoutElevating) {
  elevation_options.service_installed = [this] { return installed; };
  stand_in_pkexec(0);
  for (bool state : {false, true}) {
    installed = state;
    auto reply = call_full_control(state, true);
    ASSERT_TRUE(reply);
    EXPECT_EQ(json_of(*reply), "null");
  }
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_EQ(shell->restart_count(), 0);
}

TEST_F(ElevationCommandsTest, InstallingRunsThisProgramThroughPkexecAndRestartsOnSuccess) {
  elevation_options.service_installed = [] { return false; };
  stand_in_pkexec(0);
  EXPECT_FALSE(call_full_control(true, false));
  EXPECT_EQ(read_file(record()), self() + "\n--install-service\n");
  EXPECT_EQ(shell->restart_count(), 1);
  EXPECT_NE(read_file(dir / "data" / "kestro.log").find(" service installed; restarting\n"), std::string::npos);
}

TEST_F(ElevationCommandsTest, RemovingRunsTheUninstaller) {
  elevation_options.service_installed = [] { return true; };
  stand_in_pkexec(0);
  EXPECT_FALSE(call_full_control(false, false));
  EXPECT_EQ(read_file(record()), self() + "\n--uninstall-service\n");
  EXPECT_NE(read_file(dir / "data" / "kestro.log").find(" service removed; restarting\n"), std::string::npos);
}

TEST_F(ElevationCommandsTest, AFailedCopyIsReportedAndNothingRestarts) {
  struct Case {
    int code;
    bool enabled;
    std::string want;
  };
  const Case cases[] = {
      // A copy that says nothing: its exit code is the reason.
      {1, true, "The Kestro service couldn't be installed. Details are in kestro.log.\nexit code 1"},
      {1, false, "The Kestro service couldn't be removed.\nexit code 1"},
      {3, true, "The Kestro service couldn't be installed. Details are in kestro.log.\nexit code 3"},
      // pkexec's own codes: the dialog dismissed, or not authorised.
      {126, true, "The system didn't give Kestro admin access."},
      {127, false, "The system didn't give Kestro admin access."},
  };
  for (const Case& c : cases) {
    elevation_options.service_installed = [enabled = c.enabled] { return !enabled; };
    stand_in_pkexec(c.code);
    auto reply = [&] {
      // Options are read when the dispatcher is built: a fresh one per case.
      CommandBodies bodies;
      add_elevation_bodies(bodies, elevation_options);
      Dispatcher d(context, std::move(bodies));
      Answers answers;
      EXPECT_TRUE(d.invoke_handler(CommandCall{"set_full_control",
                                               json(c.enabled ? R"({"enabled":true})" : R"({"enabled":false})"),
                                               {},
                                               "main",
                                               answers.slot()}));
      auto replies = answers.wait_for(1);
      return replies.empty() ? Reply(ReplyError{"no answer"}) : replies.front();
    }();
    EXPECT_EQ(error_of(reply), c.want) << c.code;
    EXPECT_EQ(read_file(record()), self() + (c.enabled ? "\n--install-service\n" : "\n--uninstall-service\n"));
    fs::remove(record());
  }
  EXPECT_EQ(shell->restart_count(), 0);
}

// The real installer, build/kestro --install-service, under a service root of the test's
// own whose program folder cannot be made; pkexec's stand-in runs it as this user. Its
// reason reaches the page and the log the page names (this user's kestro.log).
TEST_F(ElevationCommandsTest, TheRealInstallersReasonReachesThePageAndThisUsersLog) {
  const char* program = std::getenv("KESTRO_PROGRAM");
  if (!program || !fs::exists(program)) GTEST_SKIP() << "KESTRO_PROGRAM (build/kestro) is not built";
  const fs::path root = dir / "service-root";
  fs::create_directories(root / "bin");
  write_file(root / "opt", "a file where the program folder goes");
  // systemd is never asked: its stand-in says the service is not there.
  write_file(root / "bin" / "systemctl", "#!/bin/sh\nexit 1\n");
  fs::permissions(root / "bin" / "systemctl", fs::perms::owner_all);
  const fs::path script = dir / "pkexec-runs-it";
  write_file(script, "#!/bin/sh\nexport KESTRO_SERVICE_ROOT=\"" + root.string() + "\" PATH=\"" +
                         (root / "bin").string() + ":$PATH\"\nexec \"$@\"\n");
  fs::permissions(script, fs::perms::owner_all);
  fs::create_directories(dir / "data");
  elevation_options.tool.pkexec = script.string();
  elevation_options.tool.program = program;
  elevation_options.service_installed = [] { return false; };
  auto reply = call_full_control(true, true);
  ASSERT_TRUE(reply);
  const std::string reason = (root / "opt" / "kestro").string() + ": Not a directory";
  EXPECT_EQ(error_of(*reply), "The Kestro service couldn't be installed. Details are in kestro.log.\n" + reason);
  EXPECT_NE(read_file(dir / "data" / "kestro.log").find(" --install-service failed: " + reason + "\n"),
            std::string::npos)
      << read_file(dir / "data" / "kestro.log");
  EXPECT_EQ(shell->restart_count(), 0);
}

TEST_F(ElevationCommandsTest, AdminModeIsRefusedAndStoresNothing) {
  EXPECT_EQ(error_of(call("set_admin_mode", json(R"({"enabled":true})"))),
            "Admin mode isn't available on Linux: windows that run as root on this desktop can already be "
            "controlled. Turn on Full control (the Kestro systemd service) to reach the login screen.");
  EXPECT_FALSE(fs::exists(dir / "data" / "settings.json"));
  EXPECT_FALSE(ui().admin_mode);
  EXPECT_EQ(json_of(call("set_admin_mode", json(R"({"enabled":false})"))), "\"off\"");
  EXPECT_FALSE(fs::exists(dir / "data" / "settings.json"));
}

TEST_F(ElevationCommandsTest, TurningAdminModeOffClearsAStoredSwitch) {
  Settings settings;
  settings.admin_mode = true;
  use_state(settings);
  EXPECT_EQ(json_of(call("set_admin_mode", json(R"({"enabled":false})"))), "\"off\"");
  EXPECT_FALSE(stored_settings().admin_mode);
  EXPECT_FALSE(ui().admin_mode);
}

}  // namespace
}  // namespace kestro::desktop::testing
