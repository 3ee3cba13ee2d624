// The update checks on a real runtime with a scripted self-updater: the status lines of
// each outcome, the restart after an install, the periodic loop and the server's request
// that waits while a session runs.

#include "desktop/state/update_checks.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "state_test_support.hpp"

namespace kestro::desktop {
namespace {

using namespace std::chrono_literals;

// What the scripted updater answers, and what it was asked.
struct Script {
  Result<std::optional<std::string>> check = std::optional<std::string>();
  Result<void> can_install = {};
  Result<void> install = {};
  std::atomic<int> checks{0};
  std::atomic<int> installs{0};
};

class ScriptedSteps final : public UpdateSteps {
 public:
  explicit ScriptedSteps(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  Result<std::optional<std::string>> check() override {
    ++script_->checks;
    return script_->check;
  }
  Result<void> can_install() override { return script_->can_install; }
  Result<void> install() override {
    ++script_->installs;
    return script_->install;
  }

 private:
  std::shared_ptr<Script> script_;
};

class UpdateChecksTest : public ::testing::Test {
 public:
  UpdateChecksTest() {
    ::setenv("KESTRO_DATA_DIR", dir.path().c_str(), 1);
    std::array<TrayItem, 5> items;
    state = std::make_shared<AppState>(EngineRoute::local(EngineHandle{}), std::move(items), nullptr, nullptr,
                                       initial_ui_state(Settings{}, UiStateStart{}), Settings{});
    options.prepare = [this]() -> Result<std::unique_ptr<UpdateSteps>> {
      if (prepare_error) return fail(*prepare_error);
      return std::make_unique<ScriptedSteps>(script);
    };
    options.status_changed = [this] {
      std::lock_guard lock(mutex);
      statuses.push_back(state->ui.copy().update_status);
      changed.notify_all();
    };
    options.restart = [this] {
      std::lock_guard lock(mutex);
      restarted_at = std::chrono::steady_clock::now();
      changed.notify_all();
    };
    options.first_delay = 50ms;
    options.restart_delay = 300ms;
    options.session_recheck = 50ms;
    worker = std::thread([this] { io.run(); });
  }
  ~UpdateChecksTest() override {
    work.reset();
    io.stop();
    worker.join();
    ::unsetenv("KESTRO_DATA_DIR");
  }

  std::shared_ptr<UpdateChecks> checks() {
    if (!checks_) checks_ = std::make_shared<UpdateChecks>(state, options);
    return checks_;
  }
  // One check run to its end on the runtime.
  Result<bool> check_once() {
    std::promise<Result<bool>> done;
    auto result = done.get_future();
    asio::co_spawn(
        io, [c = checks()] { return c->check(); },
        [&done](std::exception_ptr, Result<bool> r) { done.set_value(std::move(r)); });
    return result.get();
  }
  std::vector<std::string> statuses_now() {
    std::lock_guard lock(mutex);
    return statuses;
  }
  // Waits until the status lines number at least n (a generous limit: the state is awaited).
  std::vector<std::string> wait_for_statuses(std::size_t n) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 30s, [&] { return statuses.size() >= n; });
    return statuses;
  }

  testing::TempDir dir;
  std::shared_ptr<AppState> state;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::optional<std::string> prepare_error;
  UpdateCheckOptions options;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread worker;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> statuses;
  std::optional<std::chrono::steady_clock::time_point> restarted_at;

