/*
 * Puts recording doubles around a real dispatcher, so a test can send a command and then look at
 * what its body did to the engine link, the tray, the shell and the disk. A test may first change
 * the settings, the file options or the doubles; call() then builds the dispatcher on first use,
 * sends one command and waits for the answer. Bodies may run on the test's thread or on the pool,
 * so the doubles guard what they record with a mutex.
 */
#pragma once
// The fixture of the command-body tests: the real dispatcher with every body, an
// AppState whose engine route is a recording link queue, recording tray items, and a
// shell stand-in that records what the bodies ask of it. settings.json and kestro.log
// go to a private data folder.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "desktop/commands/command_bodies.hpp"
#include "desktop/state/autostart.hpp"
#include "desktop/state/tests/state_test_support.hpp"

namespace kestro::desktop::testing {

using namespace std::chrono_literals;

// Waits for a condition that other threads make true.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
  // The condition is tested before the deadline, so it runs at least once even with a zero limit
  // and returns without sleeping when already true. It runs on the calling thread with no lock
  // held, so it must do its own locking.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class RecordingLinkQueue : public LinkQueue {
 public:
  void push(LinkMessage message) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(message));
  }
  std::vector<LinkMessage> take() {
    std::lock_guard lock(mutex_);
    // Leaves an empty list behind, so a message is handed out once and the next take() sees just
    // what came later.
    return std::exchange(messages_, {});
  }
  // The engine commands only.
  std::vector<EngineCommand> commands() {
    // Drains the whole queue through take(), so messages of other kinds are dropped as well. It
    // must not hold mutex_ itself, because take() locks it and std::mutex is not recursive.
    std::vector<EngineCommand> out;
    for (auto& m : take())
      if (auto* c = std::get_if<link_message::Command>(&m)) out.push_back(c->command);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<LinkMessage> messages_;
};

