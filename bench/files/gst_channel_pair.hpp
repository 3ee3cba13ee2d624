#pragma once
// Two webrtcbin peers in one process joined by a real peer connection (ICE, DTLS,
// SCTP) that carries one data channel, "files", made by the host side. Both ends are
// the session's GstDataChannel. Needs interfaces the ICE agent uses (a network
// namespace with a veth pair, see core/session/tests/with-netns.sh).

#include <memory>

#include "common/async.hpp"
#include "common/error.hpp"
#include "session_types/data_channel.hpp"

namespace kestro::bench {

class GstChannelPair {
 public:
  // Negotiates and waits until both ends of the channel are open (blocks the caller).
  static Result<std::unique_ptr<GstChannelPair>> connect(asio::any_io_executor ex);
  ~GstChannelPair();

  std::shared_ptr<DataChannel> host() const;
  std::shared_ptr<DataChannel> viewer() const;

  struct Impl;

 private:
  explicit GstChannelPair(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestro::bench
