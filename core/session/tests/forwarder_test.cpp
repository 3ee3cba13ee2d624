#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "session/rtcp_forwarder.hpp"

namespace kestro {
namespace {

TEST(DropPackets, ParsesTheVariable) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> expected;
  };
  for (const auto& c : std::vector<Case>{{"+5", 5},
                                         {"40", 40},
                                         {"0", 0},
                                         {"18446744073709551615", 18446744073709551615ull},
                                         {"18446744073709551616", std::nullopt},
                                         {"5 ", std::nullopt},
                                         {" 5", std::nullopt},
                                         {"-5", std::nullopt},
                                         {"", std::nullopt},
                                         {"+", std::nullopt},
                                         {"1e3", std::nullopt}}) {
    EXPECT_EQ(parse_drop_every(c.text), c.expected) << c.text;
  }
}

TEST(DropPackets, FromEnvironment) {
  ::setenv("KESTRO_DROP_PACKETS", "+5", 1);
  EXPECT_EQ(rtcp_forwarder_from_env().drop_every(), 5u);
  ::setenv("KESTRO_DROP_PACKETS", "-1", 1);
  EXPECT_EQ(rtcp_forwarder_from_env().drop_every(), 0u);
  ::unsetenv("KESTRO_DROP_PACKETS");
  EXPECT_EQ(rtcp_forwarder_from_env().drop_every(), 0u);
}

TEST(DropPackets, EveryNth) {
  auto dropped = [](std::uint64_t n, int packets) {
    RtcpForwarder f(n);
    std::vector<int> out;
    for (int i = 1; i <= packets; ++i) {
      if (f.drop_outgoing_rtp()) out.push_back(i);
    }
    return out;
  };
  EXPECT_EQ(dropped(0, 10), std::vector<int>{});
  EXPECT_EQ(dropped(1, 4), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(dropped(3, 10), (std::vector<int>{3, 6, 9}));
  RtcpForwarder off(0);
  off.drop_outgoing_rtp();
  EXPECT_EQ(off.sent_count(), 0u);  // nothing counted with the test mode off
}

TEST(DropPackets, TellsRtpFromOtherDatagrams) {
  std::vector<std::uint8_t> rtp(20, 0);
  rtp[0] = 0x80;
  rtp[1] = 102 | 0x80;  // marker + payload type 102
  EXPECT_TRUE(is_rtp_datagram(rtp));
  auto rtcp = rtp;
  rtcp[1] = 201;  // receiver report
  EXPECT_FALSE(is_rtp_datagram(rtcp));
  auto dtls = rtp;
  dtls[0] = 23;  // DTLS application data
  EXPECT_FALSE(is_rtp_datagram(dtls));
  EXPECT_FALSE(is_rtp_datagram(std::vector<std::uint8_t>{0x80, 102}));
}

}  // namespace
}  // namespace kestro
