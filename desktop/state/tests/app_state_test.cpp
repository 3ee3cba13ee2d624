/*
 * Checks where EngineRoute sends commands and configurations, and how AppState starts up and
 * guards its settings, ui and language values. A recording queue stands in for the link, and an
 * empty EngineHandle for the local engine. The locks have a fixed order, settings before ui before
 * language, and taking them the other way round ends the process.
 */
#include "desktop/state/app_state.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "state_test_support.hpp"

namespace kestro::desktop {
namespace {

// Keeps pushed messages in order. push locks the mutex; the test below reads messages directly
// because it sends from its own thread only.
class RecordingQueue : public LinkQueue {
 public:
  void push(LinkMessage message) override {
    std::lock_guard lock(mutex);
    messages.push_back(std::move(message));
  }
  std::mutex mutex;
  std::vector<LinkMessage> messages;
};

// The settings ask for "zh" so that a test can tell a value taken from them from the fixed "en"
// the language value starts with.
std::shared_ptr<AppState> make_state(EngineRoute route) {
  std::array<TrayItem, 5> items;
  for (std::size_t i = 0; i < items.size(); ++i)
    items[i] = TrayItem{std::string(kTrayItemLabels[i].id), std::string(kTrayItemLabels[i].english_label), nullptr};
  Settings settings;
  settings.language = "zh";
  return std::make_shared<AppState>(std::move(route), std::move(items), nullptr, nullptr,
                                    initial_ui_state(settings, UiStateStart{}), settings);
}

// Sending pushes to the queue before it returns, so the messages can be checked at once and
// without waiting.
TEST(EngineRoute, LinkModeQueuesCommandsAndConfigLines) {
  auto queue = std::make_shared<RecordingQueue>();
  const EngineRoute route = EngineRoute::link(queue);
  EXPECT_TRUE(route.is_link());
  route.send(command::SetInputPaused{true});
  HostConfig config = host_config_from_settings(Settings{});
  route.send_config(config);
  ASSERT_EQ(queue->messages.size(), 2u);
  EXPECT_EQ(queue->messages[0], LinkMessage(link_message::Command{command::SetInputPaused{true}}));
  EXPECT_EQ(queue->messages[1], LinkMessage(link_message::Config{config}));
  EXPECT_EQ(*link_message_to_json(queue->messages[0]), R"({"Command":{"cmd":"set_input_paused","paused":true}})");
}

// There is nothing to observe here; the test passes when both calls return normally with an empty
// handle.
TEST(EngineRoute, LocalModeWithoutAnEngineDropsCommandsSilently) {
  const EngineRoute route = EngineRoute::local(EngineHandle{});
  EXPECT_FALSE(route.is_link());
  route.send(command::EndSession{});
  route.send_config(HostConfig{});
}

TEST(AppState, LanguageStartsEnglishWhateverTheSettingsSay) {
  auto state = make_state(EngineRoute::local(EngineHandle{}));
  EXPECT_EQ(state->language.copy(), "en");
  EXPECT_EQ(state->settings.copy().language, "zh");
  EXPECT_EQ(state->ui.copy().language, "zh");
  EXPECT_EQ(state->tray_items[2].english_label, "Connect to a device…");
  EXPECT_EQ(state->tray_items[4].id, "quit");
}

// Locks are released in reverse order at the end of the block. Taking language and then settings
// afterwards is allowed, because the order only matters for locks held at the same time.
TEST(AppState, LocksInOrderAreFine) {
  auto state = make_state(EngineRoute::local(EngineHandle{}));
  {
    auto settings = state->settings.lock();
    auto ui = state->ui.lock();
    auto language = state->language.lock();
    settings->auto_accept = true;
    ui->auto_accept = settings->auto_accept;
  }
  // Any one lock alone, in any order over time.
  {
    auto language = state->language.lock();
  }
  {
    auto settings = state->settings.lock();
  }
  EXPECT_TRUE(state->ui.copy().auto_accept);
}

// rtt_ms serves as a plain counter: 4 threads times 1000 increments must give 4000, and a lost
// update would make it smaller.
TEST(AppState, LocksFromManyThreads) {
  auto state = make_state(EngineRoute::local(EngineHandle{}));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        auto settings = state->settings.lock();
        auto ui = state->ui.lock();
        ++ui->rtt_ms;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(state->ui.copy().rtt_ms, 4000u);
}

using AppStateDeathTest = ::testing::Test;

// GoogleTest runs suites whose names end in DeathTest first, so this one comes before the tests
// above that start threads. Each EXPECT_EXIT body runs in a child process, which leaves the
// parent's locks untouched. The data directory is set beforehand so that the child's log lands
// where the parent can read it.
TEST_F(AppStateDeathTest, TakingAnEarlierLockWhileHoldingALaterOnePanics) {
  testing::TempDir dir;
  ::setenv("KESTRO_DATA_DIR", dir.path().c_str(), 1);
  auto state = make_state(EngineRoute::local(EngineHandle{}));
  EXPECT_EXIT(
      {
        auto ui = state->ui.lock();
        auto settings = state->settings.lock();
      },
      ::testing::ExitedWithCode(101), "");
  // The message is looked for in the log, as the empty pattern above accepts any error output.
  EXPECT_NE(testing::read_file(dir / "kestro.log")
                .find("lock order violated: the settings lock taken while holding the ui lock"),
            std::string::npos);
  EXPECT_EXIT(
      {
        auto language = state->language.lock();
        auto ui = state->ui.lock();
      },
      ::testing::ExitedWithCode(101), "");
  ::unsetenv("KESTRO_DATA_DIR");
}

}  // namespace
}  // namespace kestro::desktop
