#pragma once
// The session's own stage on the outgoing packet path. On this stack keyframe requests
// reach the application as upstream force-key-unit events (see webrtc_session.cpp), so
// what is left here is the packet-drop test mode: with KESTRO_DROP_PACKETS=N every Nth
// outgoing RTP packet is discarded at the transport, after the retransmission buffer,
// so a retransmission can still repair it.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kestro {

// An unsigned 64-bit decimal with an optional leading "+"; anything else gives none.
std::optional<std::uint64_t> parse_drop_every(std::string_view text);

// True for a datagram that carries RTP (or SRTP): version 2 and not an RTCP packet type.
// DTLS, STUN and RTCP datagrams share the same socket when everything is bundled.
bool is_rtp_datagram(std::span<const std::uint8_t> datagram);

// True for a datagram that carries RTCP (or SRTCP): version 2 and an RTCP packet type.
bool is_rtcp_datagram(std::span<const std::uint8_t> datagram);

class RtcpForwarder {
 public:
  explicit RtcpForwarder(std::uint64_t drop_every) : drop_every_(drop_every) {}

  std::uint64_t drop_every() const { return drop_every_; }
  std::uint64_t sent_count() const { return sent_count_; }

  // Called once per outgoing RTP packet; true when the packet must be discarded.
  // With N = 3 the 3rd, 6th, 9th ... packet is discarded. Not thread-safe: the
  // transport's streaming thread is its only caller.
  bool drop_outgoing_rtp() {
    if (drop_every_ == 0) return false;
    ++sent_count_;
    return sent_count_ % drop_every_ == 0;
  }

 private:
  std::uint64_t drop_every_ = 0;
  std::uint64_t sent_count_ = 0;
};

// Reads KESTRO_DROP_PACKETS; logs the test-mode line when it is on.
RtcpForwarder rtcp_forwarder_from_env();

}  // namespace kestro