 private:
  std::shared_ptr<UpdateChecks> checks_;
};

TEST_F(UpdateChecksTest, EachOutcomeEndsOnItsStatusLine) {
  struct Case {
    const char* what;
    std::function<void(UpdateChecksTest&)> arrange;
    std::vector<std::string> lines;
    std::string error;  // empty: the check answers false
  };
  const std::vector<Case> cases = {
      {"current", [](UpdateChecksTest&) {}, {"Checking for updates…", "Up to date"}, ""},
      {"feed out of reach",
       [](UpdateChecksTest& t) { t.script->check = fail("Couldn't connect to server"); },
       {"Checking for updates…", "Update check failed: Couldn't connect to server"},
       "Couldn't connect to server"},
      {"no updater", [](UpdateChecksTest& t) { t.prepare_error = "bad key"; }, {"Checking for updates…"}, "bad key"},
      {"not replaceable",
       [](UpdateChecksTest& t) {
         t.script->check = std::optional<std::string>("0.14.0");
         t.script->can_install = fail("/usr/bin/kestro is not writable");
       },
       {"Checking for updates…", "Update 0.14.0 available: /usr/bin/kestro is not writable"},
       "/usr/bin/kestro is not writable"},
      {"bad signature",
       [](UpdateChecksTest& t) {
         t.script->check = std::optional<std::string>("0.14.0");
         t.script->install = fail("signature does not verify");
       },
       {"Checking for updates…", "Downloading update 0.14.0…"},
       "signature does not verify"},
  };
  for (const Case& c : cases) {
    script = std::make_shared<Script>();
    prepare_error.reset();
    statuses.clear();
    c.arrange(*this);
    const Result<bool> result = check_once();
    EXPECT_EQ(statuses_now(), c.lines) << c.what;
    if (c.error.empty()) {
      EXPECT_TRUE(result && !*result) << c.what;
    } else {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error().to_string(), c.error) << c.what;
    }
    EXPECT_EQ(state->ui.copy().update_status, c.lines.back()) << c.what;
    EXPECT_FALSE(restarted_at) << c.what;
  }
}

TEST_F(UpdateChecksTest, AnInstalledUpdateRestartsTheProgramAfterItsLineWasShown) {
  script->check = std::optional<std::string>("0.14.0");
  const auto started = std::chrono::steady_clock::now();
  const Result<bool> result = check_once();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  EXPECT_EQ(statuses_now(), (std::vector<std::string>{"Checking for updates…", "Downloading update 0.14.0…",
                                                      "Update 0.14.0 installed, restarting…"}));
  EXPECT_EQ(script->installs, 1);
  ASSERT_TRUE(restarted_at);
  EXPECT_GE(*restarted_at - started, options.restart_delay);
}

TEST_F(UpdateChecksTest, TheLoopChecksAfterItsFirstDelayAndThenAfterEachInterval) {
  // A second between checks: when the lines are in, the loop waits on this test's timer, which
  // ends with the test. (With no interval a check could still be on the blocking pool when the
  // test ended; it then resumed the loop on the next test's runtime, checking there.)
  asio::co_spawn(io, [c = checks()] { return c->loop(1); }, asio::detached);
  const auto lines = wait_for_statuses(6);
  EXPECT_GE(script->checks, 3);
  for (std::size_t i = 0; i + 1 < lines.size(); i += 2) {
    EXPECT_EQ(lines[i], "Checking for updates…");
    EXPECT_EQ(lines[i + 1], "Up to date");
  }
}

TEST_F(UpdateChecksTest, TheServersRequestWaitsWhileASessionRunsAndRunsOneAtATime) {
  state->ui.lock()->in_session = true;
  auto c = checks();
  EXPECT_TRUE(c->request(io.get_executor()));
  // Waiting for the session: a second request starts nothing.
  EXPECT_FALSE(c->request(io.get_executor()));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(script->checks, 0);
  EXPECT_TRUE(statuses_now().empty());
  EXPECT_EQ(testing::read_file(dir / "kestro.log"), "");
  state->ui.lock()->in_session = false;
  EXPECT_EQ(wait_for_statuses(2), (std::vector<std::string>{"Checking for updates…", "Up to date"}));
  EXPECT_NE(testing::read_file(dir / "kestro.log").find(" server asked for an update\n"), std::string::npos);
  // Once that check has ended, the next request checks again.
  for (int i = 0; i < 3000 && !c->request(io.get_executor()); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(wait_for_statuses(4).size(), 4u);
  EXPECT_EQ(script->checks, 2);
}

}  // namespace
}  // namespace kestro::desktop
