#pragma once
// The async runtime: Boost.Asio with C++20 coroutines. Shared helpers for channels
// and the blocking pool, so every module uses the same few building blocks.
//
// Coroutine rules (the tree builds with clang 19; GCC 12 miscompiles temporaries inside
// co_await expressions and is not supported):
// - A coroutine's reference parameters must outlive the coroutine: pass by value (or
//   shared_ptr) what a task keeps beyond its first suspension; a task started with
//   co_spawn takes its parameters by value.
// - A lambda that is itself a coroutine must not capture what it needs after its first
//   suspension unless the lambda object outlives the coroutine (co_spawn keeps the
//   function object alive; a temporary lambda called in place does not).
// - Blocking work (files, X11 round trips, clipboard) goes through run_blocking; async
//   threads never block.
// - State shared between tasks of one session lives on the session's strand, or behind
//   atomics or a mutex held for one short step only; never across a co_await.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

namespace kestro {

namespace asio = boost::asio;

template <class T>
using awaitable = asio::awaitable<T>;

// A thread-safe queue between tasks and threads. try_send never blocks; receivers
// await async_receive, which fails once the channel is closed and drained.
template <class T>
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

// "Unbounded": the channel buffers without a practical limit and allocates per item.
inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// The process-wide pool for blocking jobs (file system, clipboard, X11 round trips).
asio::thread_pool& blocking_pool();

// Runs f on the blocking pool and resumes the caller on its own executor with f's
// result; an exception thrown by f is rethrown in the caller. f may be written in place
// (`co_await run_blocking([p] { ... })`).
template <class F>
auto run_blocking(F f) -> awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  // co_spawn keeps the job in its own frame until it has run. The job (and what it
  // captured) is destroyed before the caller resumes: co_spawn frees its frame on the
  // pool thread only after handing over the result, so a caller could otherwise still
  // see the captures alive.
  return asio::co_spawn(
      blocking_pool(),
      [job = std::optional<F>(std::move(f))]() mutable -> awaitable<R> {
        if constexpr (std::is_void_v<R>) {
          (*job)();
          job.reset();
          co_return;
        } else {
          R result = (*job)();
          job.reset();
          co_return result;
        }
      },
      asio::use_awaitable);
}

}  // namespace kestro
