#pragma once
// The host's messages on the files channel: compact JSON, keys in sorted order.

#include <nlohmann/json.hpp>
#include <string>

#include "common/async.hpp"
#include "common/error.hpp"
#include "session_types/data_channel.hpp"

namespace kestro {

inline std::string files_json_text(const nlohmann::json& message) {
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

inline std::string cancel_message(const std::string& reason) {
  return files_json_text(nlohmann::json{{"t", "cancel"}, {"reason", reason}});
}

// A send whose failure the caller ignores or reports itself. Callers pass a named
// value (moved): GCC 12 destroys prvalue arguments of a coroutine call inside a
// co_await expression twice.
inline awaitable<Result<void>> send_files_text(DataChannel& channel, std::string text) {
  co_return co_await channel.send_text(std::move(text));
}

}  // namespace kestro
