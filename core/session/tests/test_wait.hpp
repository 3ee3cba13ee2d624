#pragma once
// Waiting helpers for tests that drive a session from the test thread.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/async.hpp"

namespace kestro::testing {

// Runs op on ex and waits for its result.
template <class T>
T run(asio::any_io_executor ex, awaitable<T> op) {
  return asio::co_spawn(ex, std::move(op), asio::use_future).get();
}

// Polls until the condition holds; false after the deadline (then the test fails).
template <class F>
bool eventually(F condition, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// The JSON messages waiting in a signalling queue, in order; takes them out.
inline std::vector<nlohmann::json> take_json_messages(Channel<std::string>& queue) {
  std::vector<nlohmann::json> out;
  while (queue.try_receive([&](boost::system::error_code ec, std::string text) {
    if (!ec) out.push_back(nlohmann::json::parse(text));
  })) {
  }
  return out;
}

}  // namespace kestro::testing
