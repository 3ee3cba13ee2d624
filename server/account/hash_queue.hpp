#pragma once
// Password hashing off the io thread, on a few workers of its own. Each hash holds 64 MiB
// while it runs, so the workers bound the memory; two queues let sign-ins of existing
// accounts go ahead of new sign-ups, and a full queue answers at once instead of waiting.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/async.hpp"

namespace kestro::server::account {

class HashQueue {
 public:
  enum class Priority { sign_in, sign_up };

  // workers hash at once; up to the given counts of each kind may wait.
  HashQueue(std::size_t workers, std::size_t sign_ins_waiting, std::size_t sign_ups_waiting);
  ~HashQueue();
  HashQueue(const HashQueue&) = delete;
  HashQueue& operator=(const HashQueue&) = delete;

  // False when that kind's queue is full (the caller is asked to come back).
  bool has_room(Priority priority) const;
  std::size_t workers() const { return workers_.size(); }

  // Runs job on a worker and resumes the caller on its own executor with the result;
  // nothing when the queue is full.
  template <class T>
  awaitable<std::optional<T>> run(Priority priority, std::function<T()> job) {
    if (!has_room(priority)) co_return std::nullopt;
    T result = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(T)>(
        [this, priority, job = std::move(job)](auto handler) mutable {
          push(priority, [job = std::move(job), handler = std::move(handler)]() mutable {
            auto executor = boost::asio::get_associated_executor(handler);
            boost::asio::post(executor, [handler = std::move(handler), value = job()]() mutable {
              std::move(handler)(std::move(value));
            });
          });
        },
        boost::asio::use_awaitable);
    co_return std::optional<T>(std::move(result));
  }

 private:
  void push(Priority priority, std::move_only_function<void()> job);
  void work();

  std::size_t sign_ins_waiting_;
  std::size_t sign_ups_waiting_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> sign_ins_;
  std::deque<std::move_only_function<void()>> sign_ups_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace kestro::server::account
