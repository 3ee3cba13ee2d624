/*
 * Checks the translation between signalling JSON and what the ICE agent works with. Server lists
 * go from JSON to IceServer entries and on to the agent's STUN and TURN URLs; candidates go out as
 * messages and come in as JSON objects or arrays. The tests use literal values and share no state,
 * so their order does not matter.
 */
#include "session/ice.hpp"

#include <gtest/gtest.h>

namespace kestro {
namespace {

using nlohmann::json;

TEST(ParseIceServers, NonArrayGivesNone) {
  for (const auto& value : {json(nullptr), json::object(), json("stun:x"), json(3)}) {
    EXPECT_TRUE(parse_ice_servers(value).empty()) << value.dump();
  }
}

TEST(ParseIceServers, EntriesAndSkips) {
  // Four of the seven entries survive: one without "urls", a bare string and a numeric "urls" are
  // dropped, while an empty list is kept. Inside a list only the 7 is skipped, and a username that
  // is not a string reads as empty.
  auto servers = parse_ice_servers(json::parse(R"([
    {"urls": "stun:stun.example:3478"},
    {"urls": ["turn:a:3478", 7, "turns:b:5349"], "username": "u", "credential": "p"},
    {"urls": []},
    {"url": "stun:skipped"},
    "stun:bare",
    {"urls": 5},
    {"urls": "stun:c", "username": 12, "credential": null}
  ])"));
  ASSERT_EQ(servers.size(), 4u);
  EXPECT_EQ(servers[0], (IceServer{{"stun:stun.example:3478"}, "", ""}));
  EXPECT_EQ(servers[1], (IceServer{{"turn:a:3478", "turns:b:5349"}, "u", "p"}));
  EXPECT_EQ(servers[2], (IceServer{{}, "", ""}));
  EXPECT_EQ(servers[3], (IceServer{{"stun:c"}, "", ""}));
}

TEST(IceAgentServers, OneStunAndEscapedTurn) {
  // '@' and ':' separate the parts of a URL, so inside the credentials they are percent-encoded;
  // the query after the port is kept.
  auto agent = ice_agent_servers({IceServer{{"stun:s1:3478", "stun:s2:3478"}, "", ""},
                                  IceServer{{"turn:t:3478?transport=udp"}, "us er", "p@ss:w"}});
  ASSERT_TRUE(agent.stun);
  EXPECT_EQ(*agent.stun, "stun://s1:3478");
  ASSERT_EQ(agent.turn.size(), 1u);
  EXPECT_EQ(agent.turn[0], "turn://us%20er:p%40ss%3Aw@t:3478?transport=udp");
  // What the agent cannot take is named, with why.
  using Unused = IceAgentServers::Unused;
  EXPECT_EQ(agent.unused,
            (std::vector<Unused>{{"stun:s2:3478", "the ICE agent takes one STUN server, stun://s1:3478"}}));
  // "stuns:" is recognised as STUN, so it is reported as surplus, not as an unknown kind of URL.
  auto odd = ice_agent_servers({IceServer{{"stun:a", "http://x", "nocolon", "stuns:b:5349"}, "", ""}});
  EXPECT_EQ(odd.stun, "stun://a");
  EXPECT_EQ(odd.unused, (std::vector<Unused>{{"http://x", "not a STUN or TURN URL"},
                                             {"nocolon", "not a STUN or TURN URL"},
                                             {"stuns:b:5349", "the ICE agent takes one STUN server, stun://a"}}));
}

TEST(IceCandidateMessage, FourKeysSorted) {
  auto message = ice_candidate_message("s1", "candidate:1 1 UDP 2015363327 10.0.0.2 45231 typ host");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->dump(), R"({"candidate":{"candidate":"candidate:1 1 UDP 2015363327 10.0.0.2 45231 typ host",)"
                             R"("sdpMLineIndex":0,"sdpMid":null,"usernameFragment":null},"sid":"s1","type":"ice"})");
  EXPECT_FALSE(ice_candidate_message("s1", ""));
}

TEST(RemoteCandidate, ObjectAndArrayForms) {
  auto a = remote_candidate_from_json(json::parse(R"({"candidate":"candidate:x","sdpMid":"0","sdpMLineIndex":0})"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->candidate, "candidate:x");
  // The array form goes by position: candidate, sdpMid, then the line index, here 1.
  auto b = remote_candidate_from_json(json::parse(R"(["candidate:y", null, 1, null, null])"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->candidate, "candidate:y");
  EXPECT_EQ(b->mline_index, 1u);
  EXPECT_FALSE(remote_candidate_from_json(json::parse(R"({"sdpMid":"0"})")));
  EXPECT_FALSE(remote_candidate_from_json(json(5)));
}

TEST(RemoteCandidate, AnIndexBeyond32BitsIsTheFirstSection) {
  // 4294967297 is 2^32 + 1 and would wrap to 1 if merely cut to 32 bits, so the expected 0 tells a
  // fallback from truncation.
  for (const char* text :
       {R"(["candidate:z", null, 4294967296])", R"({"candidate":"candidate:z","sdpMLineIndex":4294967297})"}) {
    auto c = remote_candidate_from_json(json::parse(text));
    ASSERT_TRUE(c) << text;
    EXPECT_EQ(c->mline_index, 0u) << text;
  }
  auto last = remote_candidate_from_json(json::parse(R"(["candidate:z", null, 4294967295])"));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->mline_index, 4294967295u);
}

}  // namespace
}  // namespace kestro
