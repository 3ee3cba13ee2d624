#pragma once
// The host's messages on the files channel: compact JSON, keys in sorted order.

#include <string>

#include "channels/channels.hpp"
#include "common/async.hpp"
#include "common/error.hpp"
#include "session_types/data_channel.hpp"

namespace kestro {

inline std::string cancel_message(const std::string& reason) {
  return channels::to_text(channels::files_to_viewer::Cancel{reason});
}

// A send whose failure the caller ignores or reports itself.
inline awaitable<Result<void>> send_files_text(DataChannel& channel, std::string text) {
  co_return co_await channel.send_text(std::move(text));
}

}  // namespace kestro
