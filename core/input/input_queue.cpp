/*
 * Runs one thread that takes messages in arrival order, plans their steps and hands them to the
 * backend. Producers and the thread share the item list, byte count and stop flag under one mutex,
 * while planning and backend calls happen outside it.
 */
#include "input/input_queue.hpp"

#include <algorithm>
#include <utility>

namespace kestro::input {

InputQueue::InputQueue(std::unique_ptr<InputBackend> backend, InputLimits limits)
    : backend_(std::move(backend)), limits_(limits) {
  thread_ = std::thread([this] { run(); });
}

InputQueue::~InputQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  // Waits for the thread, which still works through what is queued before it exits.
  if (thread_.joinable()) thread_.join();
}

bool InputQueue::fits(std::size_t bytes) const {
  // The caller must hold the mutex. With a limit of 1048576 bytes and 1048000 held, 500 more fit
  // but 600 do not.
  return items_.size() < limits_.max_entries && bytes_ + bytes <= limits_.max_bytes;
}

Admission InputQueue::try_push(QueuedInput& item) {
  {
    std::lock_guard lock(mutex_);
    // Tested before the room check, since a caller told "full" would retry a message that can
    // never fit.
    if (item.bytes > limits_.max_bytes) return Admission::too_large;
    if (!fits(item.bytes)) return Admission::full;
    bytes_ += item.bytes;
    items_.push_back(std::move(item));
  }
  wake_.notify_one();
  return Admission::queued;
}

void InputQueue::push(QueuedInput item) {
  {
    std::lock_guard lock(mutex_);
    // No limit applies here, so the total may pass the maximum; try_push then reports full until
    // enough is taken out.
    bytes_ += item.bytes;
    items_.push_back(std::move(item));
  }
  wake_.notify_one();
}

std::size_t InputQueue::queued_bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::size_t InputQueue::queued_entries() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

void InputQueue::run() {
  bool active_since_idle = false;
  for (;;) {
    QueuedInput item;
    {
      std::unique_lock lock(mutex_);
      // The timed wait is used only after work was done, so each burst of activity leads to one
      // idle() call, followed by an untimed wait.
      if (items_.empty() && !stopping_ && active_since_idle) {
        if (!wake_.wait_for(lock, kIdleDelay, [&] { return !items_.empty() || stopping_; })) {
          // Unlocked first so that producers are not held up while the backend runs.
          lock.unlock();
          backend_->idle();
          active_since_idle = false;
          continue;
        }
      }
      wake_.wait(lock, [&] { return !items_.empty() || stopping_; });
      if (items_.empty()) break;  // stopping and drained
      item = std::move(items_.front());
      items_.pop_front();
      // Its room is free again; the text stays with this thread until typed.
      bytes_ -= std::min(item.bytes, bytes_);
    }
    auto admitted = [&] { return !item.gate || item.gate->admits(item.ticket); };
    // Stale messages are dropped before planning and do not count as activity.
    if (!admitted()) continue;
    auto steps = plan_input(item.message, item.rect);
    if (steps.empty()) continue;
    backend_->begin_message();
    for (const auto& step : steps) {
      // Checked before every step, so rights taken away in the middle of a long text
      // stop it there.
      if (!admitted()) break;
      if (auto* sys = std::get_if<step::System>(&step)) {
        auto outcome = backend_->perform_system(sys->action);
        if (item.report) item.report(outcome);
        continue;
      }
      backend_->perform(step);
    }
    backend_->end_message();
    active_since_idle = true;
  }
  if (active_since_idle) backend_->idle();
}

}  // namespace kestro::input
