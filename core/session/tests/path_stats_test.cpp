/*
 * Checks how a report of candidates and nominated pairs becomes a path line, a figures line and
 * numeric stats. The caller keeps the last path in a string and passes it to each evaluation,
 * which is how an unchanged path is left out the next time.
 */
#include "session/path_stats.hpp"

#include <gtest/gtest.h>

namespace kestro {
namespace {

CandidateEntry cand(std::string id, std::string type, std::optional<std::string> address, std::uint16_t port) {
  return CandidateEntry{std::move(id), std::move(type), std::move(address), port, "udp"};
}

TEST(PathStats, Keys) {
  // The key is what follows the first underscore, so later ones stay in it; an id without any is
  // its own key.
  EXPECT_EQ(candidate_key("abc_def_1"), "def_1");
  EXPECT_EQ(candidate_key("xyz"), "xyz");
  EXPECT_EQ(candidate_key("abc_"), "");
}

TEST(PathStats, FormatCandidate) {
  auto index = build_candidate_index(
      {cand("local_1", "Host", "192.0.2.10", 50123), cand("remote_2", "Srflx", std::nullopt, 61002)});
  EXPECT_EQ(format_candidate(index, "local_1"), "Host 192.0.2.10:50123/udp");
  EXPECT_EQ(format_candidate(index, "remote_2"), "Srflx :61002/udp");
  EXPECT_EQ(format_candidate(index, "missing"), "?");
  EXPECT_EQ(format_candidate({}, "local_1"), "?");
}

TEST(PathStats, RelayEitherSideAndLastPairWins) {
  PathReport report;
  report.candidates = {cand("a_l", "Host", "192.0.2.10", 1), cand("a_r", "Relay", "198.51.100.7", 2),
                       cand("a_h", "Host", "198.51.100.8", 3)};
  // The first pair alone would be direct (Host to Host); RELAY below shows that the second was
  // chosen, through its remote side.
  report.nominated_pairs = {CandidatePair{"a_l", "a_h", 0.01, 10}, CandidatePair{"a_l", "a_r", 0.0125, 1'234'567}};
  std::string last;
  auto cycle = evaluate_path_report(report, last);
  ASSERT_TRUE(cycle);
  ASSERT_TRUE(cycle->path_line);
  EXPECT_EQ(*cycle->path_line, "path: RELAY | local Host 192.0.2.10:1/udp | remote Relay 198.51.100.7:2/udp");
  // 0.0125 s is 12.5 ms, halfway: the text shows 12 while the stats hold 13, so the two are
  // rounded separately.
  EXPECT_EQ(cycle->figures_line, "rtt 12 ms | sent 1.2 MB");
  EXPECT_EQ(cycle->stats.rtt_ms, 13u);
  EXPECT_FLOAT_EQ(cycle->stats.sent_mb, 1.234567f);
  // The same path again is not logged; the figures are.
  auto again = evaluate_path_report(report, last);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->path_line);
  EXPECT_FALSE(again->figures_line.empty());
}

TEST(PathStats, DirectPathAndNoPair) {
  PathReport report;
  report.candidates = {cand("x_1", "Host", "192.0.2.10", 50123), cand("x_2", "Srflx", "198.51.100.7", 61002)};
  std::string last;
  // Candidates without a nominated pair give no result, and the first real pair afterwards still
  // counts as a new path.
  EXPECT_FALSE(evaluate_path_report(report, last));
  report.nominated_pairs = {CandidatePair{"x_1", "x_2", 0, 0}};
  auto cycle = evaluate_path_report(report, last);
  ASSERT_TRUE(cycle && cycle->path_line);
  EXPECT_EQ(*cycle->path_line, "path: DIRECT | local Host 192.0.2.10:50123/udp | remote Srflx 198.51.100.7:61002/udp");
}

TEST(PathStats, RttConversion) {
  EXPECT_EQ(rtt_ms_from_seconds(0.0125), 13u);
  EXPECT_EQ(rtt_ms_from_seconds(-1), 0u);
  EXPECT_EQ(rtt_ms_from_seconds(std::nan("")), 0u);
  // 1e12 s is 1e15 ms, which does not fit 32 bits and is held at the maximum.
  EXPECT_EQ(rtt_ms_from_seconds(1e12), 4294967295u);
}

}  // namespace
}  // namespace kestro
