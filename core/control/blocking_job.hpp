#pragma once
// Runs a job on the blocking pool and resumes the awaiting task on its own executor.
// The job travels in a shared_ptr, never as a closure argument of a coroutine: GCC 12
// destroys a lambda passed by value to a coroutine twice, which corrupts whatever the
// lambda captured (shared_ptr counts, strings).

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "common/async.hpp"

namespace kestro::control {

template <class R>
struct BlockingJob {
  std::function<R()> work;
};

// A job that throws completes the await with that exception.
template <class R>
awaitable<R> on_blocking_pool(std::shared_ptr<BlockingJob<R>> job) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, R)>(
      [](auto handler, std::shared_ptr<BlockingJob<R>> pending) {
        asio::post(blocking_pool(), [handler = std::move(handler), pending = std::move(pending)]() mutable {
          std::exception_ptr failure;
          R result{};
          try {
            result = pending->work();
          } catch (...) {
            failure = std::current_exception();
          }
          pending.reset();
          auto executor = asio::get_associated_executor(handler);
          asio::dispatch(executor, [handler = std::move(handler), failure, result = std::move(result)]() mutable {
            std::move(handler)(failure, std::move(result));
          });
        });
      },
      asio::use_awaitable, std::move(job));
}

}  // namespace kestro::control
