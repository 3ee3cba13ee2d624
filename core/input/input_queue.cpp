#include "input/input_queue.hpp"

#include <utility>

namespace kestro::input {

InputQueue::InputQueue(std::unique_ptr<InputBackend> backend) : backend_(std::move(backend)) {
  thread_ = std::thread([this] { run(); });
}

InputQueue::~InputQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void InputQueue::push(QueuedInput item) {
  {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
  }
  wake_.notify_one();
}

void InputQueue::run() {
  bool active_since_idle = false;
  for (;;) {
    QueuedInput item;
    {
      std::unique_lock lock(mutex_);
      if (items_.empty() && !stopping_ && active_since_idle) {
        if (!wake_.wait_for(lock, kIdleDelay, [&] { return !items_.empty() || stopping_; })) {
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
    }
    auto admitted = [&] { return !item.gate || item.gate->admits(item.ticket); };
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
