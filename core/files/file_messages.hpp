#pragma once
// The host's messages on the files channel: compact JSON, keys in sorted order.

#include <nlohmann/json.hpp>
#include <string>

#include "common/async.hpp"
#include "common/error.hpp"
#include "common/json_dump.hpp"
#include "session_types/data_channel.hpp"

namespace kestro {

inline std::string files_json_text(const nlohmann::json& message) { return json_dump(message); }

inline std::string cancel_message(const std::string& reason) {
  return files_json_text(nlohmann::json{{"t", "cancel"}, {"reason", reason}});
}

// A send whose failure the caller ignores or reports itself.
inline awaitable<Result<void>> send_files_text(DataChannel& channel, std::string text) {
  co_return co_await channel.send_text(std::move(text));
}

}  // namespace kestro