class RecordingTrayItem : public TrayCheckItem {
 public:
  Result<void> set_text(std::string_view text) override {
    std::lock_guard lock(mutex_);
    text_ = std::string(text);
    return {};
  }
  Result<void> set_checked(bool checked) override {
    std::lock_guard lock(mutex_);
    checked_ = checked;
    return {};
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  std::optional<bool> checked() {
    std::lock_guard lock(mutex_);
    return checked_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
  // Empty until the first set_checked, which lets a test tell "not touched" from "set to false".
  std::optional<bool> checked_;
};

class RecordingShell : public Shell {
 public:
  explicit RecordingShell(XdgAutostart autostart) : autostart_(std::move(autostart)) {}

  struct Emitted {
    std::string event, payload;
    std::optional<std::string> to;
  };

  void emit(std::string_view event, std::string payload, std::optional<std::string> to) override {
    std::lock_guard lock(mutex);
    // The event is copied because a string_view does not own its text; the other two are owned
    // already and can be moved.
    emitted.push_back({std::string(event), std::move(payload), std::move(to)});
    steps.push_back("emit " + std::string(event));
  }
  Result<void> write_clipboard_text(std::string_view text) override {
    std::lock_guard lock(mutex);
    // A test sets clipboard_error to make the write fail; the recorded clipboard then keeps its
    // earlier value.
    if (clipboard_error) return fail(*clipboard_error);
    clipboard = std::string(text);
    return {};
  }
  void pick_file(std::function<void(std::optional<std::filesystem::path>)> chosen) override {
    // The answer is copied under the lock and chosen runs after it is released. A callback that
    // calls back into this shell, say emit, would otherwise deadlock on the same mutex.
    std::optional<std::filesystem::path> answer;
    {
      std::lock_guard lock(mutex);
      answer = picked;
    }
    chosen(std::move(answer));
  }
  void show_main_window() override {
    std::lock_guard lock(mutex);
    steps.push_back("show_main_window");
  }
  void exit(int code) override {
    std::lock_guard lock(mutex);
    // Only the code is noted and the process goes on, so the test can look at it afterwards.
    exits.push_back(code);
  }
  void restart() override {
    std::lock_guard lock(mutex);
    ++restarts;
  }
  void show_notification(std::string_view title, std::string_view body) override {
    std::lock_guard lock(mutex);
    notifications.emplace_back(title, body);
  }
  Result<void> set_autostart(bool enabled) override { return enabled ? autostart_.enable() : autostart_.disable(); }

  int restart_count() {
    std::lock_guard lock(mutex);
    return restarts;
  }

  // Guards the public fields below. A test that reads them while a pool task may still run must
  // hold it, and must let go before calling a method of this class.
  std::mutex mutex;
  std::vector<Emitted> emitted;
  // Emits and window shows share this one list, so a test can check their order relative to one
  // another.
  std::vector<std::string> steps;
  std::optional<std::string> clipboard;
  std::optional<std::string> clipboard_error;
  std::optional<std::filesystem::path> picked;
  std::vector<int> exits;
  int restarts = 0;
  std::vector<std::pair<std::string, std::string>> notifications;

 private:
  XdgAutostart autostart_;
};

// Collects the answers of calls, from any thread.
class Answers {
 public:
  // The callback keeps a bare pointer to this object, which therefore has to outlive it.
  std::function<void(Reply)> slot() {
    return [this](Reply r) {
      std::lock_guard lock(mutex_);
      replies_.push_back(std::move(r));
      // Notified while the lock is held, so a waiter cannot return and destroy the condition
      // variable before notify_all is done with it.
      changed_.notify_all();
    };
  }
  std::vector<Reply> wait_for(std::size_t n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex_);
    // The predicate covers replies that came before the wait as well as spurious wake-ups. On
    // timeout the shorter list is returned, so callers check its size; n is a minimum, and the
    // replies stay stored.
    changed_.wait_for(lock, limit, [&] { return replies_.size() >= n; });
    return replies_;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return replies_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Reply> replies_;
};

inline StrictValue json(std::string_view text) {
  auto v = parse_strict(text);
  // EXPECT, because ASSERT macros need a function returning void; a bad text fails the test and
  // goes on with a default value.
  EXPECT_TRUE(v) << text;
  return v ? *v : StrictValue();
}

// A reply of another kind gives a marker in parentheses, so a failed comparison shows what came
// instead.
inline std::string error_of(const Reply& r) {
  const auto* e = std::get_if<ReplyError>(&r);
  return e ? e->text
           : "(no error: " + (std::holds_alternative<ReplyJson>(r) ? std::get<ReplyJson>(r).text : "bytes") + ")";
}

inline std::string json_of(const Reply& r) {
  const auto* j = std::get_if<ReplyJson>(&r);
  return j ? j->text
           : "(not JSON: " + (std::holds_alternative<ReplyError>(r) ? std::get<ReplyError>(r).text : "bytes") + ")";
}

class CommandTest : public ::testing::Test {
 protected:
  CommandTest() {
    ::setenv("KESTRO_DATA_DIR", (dir / "data").c_str(), 1);
    for (std::size_t i = 0; i < kTrayItemLabels.size(); ++i) {
      // One object is held twice: by its own type for the test to read, and inside the TrayItem
      // that goes to the state.
      tray_texts[i] = std::make_shared<RecordingTrayItem>();
      items[i] =
          TrayItem{std::string(kTrayItemLabels[i].id), std::string(kTrayItemLabels[i].english_label), tray_texts[i]};
    }
    shell = std::make_shared<RecordingShell>(
        XdgAutostart(dir / "config" / "autostart" / "kestro.desktop", "/opt/kestro/kestro", {"--minimized"}));
    context.app = shell;
    context.pending = std::make_shared<PendingSessions>();
    context.passwords = PasswordStore{dir / "data", dir / "keys" / "passwords.key"};
    context.runtime = pool.get_executor();
    // Has to follow the loop above, since it passes the filled items on.
    use_state(Settings{});
    file_options.download_folder = dir / "Downloads" / "Kestro";
  }
  ~CommandTest() override {
    // Waits for running tasks while the members they may use still exist and the environment
    // variable is still set.
    pool.join();
    ::unsetenv("KESTRO_DATA_DIR");
  }

  // A fresh state with these settings, in link mode through the recording queue.
  void use_state(const Settings& settings) {
    context.state = std::make_shared<AppState>(EngineRoute::link(link), items, accept, autostart,
                                               initial_ui_state(settings, UiStateStart{}), settings);
  }

  const Dispatcher& dispatcher() {
    // Built on the first call and then kept, so options and bodies are fixed from that moment;
    // change file_options or elevation_options before it.
    if (!dispatcher_) {
      CommandBodies bodies;
      add_state_bodies(bodies);
      add_session_control_bodies(bodies);
      add_file_bodies(bodies, file_options);
      add_settings_bodies(bodies);
      add_elevation_bodies(bodies, elevation_options);
      dispatcher_.emplace(context, std::move(bodies));
    }
    return *dispatcher_;
  }

  // One call, answered on the spot or by its task.
  Reply call(std::string name, Payload payload = json("{}"),
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    Answers answers;
    EXPECT_TRUE(
        dispatcher().invoke_handler(CommandCall{name, std::move(payload), std::move(headers), "main", answers.slot()}))
        << name;
    auto replies = answers.wait_for(1);
    EXPECT_EQ(replies.size(), 1u) << name;
    return replies.empty() ? Reply(ReplyError{"no answer"}) : replies.front();
  }

  Settings stored_settings() { return load_settings_from(dir / "data"); }
  UiState ui() { return context.state->ui.copy(); }

  // Makes settings.json unwritable: the data folder's place is taken by a file.
  void break_settings_file() {
    // Whatever was stored under data goes too, including anything the password store put there. A
    // path below a plain file cannot be created even by root, which permission bits would not
    // ensure.
    std::filesystem::remove_all(dir / "data");
    write_file(dir / "data", "not a folder");
  }

  // Declared first and so destroyed last, after the pool, the shell and the dispatcher.
  TempDir dir;
  asio::thread_pool pool{2};
  std::shared_ptr<RecordingLinkQueue> link = std::make_shared<RecordingLinkQueue>();
  std::array<std::shared_ptr<RecordingTrayItem>, 5> tray_texts;
  std::array<TrayItem, 5> items;
  std::shared_ptr<RecordingTrayItem> accept = std::make_shared<RecordingTrayItem>();
  std::shared_ptr<RecordingTrayItem> autostart = std::make_shared<RecordingTrayItem>();
  std::shared_ptr<RecordingShell> shell;
  CommandContext context;
  FileCommandOptions file_options;
  ElevationOptions elevation_options;

 private:
  std::optional<Dispatcher> dispatcher_;
};

}  // namespace kestro::desktop::testing
