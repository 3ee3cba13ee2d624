#include "session/rtcp_forwarder.hpp"

#include <cstdlib>
#include <limits>

#include "common/log.hpp"

namespace kestro {

std::optional<std::uint64_t> parse_drop_every(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool is_rtp_datagram(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < 12) return false;
  if ((datagram[0] & 0xC0) != 0x80) return false;
  // RTCP packet types 192..223 sit where RTP keeps its marker bit and payload type.
  std::uint8_t second = datagram[1];
  return !(second >= 192 && second <= 223);
}

bool is_rtcp_datagram(std::span<const std::uint8_t> datagram) {
  return datagram.size() >= 8 && (datagram[0] & 0xC0) == 0x80 && datagram[1] >= 192 && datagram[1] <= 223;
}

RtcpForwarder rtcp_forwarder_from_env() {
  std::uint64_t n = 0;
  if (const char* value = std::getenv("KESTRO_DROP_PACKETS")) n = parse_drop_every(value).value_or(0);
  if (n > 0) agent_log("TEST MODE: dropping every {}th RTP packet", n);
  return RtcpForwarder(n);
}

}  // namespace kestro
