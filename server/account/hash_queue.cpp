#include "hash_queue.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kestro::server::account {

HashQueue::HashQueue(std::size_t workers, std::size_t sign_ins_waiting, std::size_t sign_ups_waiting)
    : sign_ins_waiting_(sign_ins_waiting), sign_ups_waiting_(sign_ups_waiting) {
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

HashQueue::~HashQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& worker : workers_) worker.join();
}

bool HashQueue::has_room(Priority priority) const {
  std::lock_guard lock(mutex_);
  return priority == Priority::sign_in ? sign_ins_.size() < sign_ins_waiting_ : sign_ups_.size() < sign_ups_waiting_;
}

void HashQueue::push(Priority priority, std::move_only_function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    (priority == Priority::sign_in ? sign_ins_ : sign_ups_).push_back(std::move(job));
  }
  wake_.notify_one();
}

void HashQueue::work() {
  // A hash is a burst of CPU that nobody waits on as closely as on a socket: under a
  // flood of sign-ins the I/O thread, at the normal priority, still gets its core.
  const auto thread = static_cast<id_t>(::gettid());
  errno = 0;
  const int niceness = ::getpriority(PRIO_PROCESS, thread);
  if (errno == 0) (void)::setpriority(PRIO_PROCESS, thread, std::min(niceness + 10, 19));
  for (;;) {
    std::move_only_function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !sign_ins_.empty() || !sign_ups_.empty(); });
      if (stopping_) return;
      auto& queue = sign_ins_.empty() ? sign_ups_ : sign_ins_;
      job = std::move(queue.front());
      queue.pop_front();
    }
    job();
  }
}

}  // namespace kestro::server::account
