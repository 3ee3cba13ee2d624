/*
 * Checks that signalling messages are written and read the same way at every end. Three tables
 * pair messages with their exact text, one table for each direction, and one template takes each
 * table through writing, parsing and reading back. A separate test ties the tables to the shape
 * lists, so a message type without a case shows up. The remaining tests feed the readers frames
 * they must refuse or tolerate, then compare the shape lists with the table in the pages' script.
 */
#include "signalling/signalling.hpp"

#include <gtest/gtest.h>

#include <set>

#include "common/tests/protocol_table.hpp"

namespace kestro::signalling {
namespace {

using nlohmann::json;
using Kind = ReadFailure::Kind;

// The expected texts below spell this list out by hand, so a change here must be repeated in each
// of them.
const json kServers = json::array({{{"urls", "stun:stun.example:3478"}}});
// The two null members check that nulls inside a candidate survive writing and reading instead of
// being dropped.
const json kCandidate = {{"candidate", "candidate:1 1 UDP 1 10.0.0.2 4 typ host"},
                         {"sdpMLineIndex", 0},
                         {"sdpMid", nullptr},
                         {"usernameFragment", nullptr}};
// Spliced into the expected texts, which works because json objects dump their members in sorted
// order, as the messages do.
const std::string kCandidateText = kCandidate.dump();

// Each message with the text every end writes for it (members in sorted order).
template <class V>
struct Case {
  V message;
  // Compared as a string, so spacing and member order count.
  std::string text;
};

// An absent optional is not written the same way everywhere: Offer without sdp writes "sdp":null
// and Presence without ids writes "ids":null, while Ice without a candidate leaves the member out.
// The pairs with and without a value pin this down for each type.
const std::vector<Case<ToServer>> kToServer = {
    {to_server::Register{"123456789", "ab", "desk", "1.2"},
     R"({"device_id":"123456789","device_key":"ab","name":"desk","type":"register","version":"1.2"})"},
    {to_server::Account{""}, R"({"token":"","type":"account"})"},
    {to_server::Support{"desk-1", "printer"}, R"({"code":"desk-1","note":"printer","type":"support"})"},
    {to_server::Offer{"s1", "v=0\r\n"}, R"({"sdp":"v=0\r\n","sid":"s1","type":"offer"})"},
    {to_server::Offer{"s1", std::nullopt}, R"({"sdp":null,"sid":"s1","type":"offer"})"},
    {to_server::Ice{"s1", kCandidate}, R"({"candidate":)" + kCandidateText + R"(,"sid":"s1","type":"ice"})"},
    {to_server::Ice{"", std::nullopt}, R"({"sid":"","type":"ice"})"},
    {to_server::Reject{"s1", "Declined by remote user"},
     R"({"reason":"Declined by remote user","sid":"s1","type":"reject"})"},
    {to_server::End{"s1", "Ended by remote user"}, R"({"reason":"Ended by remote user","sid":"s1","type":"end"})"},
    {to_server::Connect{"123456789", "pw", "", "web"},
     R"({"client":"web","device_id":"123456789","password":"pw","token":"","type":"connect"})"},
    {to_server::Answer{"v=0"}, R"({"sdp":"v=0","type":"answer"})"},
    {to_server::Presence{std::vector<std::optional<std::string>>{"123456789", std::nullopt}},
     R"({"ids":["123456789",null],"type":"presence"})"},
    {to_server::Presence{std::nullopt}, R"({"ids":null,"type":"presence"})"},
    {to_server::Ping{}, R"({"type":"ping"})"},
};

// Absent optionals are written as null in this direction, as account is in Registered and Connect.
// The text of Connect is two raw literals that the compiler joins into one.
const std::vector<Case<ToHost>> kToHost = {
    {to_host::Registered{kServers, std::nullopt},
     R"({"account":null,"ice_servers":[{"urls":"stun:stun.example:3478"}],"type":"registered"})"},
    {to_host::Account{"a@example.org", std::nullopt}, R"({"email":"a@example.org","error":null,"type":"account"})"},
    {to_host::Support{std::nullopt, "Closed."}, R"({"error":"Closed.","supporter":null,"type":"support"})"},
    {to_host::UpdateNow{}, R"({"type":"update_now"})"},
    {Error{"Too many attempts."}, R"({"message":"Too many attempts.","type":"error"})"},
    {to_host::Connect{"s1", "10.0.0.9", kServers, std::nullopt, "Help desk", "pw"},
     R"({"account":null,"from":"10.0.0.9","ice_servers":[{"urls":"stun:stun.example:3478"}],)"
     R"("password":"pw","sid":"s1","support":"Help desk","type":"connect"})"},
    {to_host::Answer{"s1", "v=0"}, R"({"sdp":"v=0","sid":"s1","type":"answer"})"},
    {to_host::Ice{"s1", kCandidate}, R"({"candidate":)" + kCandidateText + R"(,"sid":"s1","type":"ice"})"},
    {to_host::End{"s1"}, R"({"sid":"s1","type":"end"})"},
};

// Viewer messages carry no sid. End without a reason leaves the member out, where the host
// messages above would write null.
const std::vector<Case<ToViewer>> kToViewer = {
    {to_viewer::Pending{}, R"({"type":"pending"})"},
    {to_viewer::Offer{"v=0", kServers},
     R"({"ice_servers":[{"urls":"stun:stun.example:3478"}],"sdp":"v=0","type":"offer"})"},
    {to_viewer::Ice{kCandidate}, R"({"candidate":)" + kCandidateText + R"(,"type":"ice"})"},
    {to_viewer::Reject{"Wrong password"}, R"({"reason":"Wrong password","type":"reject"})"},
    {to_viewer::End{"The device went offline."}, R"({"reason":"The device went offline.","type":"end"})"},
    {to_viewer::End{std::nullopt}, R"({"type":"end"})"},
    {Error{"Not understood."}, R"({"message":"Not understood.","type":"error"})"},
    {to_viewer::Presence{{"123456789"}}, R"({"online":["123456789"],"type":"presence"})"},
};

// The unnamed pointer only selects the overload by direction, so the template below can call one
// name for all three. It is never dereferenced, and callers pass null. Only the server's reader
// takes a depth limit, here 3.
ReadOutcome<ToServer> read(std::string_view text, ToServer*) { return read_to_server(text, 3); }
ReadOutcome<ToHost> read(std::string_view text, ToHost*) { return read_to_host(text); }
ReadOutcome<ToViewer> read(std::string_view text, ToViewer*) { return read_to_viewer(text); }

template <class V>
void expect_round_trips(const std::vector<Case<V>>& cases) {
  // An ASSERT that fails returns from this function only: the rest of this table is skipped, but
  // the caller still goes on to the next table.
  for (const auto& c : cases) {
    EXPECT_EQ(to_text(c.message), c.text);
    // Compares parsed values, so a failure here means wrong content, whereas a failure of the text
    // check alone points to formatting or order.
    EXPECT_EQ(to_value(c.message), json::parse(c.text)) << c.text;
    auto back = read(c.text, static_cast<V*>(nullptr));
    // Must be an ASSERT, since the lines after it dereference the result.
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.message) << c.text;
    EXPECT_EQ(json(type_of(*back)), json::parse(c.text).at("type"));
  }
}

TEST(Signalling, EachMessageIsWrittenAsEveryEndWritesItAndReadsBack) {
  expect_round_trips(kToServer);
  expect_round_trips(kToHost);
  expect_round_trips(kToViewer);
}

TEST(Signalling, TypesOfEachDirectionAreCovered) {
  // Counts distinct types, so several cases of one type count once: kToServer has 14 cases but 11
  // types, and to_server_shapes() must list 11. A type added to a shape list fails here until its
  // table gets a case.
  auto covered = [](const auto& cases, const std::vector<MessageShape>& shapes) {
    std::set<std::string_view> types;
    for (const auto& c : cases) types.insert(type_of(c.message));
    return types.size() == shapes.size();
  };
  EXPECT_TRUE(covered(kToServer, to_server_shapes()));
  EXPECT_TRUE(covered(kToHost, to_host_shapes()));
  EXPECT_TRUE(covered(kToViewer, to_viewer_shapes()));
}

TEST(Signalling, FramesThatAreNoMessageAreRefused) {
  // UnknownType carries the refused name, or an empty text when type is missing or not a string,
  // as with 7. In the TooDeep case the frame is level 1, candidate 2, the outer array 3 and the
  // inner array 4, one past the limit of 3.
  const std::vector<std::pair<std::string, ReadFailure>> cases = {
      {"", {Kind::NotJson, ""}},
      {R"({"type":"ping")", {Kind::NotJson, ""}},
      {R"({"type":"ping"} x)", {Kind::NotJson, ""}},
      {R"(["ping"])", {Kind::NotAnObject, ""}},
      {R"("ping")", {Kind::NotAnObject, ""}},
      {"null", {Kind::NotAnObject, ""}},
      {R"({"type":"hello"})", {Kind::UnknownType, "hello"}},
      {R"({"type":"registered"})", {Kind::UnknownType, "registered"}},  // the other direction's
      {R"({"type":7})", {Kind::UnknownType, ""}},
      {R"({"sid":"s1"})", {Kind::UnknownType, ""}},
      {R"({"type":"ice","candidate":{"candidate":"c","x":[[1]]}})", {Kind::TooDeep, ""}},
  };
  for (const auto& [text, failure] : cases) {
    auto read = read_to_server(text, 3);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), failure) << text;
  }
  // Three levels are within the server's limit; the hosts have none.
  EXPECT_TRUE(read_to_server(R"({"type":"ice","candidate":{"candidate":"c","x":[1]}})", 3));
  // Six arrays inside the frame's object make seven levels, which the host's reader accepts.
  EXPECT_TRUE(read_to_host(R"({"type":"ice","candidate":[[[[[[1]]]]]]})"));
  // Both names are valid in another direction, so this shows that each reader knows only its own
  // types.
  EXPECT_EQ(read_to_host(R"({"type":"offer"})").error(), (ReadFailure{Kind::UnknownType, "offer"}));
  EXPECT_EQ(read_to_viewer(R"({"type":"connect"})").error(), (ReadFailure{Kind::UnknownType, "connect"}));
}

