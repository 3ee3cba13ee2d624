// The server program's memory under candidates made to cost it: it holds them as text
// within their budget, refuses deep ones, and gives the memory back when sockets close.

#include <fmt/format.h>

#include "harness.hpp"
#include "server_process.hpp"

namespace kestro::server::testing {
namespace {

using kestro::testing::ServerProcess;

constexpr std::size_t kMiB = 1 << 20;

// A candidate that nests arrays as deep as one 16 KiB message allows.
std::string deep_candidate_message(const std::string& sid) {
  const std::size_t depth = 8000;
  return fmt::format(R"({{"type":"ice","sid":"{}","candidate":{}{}}})", sid, std::string(depth, '['),
                     std::string(depth, ']'));
}

TEST(Memory, CostlyEarlyCandidatesAreHeldWithinBudgetAndGivenBack) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  // The sanitizer's quarantine holds freed memory back on purpose, so resident memory says
  // nothing about what the server gives back.
  GTEST_SKIP() << "resident memory is not measurable under the address sanitizer";
#endif
#endif
  TempDir dir;
  ServerProcess server;
  ASSERT_TRUE(server.start({"--data", dir.path().string()})) << server.log();
  const std::size_t before = server.resident_bytes();
  ASSERT_GT(before, 0u);

  constexpr int kSessions = 8;
  constexpr int kCandidates = 64;
  {
    auto host = register_host(server.port(), "123456789", key_of('a'));
    std::vector<std::unique_ptr<WsClient>> viewers;
    std::vector<std::string> sids;
    for (int s = 0; s < kSessions; ++s) {
      viewers.push_back(std::make_unique<WsClient>(server.port(), fmt::format("127.0.2.{}", s + 1)));
      viewers.back()->send({{"type", "connect"}, {"device_id", "123456789"}, {"password", "pw"}});
      viewers.back()->expect("pending");
      sids.push_back(host->expect("connect")["sid"]);
    }
    const std::string flat(16000, 'x');
    for (int s = 0; s < kSessions; ++s) {
      for (int i = 0; i < kCandidates; ++i) {
        host->send_text(deep_candidate_message(sids[s]));
        host->send({{"type", "ice"}, {"sid", sids[s]}, {"candidate", {{"candidate", flat}}}});
      }
    }
    // The offers come after every candidate, so once they arrive all have been handled.
    for (int s = 0; s < kSessions; ++s) host->send({{"type", "offer"}, {"sid", sids[s]}, {"sdp", "o"}});
    for (auto& viewer : viewers) viewer->expect("offer");
    const std::size_t during = server.resident_bytes();
    EXPECT_LT(during, before + 24 * kMiB) << "before " << before << ", during " << during;
    EXPECT_GT(server.log_count("nested deeper than any message of ours"), 0u);
    for (auto& viewer : viewers) viewer->close();
    host->close();
  }
  ASSERT_TRUE(server.wait_log("host offline device=123456789"));
  const std::size_t after = server.resident_bytes();
  EXPECT_LT(after, before + 8 * kMiB) << "before " << before << ", after " << after;
  EXPECT_TRUE(server.running());
}

}  // namespace
}  // namespace kestro::server::testing
