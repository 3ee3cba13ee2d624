#pragma once
// Runs a test body as a coroutine on an io_context, with the viewer's end of a memory
// channel and a bounded wait for the next message.

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <variant>

#include "session_types/memory_data_channel.hpp"

namespace kestro::control::testing {

inline awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The next message from the host as JSON; none when nothing came within the timeout.
inline awaitable<std::optional<nlohmann::json>> next_message(
    MemoryDataChannel& viewer, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  ChannelMessage message;
  while (!viewer.try_receive(message)) {
    if (std::chrono::steady_clock::now() > deadline) co_return std::nullopt;
    co_await sleep_for(std::chrono::milliseconds(1));
  }
  co_return nlohmann::json::parse(message.data);
}

// Runs body to its end on a fresh io_context (with every task it spawned); failures of
// the body are rethrown.
inline void run_coroutine(std::function<awaitable<void>(asio::io_context&)> body) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, body(io), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kestro::control::testing
