#pragma once
// The async runtime: Boost.Asio with C++20 coroutines. Shared helpers for channels
// and the blocking pool, so every module uses the same few building blocks.

#include <cstddef>
#include <limits>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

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

// Runs f on the blocking pool and resumes the caller on its own executor.
// Pass a named job (`auto job = [p] {...}; co_await run_blocking(std::move(job));`):
// GCC 12 destroys a temporary with a non-trivial destructor twice when it is created
// inside a co_await expression, so a capturing lambda written in place there is unsafe.
template <class F>
auto run_blocking(F f) -> awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  // The job is a named object: GCC 12 destroys a lambda temporary inside a co_await
  // expression twice, which frees f's captures twice.
  auto job = [f = std::move(f)]() mutable -> awaitable<R> { co_return f(); };
  co_return co_await asio::co_spawn(blocking_pool(), std::move(job), asio::use_awaitable);
}

}  // namespace kestro
