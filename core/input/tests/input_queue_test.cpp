// The queue's guarantees, with a backend that records steps and can hold the thread.

#include "input/input_queue.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace kestro::input {
namespace {

using nlohmann::json;

// Shared by the test and the queue's thread, and held by shared_ptr so that it outlives the queue
// that owns the backend. While the thread runs, the fields are used under mutex; the tests read
// steps and idles without it once the queue's destructor has ended the thread.
struct Log {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<InputStep> steps;
  int idles = 0;
  bool hold = false;  // the thread waits inside perform() while set
  bool holding = false;
};

class RecordingBackend final : public InputBackend {
 public:
  explicit RecordingBackend(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  void perform(const InputStep& step) override {
    std::unique_lock lock(log_->mutex);
    // The step is recorded before the wait, so a step that is being held already counts as
    // performed.
    log_->steps.push_back(step);
    log_->holding = true;
    log_->changed.notify_all();
    // Waiting releases the mutex, which lets the test see holding and clear hold. With hold unset
    // it passes straight through.
    log_->changed.wait(lock, [&] { return !log_->hold; });
    log_->holding = false;
  }
  void idle() override {
    std::lock_guard lock(log_->mutex);
    ++log_->idles;
    log_->changed.notify_all();
  }

 private:
  std::shared_ptr<Log> log_;
};

json key(const char* code) { return {{"t", "key"}, {"code", code}, {"down", true}}; }

TEST(InputQueue, InputQueuedBeforeARightsChangeIsNotPerformedAfterIt) {
  auto log = std::make_shared<Log>();
  log->hold = true;
  auto gate = std::make_shared<InputGate>();
  {
    InputQueue queue(std::make_unique<RecordingBackend>(log));
    queue.push({key("KeyA"), {}, gate, gate->ticket()});
    {
      std::unique_lock lock(log->mutex);
      // KeyA must be past its gate check before the rights change, or it could be dropped as well.
      log->changed.wait(lock, [&] { return log->holding; });
    }
    // While the first key is being performed, more input waits; then the rights change.
    queue.push({key("KeyB"), {}, gate, gate->ticket()});
    queue.push({key("KeyC"), {}, gate, gate->ticket()});
    // The tickets of KeyB and KeyC were taken before this and are now out of date; KeyD takes its
    // ticket afterwards and is performed.
    gate->revoke();
    queue.push({key("KeyD"), {}, gate, gate->ticket()});
    {
      // Must happen before the queue goes out of scope: its destructor waits for the thread, which
      // would stay in perform() forever.
      std::lock_guard lock(log->mutex);
      log->hold = false;
    }
    log->changed.notify_all();
  }  // the destructor drains the queue
  std::vector<InputStep> want = {step::Key{38, true}, step::Key{40, true}};  // KeyA, KeyD
  EXPECT_EQ(log->steps, want);
}

TEST(InputQueue, BlockingInputOrEndingTheSessionDropsWhatWaits) {
  auto log = std::make_shared<Log>();
  auto blocked = std::make_shared<std::atomic<bool>>(false);
  auto gate = std::make_shared<InputGate>(blocked);
  auto ended = std::make_shared<InputGate>();
  log->hold = true;
  {
    InputQueue queue(std::make_unique<RecordingBackend>(log));
    queue.push({key("KeyA"), {}, gate, gate->ticket()});
    {
      std::unique_lock lock(log->mutex);
      log->changed.wait(lock, [&] { return log->holding; });
    }
    queue.push({key("KeyB"), {}, gate, gate->ticket()});
    queue.push({key("KeyC"), {}, ended, ended->ticket()});
    // The gate shares this flag, so storing true takes effect without a call on the gate. KeyB is
    // stopped by the flag and KeyC by close(), though their tickets were valid when queued.
    blocked->store(true);
    ended->close();
    {
      std::lock_guard lock(log->mutex);
      log->hold = false;
    }
    log->changed.notify_all();
  }
  EXPECT_EQ(log->steps, (std::vector<InputStep>{step::Key{38, true}}));
}

TEST(InputQueue, ALongTextStopsWhenInputIsBlockedMidway) {
  auto log = std::make_shared<Log>();
  auto blocked = std::make_shared<std::atomic<bool>>(false);
  auto gate = std::make_shared<InputGate>(blocked);
  log->hold = true;
  {
    InputQueue queue(std::make_unique<RecordingBackend>(log));
    // One message, six steps. The thread is held in the first, and the check before "b" finds the
    // gate blocked, so the rest of the message is dropped.
    queue.push({json{{"t", "text"}, {"s", "abcdef"}}, {}, gate, gate->ticket()});
    {
      std::unique_lock lock(log->mutex);
      log->changed.wait(lock, [&] { return log->holding; });
    }
    blocked->store(true);
    {
      std::lock_guard lock(log->mutex);
      log->hold = false;
    }
    log->changed.notify_all();
  }
  EXPECT_EQ(log->steps, (std::vector<InputStep>{step::Character{U'a'}}));
}

TEST(InputQueue, MessagesKeepTheRectangleTheyWereQueuedWith) {
  auto log = std::make_shared<Log>();
  {
    InputQueue queue(std::make_unique<RecordingBackend>(log));
    // With no gate there is nothing to check, and the ticket stays 0. The same fractions give
    // different pixels: 0 + 1919 for the first rectangle, 1920 + 1279 = 3199 for the second.
    queue.push({json{{"t", "move"}, {"x", 1}, {"y", 1}}, MonitorRect{0, 0, 1920, 1080}});
    queue.push({json{{"t", "move"}, {"x", 1}, {"y", 1}}, MonitorRect{1920, 0, 1280, 1024}});
  }
  std::vector<InputStep> want = {step::Move{{1919, 1079}}, step::Move{{3199, 1023}}};
  EXPECT_EQ(log->steps, want);
  EXPECT_EQ(log->idles, 1);  // once, when the thread ends with input behind it
}

}  // namespace
}  // namespace kestro::input
