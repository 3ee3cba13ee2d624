#pragma once
// The session's view of its connection: every reported state is logged and kept;
// "connected" lets the video start, "disconnected" arms a watchdog that ends the
// session unless the connection recovered by the time it wakes, "failed" and "closed"
// end it at once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/async.hpp"
#include "session_types/events.hpp"

namespace kestro {

enum class PeerConnectionState : std::uint8_t {
  Unspecified = 0,
  New = 1,
  Connecting = 2,
  Connected = 3,
  Disconnected = 4,
  Failed = 5,
  Closed = 6,
};

std::string_view connection_state_name(PeerConnectionState state);

inline constexpr std::chrono::seconds kDisconnectGrace{6};

// A notifier that keeps one pending notification when nobody waits, so a wait that
// starts after the connection came up returns at once. Safe to fire from any thread.
class ConnectedNotifier {
 public:
  explicit ConnectedNotifier(asio::any_io_executor ex) : channel_(ex, 1) {}
  void notify() { channel_.try_send(boost::system::error_code{}, true); }
  // Ends the wait without a notification (the session stops).
  void cancel() { channel_.close(); }
  // True when notified, false when cancelled.
  awaitable<bool> wait();

 private:
  Channel<bool> channel_;
};

class SessionEventHandler : public std::enable_shared_from_this<SessionEventHandler> {
 public:
  SessionEventHandler(asio::any_io_executor ex, std::string sid, SessionEventSender session_events,
                      std::shared_ptr<ConnectedNotifier> connected, std::chrono::nanoseconds grace = kDisconnectGrace)
      : executor_(ex),
        sid_(std::move(sid)),
        session_events_(std::move(session_events)),
        connected_(std::move(connected)),
        grace_(grace) {}

  // Called from the WebRTC stack's threads; never blocks (the watchdog is posted).
  void on_connection_state_change(PeerConnectionState state);
  PeerConnectionState state() const;

 private:
  awaitable<void> watchdog();

  asio::any_io_executor executor_;
  std::string sid_;
  SessionEventSender session_events_;
  std::shared_ptr<ConnectedNotifier> connected_;
  std::chrono::nanoseconds grace_;
  mutable std::mutex mutex_;  // guards state_ alone
  PeerConnectionState state_ = PeerConnectionState::New;
};

}  // namespace kestro
