#pragma once
// A condition that tasks can await and any thread can signal without blocking: waiters
// re-check their predicate after every notify_all.

#include <boost/asio/redirect_error.hpp>
#include <memory>
#include <mutex>
#include <vector>

#include "common/async.hpp"

namespace kestro {

class AsyncEvent {
 public:
  template <class Pred>
  awaitable<void> wait_until(Pred pred) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto waiter = std::make_shared<Channel<bool>>(ex, 1);
      {
        std::lock_guard lock(mutex_);
        if (pred()) co_return;
        waiters_.push_back(waiter);
      }
      boost::system::error_code ec;
      co_await waiter->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  // The state change must be visible before this is called.
  void notify_all() {
    std::vector<std::shared_ptr<Channel<bool>>> waiters;
    {
      std::lock_guard lock(mutex_);
      waiters.swap(waiters_);
    }
    for (auto& w : waiters) w->try_send(boost::system::error_code{}, true);
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Channel<bool>>> waiters_;
};

}  // namespace kestro
