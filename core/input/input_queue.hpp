#pragma once
// The input queue and its one consumer thread, independent of the display: the thread
// plans each message and hands the steps to a backend (XTest in the program, a recorder
// in tests), checking the message's gate before every step.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "input/input.hpp"
#include "input/input_plan.hpp"
#include "session_types/capture_types.hpp"

namespace kestro::input {

class InputBackend {
 public:
  virtual ~InputBackend() = default;
  // Before each message: reach the display that currently takes input.
  virtual void begin_message() {}
  virtual void perform(const InputStep& step) = 0;
  // A system action, with its outcome; by default performed like any other step.
  virtual Result<void> perform_system(step::SystemAction action) {
    perform(step::System{action});
    return {};
  }
  // After each message: push what was sent to the display.
  virtual void end_message() {}
  // The queue has been empty for a while (temporary key bindings can be undone).
  virtual void idle() {}
};

struct QueuedInput {
  nlohmann::json message;
  MonitorRect rect;
  std::shared_ptr<const InputGate> gate;  // may be empty
  std::uint64_t ticket = 0;
  SystemActionReport report;  // may be empty
  std::size_t bytes = 0;      // its size as received: what the queue's byte limit counts
};

class InputQueue {
 public:
  // How long the queue stays empty before the backend's idle().
  static constexpr std::chrono::milliseconds kIdleDelay{250};

  explicit InputQueue(std::unique_ptr<InputBackend> backend, InputLimits limits = {});
  // Ends the thread after the items already queued (the process-wide queue never ends).
  ~InputQueue();
  InputQueue(const InputQueue&) = delete;
  InputQueue& operator=(const InputQueue&) = delete;

  // Queues the item (moving from it) when it fits in the limits; otherwise leaves it as
  // it was: full while the queue holds its limit, too_large for an item that alone is
  // over the byte limit.
  Admission try_push(QueuedInput& item);
  // Queues the item whatever the limits (tests of the thread's order).
  void push(QueuedInput item);

  std::size_t queued_bytes() const;
  std::size_t queued_entries() const;

 private:
  void run();
  bool fits(std::size_t bytes) const;  // with mutex_ held

  std::unique_ptr<InputBackend> backend_;
  const InputLimits limits_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<QueuedInput> items_;
  std::size_t bytes_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kestro::input
