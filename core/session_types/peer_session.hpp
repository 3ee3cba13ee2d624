#pragma once
// The engine's view of a running remote session, and the factory that starts one.
// The WebRTC session implements both; engine tests use a fake.

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "common/async.hpp"
#include "common/error.hpp"
#include "messages/messages.hpp"
#include "session_types/capture_types.hpp"
#include "session_types/events.hpp"

namespace kestro {

class PeerSession {
 public:
  virtual ~PeerSession() = default;
  virtual const std::string& sid() const = 0;

  // Sets the stop flag, closes the peer connection and waits for the close. Never fails.
  virtual awaitable<void> close() = 0;
  // Stores the rights into the capture target and sends the perms message on the
  // control channel (a failed send is dropped).
  virtual awaitable<void> set_permissions(Permissions perms) = 0;
  // Queues a host file for sending to the viewer (the file-request queue); false when
  // the queue is closed (the files channel is gone) and the path was dropped.
  virtual bool queue_file(std::filesystem::path path) = 0;
  // Sends a chat line on the control channel; fails when the send fails.
  virtual awaitable<Result<void>> send_chat(std::string text) = 0;
  // The viewer's answer and trickled candidates.
  virtual awaitable<Result<void>> apply_answer(std::string sdp) = 0;
  virtual awaitable<Result<void>> add_ice_candidate(nlohmann::json candidate) = 0;
};

struct PeerSessionParams {
  std::string sid;
  SignalSender signal;
  SessionEventSender session_events;
  nlohmann::json ice_servers;  // as last received from the signalling server
  Permissions perms;
  VideoConfig video;
};

class SessionFactory {
 public:
  virtual ~SessionFactory() = default;
  // Builds the session, sends the offer and returns the handle, or an error (nothing
  // is left running on error).
  virtual awaitable<Result<std::shared_ptr<PeerSession>>> create_peer_session(PeerSessionParams params) = 0;
};

}  // namespace kestro
