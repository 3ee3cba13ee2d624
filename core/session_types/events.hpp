#pragma once
// The queues between a session's tasks, the engine and the signalling writer.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <variant>

#include "common/async.hpp"
#include "common/json_dump.hpp"
#include "messages/messages.hpp"

namespace kestro {

// What the session tasks report to the engine.
namespace session_event {
struct Closed {
  std::string sid;
};
struct File {
  FileEvent event;
};
struct Stats {
  std::uint32_t rtt_ms = 0;
  float sent_mb = 0;
};
struct Chat {
  std::string text;
};
}  // namespace session_event

// Every variant carries the sid of the session that sent it, so a late event of a
// replaced session is never credited to its successor.
struct SessionEvent {
  std::string sid;
  std::variant<session_event::Closed, session_event::File, session_event::Stats, session_event::Chat> body;
};

using SessionEventChannel = Channel<SessionEvent>;

class SessionEventSender {
 public:
  SessionEventSender() = default;
  explicit SessionEventSender(std::shared_ptr<SessionEventChannel> ch) : ch_(std::move(ch)) {}
  // Never blocks; false when the engine's receiver is gone.
  bool send(SessionEvent ev) const { return ch_ && ch_->try_send(boost::system::error_code{}, std::move(ev)); }

 private:
  std::shared_ptr<SessionEventChannel> ch_;
};

// The sending end of the queue of JSON messages bound for the signalling server; one
// per connection, cloned into the session. Messages are compact JSON with sorted keys.
class SignalSender {
 public:
  SignalSender() = default;
  explicit SignalSender(std::shared_ptr<Channel<std::string>> ch) : ch_(std::move(ch)) {}
  bool send(const nlohmann::json& message) const {
    if (!ch_) return false;
    return ch_->try_send(boost::system::error_code{}, json_dump(message));
  }

 private:
  std::shared_ptr<Channel<std::string>> ch_;
};

}  // namespace kestro
