/*
 * Drives the JSON writers and readers for engine events, engine commands, file events, permissions
 * and the unattended secret through tables of cases, comparing exact text, decoded values and
 * error kinds. Events, file events and permissions are written in two forms: compact text with the
 * tag first and the members in a fixed order, and a document value whose members print sorted.
 * Event and command readers take text directly, while the file event, permissions and secret
 * readers take a value that parse_strict has produced. Round-trip tests feed written text back to
 * the reader, and refusal tables pin the error kind, often with a fragment of the message. The
 * tests share nothing but the constant kSecret, so they can run in any order.
 */
#include "messages/messages.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kestro {
namespace {

using namespace std::string_literals;

// Plain hex digits need no JSON escaping, so the tests can splice salt and hash straight into the
// expected text. The readers impose neither this length nor this alphabet: "s" and "h" are
// accepted further down.
const UnattendedSecret kSecret{"0123456789abcdef0123456789abcdef",
                               "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100"};

// ---- Engine events ----

TEST(EngineEvent, EveryVariantWritesItsTextAndReadsBack) {
  // The same text is used in both directions: the writer must produce it byte for byte, and
  // reading it must give back an equal event.
  struct Case {
    EngineEvent event;
    std::string text;
  };
  const std::vector<Case> cases = {
      {event::Online{"123456789", "abcd2345"}, R"({"type":"online","device_id":"123456789","password":"abcd2345"})"},
      {event::Offline{"cannot reach"}, R"({"type":"offline","reason":"cannot reach"})"},
      {event::Password{"zz"}, R"({"type":"password","password":"zz"})"},
      {event::Request{"7", "Alice"}, R"({"type":"request","sid":"7","from":"Alice"})"},
      {event::RequestWithdrawn{"7"}, R"({"type":"request_withdrawn","sid":"7"})"},
      {event::SessionStarted{"7", "Alice"}, R"({"type":"session_started","sid":"7","from":"Alice"})"},
      {event::SessionEnded{"Viewer disconnected"}, R"({"type":"session_ended","reason":"Viewer disconnected"})"},
      {event::Stats{42, 1.5f}, R"({"type":"stats","rtt_ms":42,"sent_mb":1.5})"},
      {event::Stats{4294967295u, 2.0f}, R"({"type":"stats","rtt_ms":4294967295,"sent_mb":2.0})"},
      {event::Stats{0, 0.1f}, R"({"type":"stats","rtt_ms":0,"sent_mb":0.1})"},
      {event::File{file_event::Sent{"file", 3}}, R"({"type":"file","event":{"type":"sent","name":"file","size":3}})"},
      {event::File{file_event::Progress{"a.txt", 0, 0, true}},
       R"({"type":"file","event":{"type":"progress","name":"a.txt","done":0,"total":0,"incoming":true}})"},
      {event::File{file_event::Received{"a", "/home/u/Downloads/Kestro/a", 18446744073709551615u}},
       R"({"type":"file","event":{"type":"received","name":"a","path":"/home/u/Downloads/Kestro/a","size":18446744073709551615}})"},
      {event::File{file_event::Failed{"a", "disk full", false}},
       R"({"type":"file","event":{"type":"failed","name":"a","reason":"disk full","incoming":false}})"},
      {event::Chat{"Viewer", "hi\n\"there\"\x01"}, R"({"type":"chat","from":"Viewer","text":"hi\n\"there\"\u0001"})"},
      {event::PermissionsChanged{{true, false, true}},
       R"({"type":"permissions","perms":{"input":true,"files":false,"clipboard":true}})"},
      {event::Account{}, R"({"type":"account","email":null,"error":null})"},
      {event::Account{"a@b.c", std::nullopt}, R"({"type":"account","email":"a@b.c","error":null})"},
      {event::Account{std::nullopt, ""}, R"({"type":"account","email":null,"error":""})"},
      {event::Support{"Bob", "late"}, R"({"type":"support","supporter":"Bob","error":"late"})"},
      {event::Log{"Session started"}, R"({"type":"log","message":"Session started"})"},
      {event::UpdateNow{}, R"({"type":"update_now"})"},
      {event::Log{""}, R"({"type":"log","message":""})"},
      {event::Chat{"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "a/b\\c\x7f"},
       "{\"type\":\"chat\",\"from\":\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\",\"text\":\"a/b\\\\c\x7f\"}"},
  };
  // One flag for each alternative of the variant. An alternative added to EngineEvent without a
  // row in the table leaves its flag false, and the loop at the end names its index.
  std::vector<bool> seen(std::variant_size_v<EngineEvent>);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    seen[c.event.index()] = true;
    const std::string text = engine_event_to_json(c.event);
    EXPECT_EQ(text, c.text);
    // The buffer starts with "x" so that a writer which clears or overwrites it, instead of
    // appending, fails.
    std::string appended = "x";
    append_engine_event_json(c.event, appended);
    EXPECT_EQ(appended, "x" + c.text);
    auto back = engine_event_from_json(text);
    // Stops the test before an empty result is dereferenced below, and prints the reader's
    // message.
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c.event);
    // Three sources must agree: the tag function, the "type" member and the order of the variant.
    // The lookup from the tag string has to return the same number as index(), so reordering the
    // alternatives means reordering the tags too.
    EXPECT_EQ(engine_event_tag(c.event), engine_event_to_value(c.event)["type"].get<std::string>());
    EXPECT_EQ(engine_event_tag_from_str(engine_event_tag(c.event)), c.event.index());
  }
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "variant " << i << " not covered";
}

TEST(EngineEvent, ControlCharactersAreEscapedSoTheTextIsOneLine) {
  std::string all;
  // The bound is exclusive because 0x20, the space, is the first character that JSON allows
  // unescaped. The loop starts at 0, so the message begins with a NUL byte; appending char by char
  // keeps it, where a C string would end there.
  for (int c = 0; c < 0x20; ++c) all += static_cast<char>(c);
  const std::string text = engine_event_to_json(event::Log{all});
  EXPECT_EQ(text,
            R"({"type":"log","message":"\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
            R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f"})");
  EXPECT_EQ(*engine_event_from_json(text), EngineEvent(event::Log{all}));
}

