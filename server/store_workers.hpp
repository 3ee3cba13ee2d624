#pragma once
// Database calls off the I/O thread: a few threads, each with its own connection to the
// store, take calls in turn from one queue and post each answer back to the executor of
// the caller. A PostgreSQL round trip (or a SQLite fsync) then holds a worker, never the
// sockets. SQLite has one writer at a time, so it gets one worker; PostgreSQL a few.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/async.hpp"

namespace kestro::server {

template <class Store>
class StoreWorkers {
 public:
  // One store per worker; each is used by its worker's thread only.
  explicit StoreWorkers(std::vector<std::unique_ptr<Store>> stores) : stores_(std::move(stores)) {
    threads_.reserve(stores_.size());
    for (auto& store : stores_) threads_.emplace_back([this, s = store.get()] { work(*s); });
  }
  ~StoreWorkers() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
  }
  StoreWorkers(const StoreWorkers&) = delete;
  StoreWorkers& operator=(const StoreWorkers&) = delete;

  // Runs call(store) on a worker, then done(result) on executor. Calls waiting when the
  // workers stop are dropped with their done.
  template <class Executor, class Call, class Done>
  void post(const Executor& executor, Call call, Done done) {
    auto guard = asio::make_work_guard(executor);
    push([call = std::move(call), done = std::move(done), guard = std::move(guard)](Store& store) mutable {
      auto result = call(store);
      auto target = guard.get_executor();
      asio::post(target, [done = std::move(done), result = std::move(result), guard = std::move(guard)]() mutable {
        done(std::move(result));
      });
    });
  }

  std::size_t size() const { return threads_.size(); }

 private:
  void push(std::move_only_function<void(Store&)> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

  void work(Store& store) {
    for (;;) {
      std::move_only_function<void(Store&)> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job(store);
    }
  }

  std::vector<std::unique_ptr<Store>> stores_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void(Store&)>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kestro::server