TEST(Signalling, ReadersTakeWhatTheyKnowAndIgnoreTheRest) {
  struct Lenient {
    std::string text;
    ToServer read;
  };
  // A null candidate is kept as a JSON null, unlike an absent one, which reads as nullopt. An id
  // that is not text keeps its place as nullopt, so [1,"123456789"] still gives two elements. The
  // last type wins too: ping followed by end reads as End.
  const std::vector<Lenient> cases = {
      // Absent members and texts of another type read as empty.
      {R"({"type":"connect"})", to_server::Connect{}},
      {R"({"type":"connect","device_id":123456789,"password":null,"client":["web"],"extra":{"a":1}})",
       to_server::Connect{}},
      // The last of repeated members counts.
      {R"({"type":"account","token":"a","token":"b"})", to_server::Account{"b"}},
      {R"({"type":"offer","sid":"s1","sdp":5})", to_server::Offer{"s1", std::nullopt}},
      {R"({"type":"ice","candidate":null})", to_server::Ice{"", json(nullptr)}},
      {R"({"type":"ice","candidate":"text"})", to_server::Ice{"", json("text")}},
      {R"({"type":"presence","ids":"123456789"})", to_server::Presence{std::nullopt}},
      {R"({"type":"presence","ids":[1,"123456789"]})",
       to_server::Presence{std::vector<std::optional<std::string>>{std::nullopt, "123456789"}}},
      {R"({"type":"ping","type":"end","sid":"s1"})", to_server::End{"s1", ""}},
  };
  for (const auto& c : cases) {
    auto read = read_to_server(c.text, 3);
    ASSERT_TRUE(read) << c.text;
    EXPECT_EQ(*read, c.read) << c.text;
  }
  // A member of the wrong type does not refuse the frame: the number in from and the false in
  // account become nullopt. The ice_servers member is held as raw JSON, so even the text "none" is
  // kept as it came. The absent password reads as empty text.
  auto connect = read_to_host(R"({"type":"connect","sid":"s1","from":1,"ice_servers":"none","account":false})");
  ASSERT_TRUE(connect);
  EXPECT_EQ(*connect, ToHost(to_host::Connect{"s1", std::nullopt, json("none"), std::nullopt, std::nullopt, ""}));
  // The message of an Error is any JSON value, so an object passes through whole, and an absent
  // one reads as null.
  auto error = read_to_host(R"({"type":"error","message":{"code":3}})");
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, ToHost(Error{json{{"code", 3}}}));
  auto missing = read_to_host(R"({"type":"error"})");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, ToHost(Error{nullptr}));
}

// ---- The pages' table ----

json page_table() { return kestro::testing::page_protocol_table(KESTRO_UI_DIR "/signalling-protocol.js"); }
using kestro::testing::sorted_shapes;

TEST(Signalling, ThePagesTableNamesTheSameMessagesAndMembers) {
  const json table = page_table();
  // Has to stop the test here, because value() below throws on anything but an object.
  ASSERT_TRUE(table.is_object()) << "ui/signalling-protocol.js holds no table in plain JSON";
  // Catches a direction that the pages' table has in addition to the three compared below.
  EXPECT_EQ(table.size(), 3u);
  // The default makes a missing direction a null that goes into the comparison, instead of an
  // exception.
  EXPECT_EQ(sorted_shapes(table.value("to_server", json())), sorted_shapes(to_server_shapes()));
  EXPECT_EQ(sorted_shapes(table.value("to_host", json())), sorted_shapes(to_host_shapes()));
  EXPECT_EQ(sorted_shapes(table.value("to_viewer", json())), sorted_shapes(to_viewer_shapes()));
}

}  // namespace
}  // namespace kestro::signalling