TEST(EngineEvent, BytesThatAreNotUtf8AreWrittenAsReplacementCharacters) {
  // Three kinds of bad input: 0xFF, which never occurs in UTF-8; 0xC3, which needs a continuation
  // byte but is followed by "("; and ED A0 80, which would encode a surrogate.
  const EngineEvent e = event::File{file_event::Received{"a\xFF", "/tmp/\xC3(x\xED\xA0\x80", 1}};
  const std::string text = engine_event_to_json(e);
  auto back = engine_event_from_json(text);
  ASSERT_TRUE(back) << back.error().message;
  const auto& r = std::get<file_event::Received>(std::get<event::File>(*back).event);
  EXPECT_EQ(r.name, "a\xEF\xBF\xBD");
  // The "(" after 0xC3 survives, since the bad sequence ends before it. After 0xED a continuation
  // byte must lie in 80 to 9F, so A0 does not belong to it: ED, A0 and 80 each count as a separate
  // error and give three replacement characters.
  EXPECT_EQ(r.path, "/tmp/\xEF\xBF\xBD(x\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  // The JSON library's dump throws by default on a string that is not UTF-8, so this shows that
  // the document value already holds repaired text.
  EXPECT_NO_THROW((void)engine_event_to_value(e).dump());
  // A cut sequence is one ill-formed part: one U+FFFD, as the toolbox repairs text.
  const std::string cut = engine_event_to_json(event::Log{"\xE2\x82!\xF0\x9F\x98"});
  EXPECT_EQ(cut, "{\"type\":\"log\",\"message\":\"\xEF\xBF\xBD!\xEF\xBF\xBD\"}");
  EXPECT_EQ(engine_event_to_value(event::Log{"\xE2\x82!\xF0\x9F\x98"})["message"], "\xEF\xBF\xBD!\xEF\xBF\xBD");
}

TEST(EngineEvent, SentMbIsTheShortestFloatText) {
  struct Case {
    float value;
    const char* text;
  };
  // The digits are the fewest that still read back as the same float, so a third is 0.33333334 and
  // not the longer expansion of its double. Floats near 123456792 lie 8 apart, which makes the
  // eight digits 12345679 enough, and a zero fills the last place. Whole numbers keep ".0" so the
  // text stays a floating-point number. Very large and very small values use an exponent of at
  // least two digits, as in 1e-07.
  const Case cases[] = {
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {2.0f, "2.0"},
      {1.5f, "1.5"},
      {0.1f, "0.1"},
      {1.0f / 3.0f, "0.33333334"},
      {123456.0f, "123456.0"},
      {16777216.0f, "16777216.0"},
      {123456792.0f, "123456790.0"},  // shortest digits, then zeros
      {1e20f, "1e+20"},
      {1e-7f, "1e-07"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = engine_event_to_json(event::Stats{1, c.value});
    EXPECT_EQ(text, std::string(R"({"type":"stats","rtt_ms":1,"sent_mb":)") + c.text + "}");
    auto back = engine_event_from_json(text);
    ASSERT_TRUE(back) << back.error().message;
    const float got = std::get<event::Stats>(*back).sent_mb;
    EXPECT_EQ(got, c.value);
    // 0.0 and -0.0 compare equal, so the check above would miss a lost minus sign; the sign bit is
    // compared separately.
    EXPECT_EQ(std::signbit(got), std::signbit(c.value));
  }
}

TEST(EngineEvent, NonFiniteSentMbIsWrittenAsANumberThatReadsBack) {
  // JSON has no infinities: they are written as the largest finite float of their sign,
  // NaN as 0, so every written event reads back.
  struct Case {
    float value;
    const char* text;
    // Kept apart from value because a non-finite input cannot come back as itself, and NaN would
    // not even compare equal to itself.
    float read_back;
  };
  const float max = std::numeric_limits<float>::max();
  const Case cases[] = {
      {HUGE_VALF, "3.4028235e+38", max},
      {-HUGE_VALF, "-3.4028235e+38", -max},
      {std::numeric_limits<float>::quiet_NaN(), "0.0", 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const EngineEvent e = event::Stats{5, c.value};
    const std::string text = engine_event_to_json(e);
    EXPECT_EQ(text, std::string(R"({"type":"stats","rtt_ms":5,"sent_mb":)") + c.text + "}");
    // The document form needs the same substitution as the text. The JSON library prints a
    // non-finite number as null, which the reader refuses for sent_mb.
    EXPECT_TRUE(engine_event_to_value(e)["sent_mb"].is_number_float());
    // Widening a float to double is exact, so this equality needs no tolerance.
    EXPECT_EQ(engine_event_to_value(e)["sent_mb"].get<double>(), static_cast<double>(c.read_back));
    auto back = engine_event_from_json(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(std::get<event::Stats>(*back).sent_mb, c.read_back);
  }
  // The reported case: 1e39 reads as an infinity, which writes and reads back.
  auto huge = engine_event_from_json(R"({"type":"stats","rtt_ms":0,"sent_mb":1e39})");
  ASSERT_TRUE(huge);
  auto again = engine_event_from_json(engine_event_to_json(*huge));
  ASSERT_TRUE(again) << engine_event_to_json(*huge);
  EXPECT_EQ(std::get<event::Stats>(*again).sent_mb, max);
}

TEST(EngineEvent, DocumentValuesHaveSortedMembers) {
  struct Case {
    EngineEvent event;
    const char* dump;
  };
  // The document value stores sent_mb as a double, so 0.1f prints here as 0.10000000149011612,
  // while the compact text says 0.1. The two forms carry the same data but must not be compared as
  // strings. Sorting also applies to nested objects, as the event and perms rows show, and it
  // moves the tag away from the front.
  const std::vector<Case> cases = {
      {event::Online{"123456789", "pw"}, R"({"device_id":"123456789","password":"pw","type":"online"})"},
      {event::Support{"Bob", std::nullopt}, R"({"error":null,"supporter":"Bob","type":"support"})"},
      {event::Stats{42, 1.5f}, R"({"rtt_ms":42,"sent_mb":1.5,"type":"stats"})"},
      {event::Stats{1, 0.1f}, R"({"rtt_ms":1,"sent_mb":0.10000000149011612,"type":"stats"})"},
      {event::File{file_event::Progress{"n", 1, 2, false}},
       R"({"event":{"done":1,"incoming":false,"name":"n","total":2,"type":"progress"},"type":"file"})"},
      {event::PermissionsChanged{{true, true, true}},
       R"({"perms":{"clipboard":true,"files":true,"input":true},"type":"permissions"})"},
      {event::UpdateNow{}, R"({"type":"update_now"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(engine_event_to_value(c.event).dump(), c.dump);
  }
  // The activity log masks the password this way.
  nlohmann::json v = engine_event_to_value(event::Online{"123456789", "secret"});
  v["password"] = "***";
  EXPECT_EQ(v.dump(), R"({"device_id":"123456789","password":"***","type":"online"})");
  // 4294967295 does not fit a signed 32-bit integer, so a writer that stored rtt_ms through one
  // would give a different number here.
  EXPECT_EQ(engine_event_to_value(event::Stats{4294967295u, 1})["rtt_ms"].get<std::uint64_t>(), 4294967295u);
  // A whole number of megabytes must still be stored as floating point, or it would print as 2 and
  // not 2.0.
  EXPECT_TRUE(engine_event_to_value(event::Stats{1, 2})["sent_mb"].is_number_float());
}

TEST(EngineEvent, ReaderAcceptsOtherForms) {
  struct Case {
    const char* text;
    EngineEvent event;
  };
  // Object members may come in any order, and members the variant does not use are ignored, even
  // when repeated or of a wrong type, as with sid in a log event. In the array form the tag comes
  // first and the fields follow in the order the writer uses. A file event's inner tag may also be
  // its position, so 2 selects Sent. sent_mb accepts integers and exponents: 18446744073709551616
  // is 2^64, past the integer range, but a float holds it exactly, and -1e300 narrows to minus
  // infinity.
  const std::vector<Case> cases = {
      {R"({"sid":"7","from":"x","type":"request"})", event::Request{"7", "x"}},
      {R"({"sid":"7","type":"request","from":"x"})", event::Request{"7", "x"}},
      {R"({"type":"update_now","x":[1,2]})", event::UpdateNow{}},
      {R"(["update_now"])", event::UpdateNow{}},
      {R"({"type":"account"})", event::Account{}},
      {R"({"type":"account","email":null})", event::Account{}},
      {R"({"type":"account","error":"e"})", event::Account{std::nullopt, "e"}},
      {R"({"type":"log","message":"a","level":3})", event::Log{"a"}},
      {R"({"type":"log","message":"a","x":1,"x":2,"Message":5})", event::Log{"a"}},
      {R"({"type":"log","sid":5,"message":"a"})", event::Log{"a"}},
      {R"({"type":"stats","rtt_ms":12,"sent_mb":3})", event::Stats{12, 3.0f}},
      {R"({"type":"stats","rtt_ms":4294967295,"sent_mb":-1e2})", event::Stats{4294967295u, -100.0f}},
      {R"({"type":"stats","rtt_ms":0,"sent_mb":1e39})", event::Stats{0, HUGE_VALF}},
      {R"({"type":"stats","rtt_ms":0,"sent_mb":-1e300})", event::Stats{0, -HUGE_VALF}},
      {R"({"type":"stats","rtt_ms":0,"sent_mb":18446744073709551616})", event::Stats{0, 18446744073709551616.0f}},
      {R"(["log","a"])", event::Log{"a"}},
      {R"(["stats",1,2.5])", event::Stats{1, 2.5f}},
      {R"(["account",null,"e"])", event::Account{std::nullopt, "e"}},
      {R"(["file",["sent","n",3]])", event::File{file_event::Sent{"n", 3}}},
      {R"(["file",{"size":3,"type":2,"name":"n"}])", event::File{file_event::Sent{"n", 3}}},
      {R"(["permissions",[true,false,true]])", event::PermissionsChanged{{true, false, true}}},
      {" {\"type\":\"log\",\"message\":\"a\"} \t\r\n", event::Log{"a"}},
      {R"({"type":"chat","from":"","text":"\u00e9\ud83d\ude00"})", event::Chat{"", "\xC3\xA9\xF0\x9F\x98\x80"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = engine_event_from_json(c.text);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.event);
  }
}

TEST(EngineEvent, ReaderRefusals) {
  struct Case {
    // A std::string and not a literal pointer, because the nesting case at the end of the table is
    // built at run time.
    std::string text;
    ReadErrorKind kind;
    // A fragment the message must contain. The default empty string is found in any message, so
    // rows without a fragment check the kind alone.
    const char* named = "";
  };
  // For rtt_ms the kind depends on how the number parses. 12.0 and 1e3 are floating-point tokens,
  // so they have the wrong type even though their values are whole. -1 and 4294967296 are integers
  // outside 32 bits, so they are out of range. 18446744073709551616 does not fit 64 bits, is
  // parsed as a double and is a wrong type again. Array lengths in messages leave out the tag:
  // ["log"] has 0 elements and ["log","a","b"] has 2. The text is parsed before members are
  // picked, so 1e999 fails even in an ignored member.
  const std::vector<Case> cases = {
      {R"("log")", ReadErrorKind::NotAnObject},
      {"5", ReadErrorKind::NotAnObject},
      {"null", ReadErrorKind::NotAnObject},
      {"true", ReadErrorKind::NotAnObject},
      {R"({"type":5,"message":"a"})", ReadErrorKind::TagNotString, "type"},
      {R"({"type":null})", ReadErrorKind::TagNotString, "type"},
      {R"([5,"a"])", ReadErrorKind::TagNotString},
      {R"({"type":"Log","message":"a"})", ReadErrorKind::UnknownTag, "Log"},
      {R"({"type":"log ","message":"a"})", ReadErrorKind::UnknownTag},
      {R"({"type":"nope"})", ReadErrorKind::UnknownTag, "nope"},
      {R"({"message":"a"})", ReadErrorKind::MissingTag, "type"},
      {R"({})", ReadErrorKind::MissingTag},
      {R"([])", ReadErrorKind::MissingTag},
      {R"({"type":"log","message":"a","type":"log"})", ReadErrorKind::DuplicateTag, "type"},
      // Tag problems come before field problems, wherever the tag stands.
      {R"({"message":5,"type":"nope"})", ReadErrorKind::UnknownTag},
      {R"({"type":"log"})", ReadErrorKind::MissingField, "`message`"},
      {R"({"type":"log","message":"a","message":"b"})", ReadErrorKind::DuplicateField, "`message`"},
      {R"({"type":"account","email":null,"email":"x"})", ReadErrorKind::DuplicateField, "`email`"},
      {R"({"type":"account","email":5})", ReadErrorKind::WrongType, "`email`"},
      {R"({"type":"request","sid":"1"})", ReadErrorKind::MissingField, "`from`"},
      {R"({"type":"request","from":"1"})", ReadErrorKind::MissingField, "`sid`"},
      {R"({"type":"online"})", ReadErrorKind::MissingField, "`device_id`"},
      {R"({"type":"stats","rtt_ms":12.0,"sent_mb":1})", ReadErrorKind::WrongType, "`rtt_ms`"},
      {R"({"type":"stats","rtt_ms":1e3,"sent_mb":1})", ReadErrorKind::WrongType, "`rtt_ms`"},
      {R"({"type":"stats","rtt_ms":-1,"sent_mb":1})", ReadErrorKind::OutOfRange, "`rtt_ms`"},
      {R"({"type":"stats","rtt_ms":4294967296,"sent_mb":1})", ReadErrorKind::OutOfRange, "`rtt_ms`"},
      {R"({"type":"stats","rtt_ms":18446744073709551616,"sent_mb":1})", ReadErrorKind::WrongType, "`rtt_ms`"},
      {R"({"type":"stats","rtt_ms":"1","sent_mb":1})", ReadErrorKind::WrongType, "`rtt_ms`"},
      {R"({"type":"stats","rtt_ms":1,"sent_mb":null})", ReadErrorKind::WrongType, "`sent_mb`"},
      {R"({"type":"stats","rtt_ms":1,"sent_mb":"1"})", ReadErrorKind::WrongType, "`sent_mb`"},
      {R"({"type":"stats","rtt_ms":1})", ReadErrorKind::MissingField, "`sent_mb`"},
      {R"({"type":"chat","from":"a","text":true})", ReadErrorKind::WrongType, "`text`"},
      {R"({"type":"permissions","perms":{"input":true,"files":true}})", ReadErrorKind::MissingField, "`clipboard`"},
      {R"({"type":"permissions","perms":null})", ReadErrorKind::WrongType, "`perms`"},
      {R"({"type":"file","event":{"type":"sent","name":"n"}})", ReadErrorKind::MissingField, "`size`"},
      {R"({"type":"file","event":{"type":"bogus"}})", ReadErrorKind::UnknownTag, "bogus"},
      {R"({"type":"file","event":{"type":9}})", ReadErrorKind::InvalidTagValue},
      {R"(["log"])", ReadErrorKind::ArrayTooShort, "0 elements"},
      {R"(["log","a","b"])", ReadErrorKind::ArrayTooLong, "2 elements"},
      {R"(["update_now",1])", ReadErrorKind::ArrayTooLong, "expected 0"},
      {R"(["account"])", ReadErrorKind::ArrayTooShort},
      {R"(["account",null])", ReadErrorKind::ArrayTooShort},
      {R"({"type":"log","message":"a"} x)", ReadErrorKind::TrailingCharacters},
      {R"({"type":"log","message":"a"}})", ReadErrorKind::TrailingCharacters},
      {R"({"type":"log","message":"a")", ReadErrorKind::Syntax},
      {R"({"type":"log","message":"a","x":1e999})", ReadErrorKind::Syntax},
      {"", ReadErrorKind::Syntax},
      {R"({"type":"log","message":"a","x":)" + std::string(127, '[') + std::string(127, ']') + "}",
       ReadErrorKind::NestingTooDeep},
  };
  for (const Case& c : cases) {
    // The nesting case is over 250 characters long, so the trace shows a prefix. Its 127 arrays
    // plus the enclosing object make 128 levels, which is refused; the check after the loop uses
    // 126 arrays, 127 levels in all, and passes. Levels inside an ignored member count too.
    SCOPED_TRACE(c.text.substr(0, 80));
    auto r = engine_event_from_json(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
    EXPECT_NE(r.error().message.find(c.named), std::string::npos) << r.error().message;
  }
  // 126 levels inside the event object still read.
  EXPECT_TRUE(engine_event_from_json(R"({"type":"log","message":"a","x":)" + std::string(126, '[') +
                                     std::string(126, ']') + "}"));
}

// ---- Engine commands ----

TEST(EngineCommand, EveryCommandWritesItsTextAndReadsBack) {
  struct Case {
    EngineCommand command;
    std::string text;
  };
  // Commands carry their tag in "cmd" where events use "type". Absent optionals are written as
  // null and not left out, as in set_unattended, set_account and join_support. A backslash, a
  // quote and a newline in a path are escaped like those in other strings, and non-ASCII path
  // characters stay as UTF-8.
  const std::vector<Case> cases = {
      {command::Accept{"7", {true, false, true}},
       R"({"cmd":"accept","sid":"7","perms":{"input":true,"files":false,"clipboard":true}})"},
      {command::Reject{"7"}, R"({"cmd":"reject","sid":"7"})"},
      {command::EndSession{}, R"({"cmd":"end_session"})"},
      {command::SendFile{"/home/u/r\xC3\xA9sum\xC3\xA9 \xE4\xB8\xAD.pdf"},
       "{\"cmd\":\"send_file\",\"path\":\"/home/u/r\xC3\xA9sum\xC3\xA9 \xE4\xB8\xAD.pdf\"}"},
      {command::SendFile{"C:\\a\"b\n"}, R"({"cmd":"send_file","path":"C:\\a\"b\n"})"},
      {command::SetUnattended{kSecret},
       R"({"cmd":"set_unattended","secret":{"salt":")" + kSecret.salt + R"(","hash":")" + kSecret.hash + R"("}})"},
      {command::SetUnattended{}, R"({"cmd":"set_unattended","secret":null})"},
      {command::SetAutoAccept{true}, R"({"cmd":"set_auto_accept","enabled":true})"},
      {command::SendChat{"hello\tthere"}, R"({"cmd":"send_chat","text":"hello\tthere"})"},
      {command::SetInputPaused{false}, R"({"cmd":"set_input_paused","paused":false})"},
      {command::SetPermissions{{false, true, false}},
       R"({"cmd":"set_permissions","perms":{"input":false,"files":true,"clipboard":false}})"},
      {command::SetDefaultPermissions{{true, true, true}},
       R"({"cmd":"set_default_permissions","perms":{"input":true,"files":true,"clipboard":true}})"},
      {command::RegeneratePassword{}, R"({"cmd":"regenerate_password"})"},
      {command::SetAccount{"tok"}, R"({"cmd":"set_account","token":"tok"})"},
      {command::SetAccount{}, R"({"cmd":"set_account","token":null})"},
      {command::SetAccountTrust{false}, R"({"cmd":"set_account_trust","enabled":false})"},
      {command::JoinSupport{"123", "please"}, R"({"cmd":"join_support","code":"123","note":"please"})"},
      {command::JoinSupport{std::nullopt, ""}, R"({"cmd":"join_support","code":null,"note":""})"},
  };
  // Works like the flags in the event test: a command added to the variant without a row here
  // makes the final loop fail.
  std::vector<bool> seen(std::variant_size_v<EngineCommand>);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    seen[c.command.index()] = true;
    // An opened outer object stands in the buffer first, as when a command is embedded in a larger
    // message. The result is not complete JSON on its own, so the reader below is given c.text and
    // not this buffer.
    std::string out = R"({"Command":)";
    // Unlike the event writer, this one returns a result that must be checked, because a path may
    // have no valid text form.
    ASSERT_TRUE(engine_command_to_json(c.command, out));
    EXPECT_EQ(out, R"({"Command":)" + c.text);  // appended to what the buffer held
    auto back = engine_command_from_json(c.text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c.command);
    // The tag strings must follow the order of the variant's alternatives, since the lookup result
    // is compared with index().
    EXPECT_EQ(engine_command_tag_from_str(engine_command_tag(c.command)), c.command.index());
  }
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "command " << i << " not covered";
}

TEST(EngineCommand, PathThatIsNotUtf8CannotBeWritten) {
  // In turn: a byte that never occurs in UTF-8, an encoded surrogate, an overlong two-byte form of
  // "/", and a three-byte sequence cut short. The s suffix makes the list one of std::string,
  // which the loop variable binds to.
  for (const std::string& bytes : {"/tmp/\xFF"s, "/tmp/\xED\xA0\x80"s, "/tmp/\xC0\xAF"s, "/tmp/\xE2\x82"s}) {
    std::string out;
    // Event text replaces such bytes with U+FFFD, but a path with a replaced character would name
    // a different file, so the command is refused instead. On POSIX systems std::filesystem::path
    // keeps the bytes it is given, so they reach the writer unchanged.
    auto r = engine_command_to_json(command::SendFile{std::filesystem::path(bytes)}, out);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("UTF-8"), std::string::npos);
  }
}

TEST(EngineCommand, ReaderAcceptsOtherForms) {
  struct Case {
    const char* text;
    EngineCommand command;
  };
  const std::vector<Case> cases = {
      {R"({"cmd":"end_session","sid":"x","perms":[1],"a":{"b":null}})", command::EndSession{}},
      {R"({"sid":"x","cmd":"reject"})", command::Reject{"x"}},
      {R"({"perms":{"clipboard":true,"input":false,"files":true,"monitor":2},"sid":"9","cmd":"accept"})",
       command::Accept{"9", {false, true, true}}},
      {R"({"cmd":"set_unattended","secret":null})", command::SetUnattended{}},
      {R"({"cmd":"set_unattended"})", command::SetUnattended{}},
      {R"({"cmd":"set_unattended","secret":{"hash":"","salt":""}})", command::SetUnattended{UnattendedSecret{}}},
      {R"({"cmd":"set_unattended","secret":["s","h"]})", command::SetUnattended{UnattendedSecret{"s", "h"}}},
      {R"({"cmd":"join_support","note":"n"})", command::JoinSupport{std::nullopt, "n"}},
      {R"({"cmd":"reject","sid":"1","x":1,"x":2})", command::Reject{"1"}},
      {R"({"cmd":"set_auto_accept","enabled":true,"text":5})", command::SetAutoAccept{true}},
      {R"(["end_session"])", command::EndSession{}},
      {R"(["reject","x"])", command::Reject{"x"}},
      {R"(["set_account",null])", command::SetAccount{}},
      {R"(["accept","1",[true,true,false]])", command::Accept{"1", {true, true, false}}},
      {R"(["join_support",null,"n"])", command::JoinSupport{std::nullopt, "n"}},
      {R"({"cmd":"send_file","path":"/a/\u00e9"})", command::SendFile{"/a/\xC3\xA9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = engine_command_from_json(c.text);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.command);
  }
}

TEST(EngineCommand, ReaderRefusals) {
  struct Case {
    const char* text;
    ReadErrorKind kind;
    const char* named = "";
  };
  // Command tag errors use the general kinds, unlike those of events: a missing cmd is
  // MissingField, a repeated one DuplicateField, a number WrongType, and a bare scalar is
  // WrongType too. Code that handles both readers cannot test for the same kinds. Field and tag
  // names are case-sensitive, so "Sid" counts as unknown and sid is then missing. An optional
  // field may be left out of an object but not of an array, where position gives the meaning:
  // ["set_account"] is too short.
  const Case cases[] = {
      {R"({"cmd":"reject"})", ReadErrorKind::MissingField, "`sid`"},
      {R"({"cmd":"accept"})", ReadErrorKind::MissingField, "`sid`"},
      {R"({"cmd":"accept","sid":"1"})", ReadErrorKind::MissingField, "`perms`"},
      {R"({"cmd":"join_support","code":"1"})", ReadErrorKind::MissingField, "`note`"},
      {R"({"cmd":"reject","Sid":"1"})", ReadErrorKind::MissingField, "`sid`"},
      {R"({"sid":"1"})", ReadErrorKind::MissingField, "`cmd`"},
      {R"([])", ReadErrorKind::MissingField, "`cmd`"},
      {R"({"cmd":"reject","sid":"1","sid":"2"})", ReadErrorKind::DuplicateField, "`sid`"},
      {R"({"cmd":"reject","sid":"1","cmd":"reject"})", ReadErrorKind::DuplicateField, "`cmd`"},
      {R"({"cmd":"set_account","token":null,"token":null})", ReadErrorKind::DuplicateField, "`token`"},
      {R"({"cmd":"Reject","sid":"1"})", ReadErrorKind::UnknownTag, "Reject"},
      {R"({"cmd":"reject ","sid":"1"})", ReadErrorKind::UnknownTag},
      {R"({"cmd":"set_permission"})", ReadErrorKind::UnknownTag},
      {R"({"cmd":3})", ReadErrorKind::WrongType, "cmd"},
      {R"({"cmd":"set_auto_accept","enabled":1})", ReadErrorKind::WrongType, "`enabled`"},
      {R"({"cmd":"set_auto_accept","enabled":"true"})", ReadErrorKind::WrongType, "`enabled`"},
      {R"({"cmd":"send_chat","text":null})", ReadErrorKind::WrongType, "`text`"},
      {R"({"cmd":"send_file","path":["a"]})", ReadErrorKind::WrongType, "`path`"},
      {R"({"cmd":"set_unattended","secret":"x"})", ReadErrorKind::WrongType, "`secret`"},
      {R"({"cmd":"set_unattended","secret":{"salt":"s"}})", ReadErrorKind::MissingField, "`hash`"},
      {R"({"cmd":"set_unattended","secret":{"salt":"s","hash":1}})", ReadErrorKind::WrongType, "`hash`"},
      {R"({"cmd":"accept","sid":"1","perms":{"input":true,"files":true,"clipboard":null}})", ReadErrorKind::WrongType,
       "`clipboard`"},
      {R"("end_session")", ReadErrorKind::WrongType},
      {"5", ReadErrorKind::WrongType},
      {"true", ReadErrorKind::WrongType},
      {"false", ReadErrorKind::WrongType},
      {"null", ReadErrorKind::WrongType},
      {R"(["reject"])", ReadErrorKind::ArrayTooShort},
      {R"(["set_account"])", ReadErrorKind::ArrayTooShort},
      {R"(["reject","a","b"])", ReadErrorKind::ArrayTooLong},
      {R"(["end_session",null])", ReadErrorKind::ArrayTooLong},
      {R"({"cmd":"end_session"} {})", ReadErrorKind::TrailingCharacters},
      {R"({"cmd":"end_session")", ReadErrorKind::Syntax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = engine_command_from_json(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
    EXPECT_NE(r.error().message.find(c.named), std::string::npos) << r.error().message;
  }
}

// ---- File events, permissions, unattended secret ----

TEST(FileEvent, CompactAndDocumentForms) {
  struct Case {
    FileEvent event;
    const char* compact;
    const char* document;
  };
  // The compact column has the tag first and the fields in writer order; the document column has
  // the same members sorted by name. Zero counts and the largest 64-bit size are written in full
  // in both.
  const std::vector<Case> cases = {
      {file_event::Progress{"n", 0, 0, false}, R"({"type":"progress","name":"n","done":0,"total":0,"incoming":false})",
       R"({"done":0,"incoming":false,"name":"n","total":0,"type":"progress"})"},
      {file_event::Received{"n", "/p", 5}, R"({"type":"received","name":"n","path":"/p","size":5})",
       R"({"name":"n","path":"/p","size":5,"type":"received"})"},
      {file_event::Sent{"n", 18446744073709551615u}, R"({"type":"sent","name":"n","size":18446744073709551615})",
       R"({"name":"n","size":18446744073709551615,"type":"sent"})"},
      {file_event::Failed{"n", "why", true}, R"({"type":"failed","name":"n","reason":"why","incoming":true})",
       R"({"incoming":true,"name":"n","reason":"why","type":"failed"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.compact);
    EXPECT_EQ(file_event_to_json(c.event), c.compact);
    EXPECT_EQ(file_event_to_value(c.event).dump(), c.document);
    // This reader works on a parsed value, so the text goes through parse_strict first. The array
    // order used elsewhere follows the compact column, not the sorted one.
    auto back = file_event_from_value(*parse_strict(c.compact));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c.event);
  }
}

TEST(FileEvent, ReaderCases) {
  struct Case {
    const char* text;
    std::optional<FileEvent> event;  // nullopt: refused with kind
    // Means nothing when event is set, since the kind is compared on the refusal branch alone.
    ReadErrorKind kind = ReadErrorKind::Syntax;
    const char* named = "";
  };
  // The tag may be a name or a position: 0 is progress, 2 is sent and 3 is failed. An integer
  // outside the list, such as 4 or -1, is InvalidTagValue, while 2.0 and true are WrongType
  // because they are not integers at all. An unknown name gets a message that lists the accepted
  // ones. A missing or repeated type is reported here as a field error, where the outer event
  // reader has its own tag kinds. done follows the same number rules as rtt_ms, but with a 64-bit
  // range.
  const std::vector<Case> cases = {
      {R"({"size":3,"type":"sent","name":"n","path":"/x"})", file_event::Sent{"n", 3}},
      {R"({"type":2,"name":"n","size":3})", file_event::Sent{"n", 3}},
      {R"({"type":0,"name":"n","done":1,"total":2,"incoming":true})", file_event::Progress{"n", 1, 2, true}},
      {R"(["progress","n",1,2,true])", file_event::Progress{"n", 1, 2, true}},
      {R"([3,"n","r",false])", file_event::Failed{"n", "r", false}},
      {R"({"type":"received","name":"n","path":"p","size":0,"done":"x"})", file_event::Received{"n", "p", 0}},
      {R"(["progress","n",1,2])", std::nullopt, ReadErrorKind::ArrayTooShort},
      {R"(["sent","n",1,2])", std::nullopt, ReadErrorKind::ArrayTooLong},
      {R"({"type":"sent","name":"n"})", std::nullopt, ReadErrorKind::MissingField, "`size`"},
      {R"({"type":"sent","name":"n","name":"m","size":1})", std::nullopt, ReadErrorKind::DuplicateField, "`name`"},
      {R"({"type":"sent","type":"sent","name":"n","size":1})", std::nullopt, ReadErrorKind::DuplicateField, "`type`"},
      {R"({"name":"n","size":1})", std::nullopt, ReadErrorKind::MissingField, "`type`"},
      {R"([])", std::nullopt, ReadErrorKind::MissingField, "`type`"},
      {R"({"type":4,"name":"n","size":1})", std::nullopt, ReadErrorKind::InvalidTagValue},
      {R"({"type":-1,"name":"n","size":1})", std::nullopt, ReadErrorKind::InvalidTagValue},
      {R"({"type":2.0,"name":"n","size":1})", std::nullopt, ReadErrorKind::WrongType},
      {R"({"type":true,"name":"n","size":1})", std::nullopt, ReadErrorKind::WrongType},
      {R"({"type":"Sent","name":"n","size":1})", std::nullopt, ReadErrorKind::UnknownTag, "`progress`, `received`"},
      {R"({"type":"progress","name":"n","done":-1,"total":2,"incoming":true})", std::nullopt, ReadErrorKind::OutOfRange,
       "`done`"},
      {R"({"type":"progress","name":"n","done":1.5,"total":2,"incoming":true})", std::nullopt, ReadErrorKind::WrongType,
       "`done`"},
      {R"({"type":"progress","name":"n","done":1e2,"total":2,"incoming":true})", std::nullopt, ReadErrorKind::WrongType,
       "`done`"},
      {R"({"type":"progress","name":"n","done":18446744073709551616,"total":2,"incoming":true})", std::nullopt,
       ReadErrorKind::WrongType, "`done`"},
      {R"({"type":"failed","name":"n","reason":"r","incoming":0})", std::nullopt, ReadErrorKind::WrongType,
       "`incoming`"},
      {R"("sent")", std::nullopt, ReadErrorKind::WrongType},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_strict(c.text);
    // Parsing has to succeed even for the rows that are refused, which shows that the refusal
    // comes from the record reader. It also means parse_strict keeps repeated members: a second
    // name gets through here and is reported as DuplicateField below.
    ASSERT_TRUE(v);
    auto r = file_event_from_value(*v);
    if (c.event) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, *c.event);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
      EXPECT_NE(r.error().message.find(c.named), std::string::npos) << r.error().message;
    }
  }
}

TEST(Permissions, Forms) {
  const Permissions all{true, true, true};
  EXPECT_EQ(permissions_to_json(all), R"({"input":true,"files":true,"clipboard":true})");
  EXPECT_EQ(permissions_to_value(all).dump(), R"({"clipboard":true,"files":true,"input":true})");
  // The second argument is the nesting level of the object itself, at two spaces a level. Members
  // are indented by level + 1 and the closing brace by level: 2 and 0 spaces at level 0, 4 and 2
  // at level 1. The opening brace gets no indent, because it follows a key on the same line.
  EXPECT_EQ(permissions_to_json_pretty({true, false, true}, 0),
            "{\n  \"input\": true,\n  \"files\": false,\n  \"clipboard\": true\n}");
  EXPECT_EQ(permissions_to_json_pretty({false, false, false}, 1),
            "{\n    \"input\": false,\n    \"files\": false,\n    \"clipboard\": false\n  }");
  // The indented form is what the document model prints for the same object at that level.
  nlohmann::ordered_json doc;
  // ordered_json keeps members in the order they were parsed, so input, files and clipboard stay
  // in writer order. The plain json type would sort them and the comparison would fail.
  doc["perms"] = nlohmann::ordered_json::parse(permissions_to_json({true, false, true}));
  EXPECT_EQ(doc.dump(2), "{\n  \"perms\": " + permissions_to_json_pretty({true, false, true}, 1) + "\n}");
}

TEST(Permissions, ReaderCases) {
  struct Case {
    const char* text;
    std::optional<Permissions> perms;
    ReadErrorKind kind = ReadErrorKind::Syntax;
  };
  // The three flags are required in both forms, with no default for a missing one. Numbers do not
  // convert to booleans, so 1 is refused. An unknown member is ignored, but a repeated known one
  // is an error even if its first value was good.
  const std::vector<Case> cases = {
      {R"({"clipboard":true,"files":false,"input":true})", Permissions{true, false, true}},
      {R"({"input":false,"files":true,"clipboard":false,"monitor":3})", Permissions{false, true, false}},
      {R"([true,false,false])", Permissions{true, false, false}},
      {R"({"input":true,"files":true})", std::nullopt, ReadErrorKind::MissingField},
      {R"({"input":true,"files":true,"clipboard":true,"input":false})", std::nullopt, ReadErrorKind::DuplicateField},
      {R"({"input":1,"files":true,"clipboard":true})", std::nullopt, ReadErrorKind::WrongType},
      {R"([true,false])", std::nullopt, ReadErrorKind::ArrayTooShort},
      {R"([true,false,true,true])", std::nullopt, ReadErrorKind::ArrayTooLong},
      {R"(true)", std::nullopt, ReadErrorKind::WrongType},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = permissions_from_value(*parse_strict(c.text));
    // A row with an expected value must read; a row with nullopt must be refused with the given
    // kind.
    if (c.perms) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, *c.perms);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
    }
  }
}

TEST(UnattendedSecret, Forms) {
  EXPECT_EQ(unattended_secret_to_json(kSecret),
            R"({"salt":")" + kSecret.salt + R"(","hash":")" + kSecret.hash + R"("})");
  // Levels work as for permissions: at level 1 the members get four spaces and the closing brace
  // two. Salt comes before hash, which is also the order of the array form.
  EXPECT_EQ(unattended_secret_to_json_pretty({"s", "h"}, 1), "{\n    \"salt\": \"s\",\n    \"hash\": \"h\"\n  }");
  EXPECT_EQ(unattended_secret_to_json_pretty({"", ""}, 0), "{\n  \"salt\": \"\",\n  \"hash\": \"\"\n}");
  auto back = unattended_secret_from_value(*parse_strict(unattended_secret_to_json(kSecret)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, kSecret);
  // Empty strings are valid content, and the result equals a default-constructed secret. Whether a
  // secret is present therefore has to be carried by the optional around it, not by its contents.
  auto empty = unattended_secret_from_value(*parse_strict(R"({"hash":"","salt":"","x":1})"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, UnattendedSecret{});
  EXPECT_EQ(unattended_secret_from_value(*parse_strict(R"({"salt":"a"})")).error().kind, ReadErrorKind::MissingField);
  EXPECT_EQ(unattended_secret_from_value(*parse_strict(R"(["a"])")).error().kind, ReadErrorKind::ArrayTooShort);
  // The record reader itself does not accept null; null is handled one level up, by the reader for
  // std::optional.
  EXPECT_EQ(unattended_secret_from_value(*parse_strict("null")).error().kind, ReadErrorKind::WrongType);
}

// The records serve as field types of other readers (host and settings files).
TEST(Records, AsFieldsOfAnotherReader) {
  auto v = parse_strict(R"({"perms":{"input":true,"files":false,"clipboard":true},"unattended":null,"x":1})");
  ASSERT_TRUE(v);
  Permissions perms;
  // Starts with a value so that the null in the text must actively clear it. An empty start would
  // also pass if the reader left the field untouched.
  std::optional<UnattendedSecret> unattended = kSecret;
  // Each field call ties a member name to a local variable, which bind_record fills in place. The
  // member x has no such binding and is ignored. The types of the variables choose the readers, so
  // perms goes through the permissions reader.
  ASSERT_TRUE(bind_record(*v, field("perms", perms), field("unattended", unattended)));
  EXPECT_EQ(perms, (Permissions{true, false, true}));
  EXPECT_EQ(unattended, std::nullopt);

  // An optional passes any non-null value on to the reader of its inner type, so the array form of
  // the secret works here too.
  auto secret = read_value<std::optional<UnattendedSecret>>(*parse_strict(R"(["s","h"])"));
  ASSERT_TRUE(secret);
  EXPECT_EQ(*secret, (UnattendedSecret{"s", "h"}));
  // Refusals from a record reader come through read_value with their kind unchanged.
  EXPECT_EQ(read_value<Permissions>(*parse_strict("[true]")).error().kind, ReadErrorKind::ArrayTooShort);
}

// settings.json, host.json and the saved passwords are read through one reader of their text.
TEST(SettingsFile, TextIsUtf8ThenOneStrictDocument) {
  struct Case {
    std::string text;
    bool read;
  };
  // The UTF-8 requirement covers member names as well as values, as the accepted second row shows
  // with a non-ASCII key. Whitespace around the document is allowed, but a second token after it
  // or a trailing comma is not. Empty text is refused, so a caller that treats an empty file as
  // having no settings must check for that first.
  const Case cases[] = {
      {R"({"a":1})", true},
      {"  {\"caf\xC3\xA9\":[true,null]}\n\t ", true},
      {R"({"a":"\u00e9\""})", true},
      {"{\"a\":\"\xFF\"}", false},          // not UTF-8
      {"{\"a\":\"\xED\xA0\x80\"}", false},  // a surrogate
      {"{\"a\":\"\xC3\"}", false},          // a cut sequence
      {R"({"a":1} x)", false},              // more than one document
      {R"({"a":1,})", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto value = parse_settings_file(c.text, "host.json");
    EXPECT_EQ(value.has_value(), c.read) << c.text;
    // Text that passes the UTF-8 check must give the same value as calling parse_strict on it
    // directly.
    if (c.read) EXPECT_EQ(*value, *parse_strict(c.text)) << c.text;
  }
  const auto refused = parse_settings_file("{\"a\":\"\xFF\"}", "settings.json");
  ASSERT_FALSE(refused);
  // Text that is not UTF-8 shares its kind with malformed JSON, so the message is what tells them
  // apart. It starts with the name given as the second argument.
  EXPECT_EQ(refused.error().kind, ReadErrorKind::Syntax);
  EXPECT_EQ(refused.error().message, "settings.json is not UTF-8 text");
}

}  // namespace
}  // namespace kestro
