/*
 * Turns connection state reports into session events. A report is stored before it is acted on, so
 * a watchdog started by "disconnected" never reads a state older than that report. "Connected"
 * goes into the notifier's channel, where wait() collects it, and an ended connection goes out as
 * a Closed event.
 */
#include "session/connection_watch.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/log.hpp"

namespace kestro {

std::string_view connection_state_name(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::Unspecified:
      return "Unspecified";
    case PeerConnectionState::New:
      return "new";
    case PeerConnectionState::Connecting:
      return "connecting";
    case PeerConnectionState::Connected:
      return "connected";
    case PeerConnectionState::Disconnected:
      return "disconnected";
    case PeerConnectionState::Failed:
      return "failed";
    case PeerConnectionState::Closed:
      return "closed";
  }
  return "Unspecified";
}

awaitable<bool> ConnectedNotifier::wait() {
  boost::system::error_code ec;
  // Closing the channel ends the receive with an error. It lands in ec instead of being thrown,
  // which is how cancel() becomes a false result.
  co_await channel_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

void SessionEventHandler::on_connection_state_change(PeerConnectionState state) {
  agent_log("connection state: {}", connection_state_name(state));
  {
    std::lock_guard lock(mutex_);
    state_ = state;
  }
  switch (state) {
    case PeerConnectionState::Connected:
      connected_->notify();
      break;
    case PeerConnectionState::Disconnected:
      // The lambda's self keeps the handler alive until the watchdog ends, so the handler must be
      // owned by a shared_ptr.
      asio::co_spawn(executor_, [self = shared_from_this()] { return self->watchdog(); }, asio::detached);
      break;
    case PeerConnectionState::Failed:
    case PeerConnectionState::Closed:
      session_events_.send(SessionEvent{sid_, session_event::Closed{sid_}});
      break;
    default:
      break;
  }
}

PeerConnectionState SessionEventHandler::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

awaitable<void> SessionEventHandler::watchdog() {
  asio::steady_timer timer(executor_, grace_);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // With the default 6 s, a connection back after 3 s reads Connected here and nothing is sent.
  // Failed or Closed have already sent their event, so they don't match either.
  if (state() == PeerConnectionState::Disconnected) {
    session_events_.send(SessionEvent{sid_, session_event::Closed{sid_}});
  }
}

}  // namespace kestro
