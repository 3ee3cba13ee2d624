/*
 * Checks the wire format of the JSON messages on both data channels. Tables pair a record with its
 * exact text, one table per direction, and one shared routine writes each record, compares it with
 * the text and reads it back. Further tests cover what the readers refuse and which defaults they
 * fall back to, then reading from a document built in memory instead of parsed. The last test
 * compares the C++ shape lists with the table the web pages use, so a message changed on one side
 * alone fails here.
 */
#include "channels/channels.hpp"

#include <gtest/gtest.h>

#include "common/tests/protocol_table.hpp"

namespace kestro::channels {
namespace {

using nlohmann::json;
using Kind = ReadFailure::Kind;
namespace in = control_to_host;
namespace out = control_to_viewer;

// Each message with its text: compact, keys in sorted order, nested objects too.
template <class V>
struct Case {
  // V is a direction's whole variant, not a single record, so a row also fixes which alternative
  // the reader must pick.
  V message;
  std::string text;
};

// The keys stand in reading order here; the JSON object sorts them, which is why the expected text
// starts each monitor with "height". These integers are signed while parsed ones are unsigned, but
// the library compares numbers by value, so the list still equals its read-back form.
const json kMonitors =
    json::array({{{"index", 0}, {"name", "DP-1"}, {"width", 1920}, {"height", 1080}, {"primary", true}},
                 {{"index", 1}, {"name", "HDMI-1"}, {"width", 1280}, {"height", 1024}, {"primary", false}}});

const std::vector<Case<ControlToViewer>> kControlToViewer = {
    {out::Perms{true, false, true}, R"({"clipboard":true,"files":false,"input":true,"t":"perms"})"},
    {out::Monitors{kMonitors, 1},
     R"({"current":1,"list":[{"height":1080,"index":0,"name":"DP-1","primary":true,"width":1920},)"
     R"({"height":1024,"index":1,"name":"HDMI-1","primary":false,"width":1280}],"t":"monitors"})"},
    {out::Monitors{json::array(), 0}, R"({"current":0,"list":[],"t":"monitors"})"},
    {out::CursorShape{94371842, "iVBORw0KGgo=", 32, 24, 4, 5},
     R"({"h":24,"hx":4,"hy":5,"id":94371842,"png":"iVBORw0KGgo=","t":"cursor_shape","w":32})"},
    {out::Cursor{0.5, -0.25, false, 0}, R"({"id":0,"t":"cursor","visible":false,"x":0.5,"y":-0.25})"},
    {out::Clip{"caf\xc3\xa9 \"x\"", std::nullopt, std::nullopt}, R"({"t":"clip","text":"café \"x\""})"},
    {out::Clip{"ab", 2, 3}, R"({"part":2,"parts":3,"t":"clip","text":"ab"})"},
    {out::ClipFiles{{{"/home/u/a.txt", "a.txt", 12, false}, {"/home/u/docs", "docs", 0, true}}},
     R"({"files":[{"dir":false,"name":"a.txt","path":"/home/u/a.txt","size":12},)"
     R"({"dir":true,"name":"docs","path":"/home/u/docs","size":0}],"t":"clipfiles"})"},
    {out::ClipFiles{}, R"({"files":[],"t":"clipfiles"})"},
    {out::Chat{"hello\nthere"}, R"({"t":"chat","text":"hello\nthere"})"},
    {out::Sys{"lock", true, std::nullopt, std::nullopt}, R"({"a":"lock","ok":true,"t":"sys"})"},
    {out::Sys{"cad", false, "no service", true},
     R"({"a":"cad","error":"no service","ok":false,"t":"sys","unavailable":true})"},
    {out::InputRefused{"text", false, "too long"}, R"({"error":"too long","ok":false,"t":"input","type":"text"})"},
};

// Positions are doubles, so a 1 in the record is written as 1.0, while button and wheel values
// stay integers. A wheel message with one axis carries no key for the other.
const std::vector<Case<ControlToHost>> kControlToHost = {
    {in::Move{0.25, 1}, R"({"t":"move","x":0.25,"y":1.0})"},
    {in::Down{2, 0.5, 0.5}, R"({"b":2,"t":"down","x":0.5,"y":0.5})"},
    {in::Up{0, 0, 0}, R"({"b":0,"t":"up","x":0.0,"y":0.0})"},
    {in::Wheel{-120, std::nullopt}, R"({"d":-120,"t":"wheel"})"},
    {in::Wheel{std::nullopt, 120}, R"({"h":120,"t":"wheel"})"},
    {in::Key{"KeyA", true}, R"({"code":"KeyA","down":true,"t":"key"})"},
    {in::Text{"é"}, R"({"s":"é","t":"text"})"},
    {in::Sys{"cad"}, R"({"a":"cad","t":"sys"})"},
    {in::Quality{"low"}, R"({"mode":"low","t":"quality"})"},
    {in::Clip{"x", std::nullopt, std::nullopt}, R"({"t":"clip","text":"x"})"},
    {in::Clip{"x", 1, 2}, R"({"part":1,"parts":2,"t":"clip","text":"x"})"},
    {in::Chat{"hi"}, R"({"t":"chat","text":"hi"})"},
    {in::Monitor{1}, R"({"index":1,"t":"monitor"})"},
    {in::MonitorsQuery{}, R"({"t":"monitors?"})"},
};

// In a listing, a parent of json(nullptr) and one of std::nullopt differ: the first is present and
// written as null, as for the roots, the second leaves the key out, as in the error row. The
// reader must keep them apart for the round trip to hold.
const std::vector<Case<FilesToViewer>> kFilesToViewer = {
    {files_to_viewer::Begin{"report.pdf", 15361}, R"({"name":"report.pdf","size":15361,"t":"begin"})"},
    {files_to_viewer::End{}, R"({"t":"end"})"},
    {files_to_viewer::Cancel{"File transfer is not allowed in this session"},
     R"({"reason":"File transfer is not allowed in this session","t":"cancel"})"},
    {files_to_viewer::Ls{"", json(nullptr), json::array({{{"n", "/"}, {"d", true}}}), std::nullopt, std::nullopt,
                         std::nullopt},
     R"({"entries":[{"d":true,"n":"/"}],"parent":null,"path":"","t":"ls"})"},
    {files_to_viewer::Ls{"/home/u", json("/home"), json::array({{{"n", "a"}, {"d", false}, {"s", 3}, {"m", 9}}}),
                         std::nullopt, 1, 2},
     R"({"entries":[{"d":false,"m":9,"n":"a","s":3}],"parent":"/home","part":1,"parts":2,"path":"/home/u","t":"ls"})"},
    {files_to_viewer::Ls{"x", std::nullopt, std::nullopt, "not a full path", std::nullopt, std::nullopt},
     R"({"error":"not a full path","path":"x","t":"ls"})"},
};

// Here an absent dir or clip is written as null, unlike the part and parts of a clipboard text,
// and null must read back as no value.
const std::vector<Case<FilesToHost>> kFilesToHost = {
    {files_to_host::Begin{"a.txt", 3, std::nullopt, std::nullopt},
     R"({"clip":null,"dir":null,"name":"a.txt","size":3,"t":"begin"})"},
    {files_to_host::Begin{"a.txt", 3, "/tmp", "paste-1"},
     R"({"clip":"paste-1","dir":"/tmp","name":"a.txt","size":3,"t":"begin"})"},
    {files_to_host::End{}, R"({"t":"end"})"},
    {files_to_host::Cancel{"stopped"}, R"({"reason":"stopped","t":"cancel"})"},
    {files_to_host::Ls{""}, R"({"path":"","t":"ls"})"},
    {files_to_host::Get{"/etc/hostname"}, R"({"path":"/etc/hostname","t":"get"})"},
};

// V, deduced from the table, selects the overloads of to_text, to_value and type_of; the readers
// have a separate name per direction, so the caller passes one in.
template <class V, class Reader>
void check_cases(const std::vector<Case<V>>& cases, Reader reader) {
  for (const auto& c : cases) {
    // Only this string comparison sees key order, spacing and number format; the document
    // comparison below ignores all three.
    EXPECT_EQ(to_text(c.message), c.text);
    EXPECT_EQ(to_value(c.message), json::parse(c.text)) << c.text;
    auto read = reader(c.text);
    // Guards the dereference below. A failure leaves this function only, so the rest of this table
    // is skipped but the caller goes on to the next one.
    ASSERT_TRUE(read) << c.text;
    // Variants are equal only if they hold the same alternative, so a chat read as another record
    // with the same text would fail.
    EXPECT_EQ(*read, c.message) << c.text;
    EXPECT_EQ(type_of(*read), json::parse(c.text)["t"].template get<std::string>());
  }
}

TEST(Channels, EveryMessageIsWrittenCompactInKeyOrderAndReadsBack) {
  check_cases(kControlToViewer, [](std::string_view t) { return read_control_to_viewer(t); });
  check_cases(kControlToHost, [](std::string_view t) { return read_control_to_host(t); });
  check_cases(kFilesToViewer, [](std::string_view t) { return read_files_to_viewer(t); });
  check_cases(kFilesToHost, [](std::string_view t) { return read_files_to_host(t); });
}

TEST(Channels, OnlyAMessageThatIsNoObjectOfAKnownTypeIsRefused) {
  struct Refusal {
    std::string text;
    ReadFailure failure;
  };
  // The failure's type stays empty unless "t" is a string, so a missing "t" and a 5 give the same
  // result. A string is matched exactly: other case or a trailing space makes it unknown, and the
  // text is reported back unchanged.
  const std::vector<Refusal> refusals = {
      {"", {Kind::NotJson, ""}},
      {R"({"t":"move")", {Kind::NotJson, ""}},
      {"[1,2]", {Kind::NotAnObject, ""}},
      {R"("move")", {Kind::NotAnObject, ""}},
      {"{}", {Kind::UnknownType, ""}},
      {R"({"t":5})", {Kind::UnknownType, ""}},
      {R"({"t":"MOVE"})", {Kind::UnknownType, "MOVE"}},
      {R"({"t":"monitors"})", {Kind::UnknownType, "monitors"}},  // the host's, not the viewer's
      {R"({"t":"move "})", {Kind::UnknownType, "move "}},
  };
  for (const auto& r : refusals) {
    auto read = read_control_to_host(r.text);
    ASSERT_FALSE(read) << r.text;
    EXPECT_EQ(read.error(), r.failure) << r.text;
  }
  // A type is known only within its own direction: "perms" exists on the control channel towards
  // the viewer, so the file reader refuses it.
  EXPECT_EQ(read_files_to_host(R"({"t":"perms"})").error(), (ReadFailure{Kind::UnknownType, "perms"}));
  EXPECT_EQ(read_files_to_host(R"({"t":null})").error(), (ReadFailure{Kind::UnknownType, ""}));
  EXPECT_EQ(read_files_to_host("7").error(), (ReadFailure{Kind::NotAnObject, ""}));
  EXPECT_EQ(read_control_to_host_document(json::array()).error(), (ReadFailure{Kind::NotAnObject, ""}));
}

TEST(Channels, TheHostReadsAMemberOfAnotherTypeAsItsDefault) {
  // JSON type counts, not just value: 1.0 is a floating-point number and so no index, yet the
  // integer 1 is accepted for x because positions take any number. For the wheel,
  // 9223372036854775808 is one above the signed 64-bit maximum and gives none, while
  // -9223372036854775808 is exactly the minimum and is kept.
  const std::vector<std::pair<std::string, ControlToHost>> control = {
      {R"({"index":1.0,"t":"monitor"})", in::Monitor{0}},
      {R"({"index":-2,"t":"monitor"})", in::Monitor{0}},
      {R"({"index":"1","t":"monitor"})", in::Monitor{0}},
      {R"({"t":"monitor","index":3,"extra":{}})", in::Monitor{3}},
      {R"({"mode":5,"t":"quality"})", in::Quality{"auto"}},
      {R"({"t":"quality"})", in::Quality{"auto"}},
      {R"({"mode":"","t":"quality"})", in::Quality{""}},
      {R"({"x":1,"y":"0","t":"move"})", in::Move{1.0, std::nullopt}},
      {R"({"t":"down","b":-1,"x":0.5})", in::Down{std::nullopt, 0.5, std::nullopt}},
      {R"({"t":"down","b":1.0})", in::Down{std::nullopt, std::nullopt, std::nullopt}},
      {R"({"t":"wheel","d":9223372036854775808,"h":-9223372036854775808})",
       in::Wheel{std::nullopt, std::numeric_limits<std::int64_t>::min()}},
      {R"({"t":"wheel","d":1.5})", in::Wheel{}},
      {R"({"t":"key","code":"KeyA","down":1})", in::Key{"KeyA", false}},
      {R"({"t":"text","s":["a"]})", in::Text{}},
      {R"({"t":"sys","a":null})", in::Sys{}},
      {R"({"t":"clip","text":7,"part":-1,"parts":2.0})", in::Clip{}},
      {R"({"t":"chat"})", in::Chat{}},
      {R"({"t":"monitors?","index":2})", in::MonitorsQuery{}},
  };
  for (const auto& [text, record] : control) {
    auto read = read_control_to_host(text);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(*read, record) << text;
  }
  // An empty string is a value of the right type, so it replaces the default "file" or "cancelled"
  // and gives a clip that is present but empty, where null gives none. The size
  // 18446744073709551615 is the largest unsigned 64-bit value and must survive exactly, which a
  // detour through double would not allow.
  const std::vector<std::pair<std::string, FilesToHost>> files = {
      {R"({"t":"begin"})", files_to_host::Begin{"file", 0, std::nullopt, std::nullopt}},
      {R"({"t":"begin","name":5,"size":-3,"dir":null,"clip":""})", files_to_host::Begin{"file", 0, std::nullopt, ""}},
      {R"({"t":"begin","size":1.5})", files_to_host::Begin{}},
      {R"({"t":"begin","name":"","size":18446744073709551615})",
       files_to_host::Begin{"", 18446744073709551615u, std::nullopt, std::nullopt}},
      {R"({"t":"cancel"})", files_to_host::Cancel{"cancelled"}},
      {R"({"t":"cancel","reason":""})", files_to_host::Cancel{""}},
      {R"({"t":"ls","path":{}})", files_to_host::Ls{""}},
      {R"({"t":"get"})", files_to_host::Get{std::nullopt}},
      {R"({"path":"/a","t":"get","path2":"/b"})", files_to_host::Get{"/a"}},
  };
  for (const auto& [text, record] : files) {
    auto read = read_files_to_host(text);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(*read, record) << text;
  }
}

TEST(Channels, ADocumentBuiltInProcessReadsLikeItsText) {
  // nlohmann keeps a literal 2 as a signed integer; the parsed text holds it unsigned.
  auto read = read_control_to_host_document(json{{"t", "down"}, {"b", 2}, {"x", 0}, {"y", 1}});
  ASSERT_TRUE(read);
  // The expected record is wrapped in the variant to compare like with like; the integers 0 and 1
  // must arrive as the doubles 0.0 and 1.0.
  EXPECT_EQ(*read, ControlToHost(in::Down{2, 0.0, 1.0}));
  // No "t" is needed here, since the template argument names the record. The extra parentheses
  // keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(read_members<in::Clip>(json{{"text", "a"}, {"part", 1}, {"parts", 3}}), (in::Clip{"a", 1, 3}));
  // With no failure to return, anything but an object yields the default record.
  EXPECT_EQ(read_members<in::Clip>(json::array()), in::Clip{});
}

// ---- The pages' table ----

json page_table() { return kestro::testing::page_protocol_table(KESTRO_UI_DIR "/channel-protocol.js"); }
using kestro::testing::sorted_shapes;

TEST(Channels, ThePagesTableNamesTheSameMessagesAndMembers) {
  const json table = page_table();
  // Must stop the test here, because value() throws on anything but an object.
  ASSERT_TRUE(table.is_object()) << "ui/channel-protocol.js holds no table in plain JSON";
  // The lookups below go by name and would not notice an additional channel or direction; the size
  // checks do.
  EXPECT_EQ(table.size(), 2u);
  // A missing channel becomes a JSON null, which then fails the is_object check instead of
  // throwing.
  const json control = table.value("input", json());
  const json files = table.value("files", json());
  ASSERT_TRUE(control.is_object());
  ASSERT_TRUE(files.is_object());
  EXPECT_EQ(control.size(), 2u);
  EXPECT_EQ(files.size(), 2u);
  // Both sides pass through sorted_shapes, so the comparison does not depend on the order in which
  // either table lists its messages.
  EXPECT_EQ(sorted_shapes(control.value("to_host", json())), sorted_shapes(control_to_host_shapes()));
  EXPECT_EQ(sorted_shapes(control.value("to_viewer", json())), sorted_shapes(control_to_viewer_shapes()));
  EXPECT_EQ(sorted_shapes(files.value("to_host", json())), sorted_shapes(files_to_host_shapes()));
  EXPECT_EQ(sorted_shapes(files.value("to_viewer", json())), sorted_shapes(files_to_viewer_shapes()));
}

}  // namespace
}  // namespace kestro::channels
