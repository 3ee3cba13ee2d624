/*
 * Checks the strict JSON reader from text to typed variables. The parser tests run `parse_strict`
 * over accepted and refused texts, then look at the resulting value tree: member order, string
 * decoding and the form each number keeps. The binding tests pass such a tree to `bind_record` or
 * a `FieldSource`, which fills local variables through field descriptions and reports the first
 * failure as an error kind plus a message. Most checks are table driven, so a new rule usually
 * means a new row.
 */
#include "messages/strict_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace kestro {
namespace {

// The innermost array is empty, so `depth` is exactly the number of open containers: a depth of 2
// gives `[[]]`.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The innermost value is the number 1, which opens no container, so `depth` again counts
// containers only: a depth of 2 gives `{"a":{"a":1}}`.
std::string nested_objects(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "{\"a\":";
  s += "1";
  s += std::string(depth, '}');
  return s;
}

// The nesting rows fix the limit at 127 open containers. Arrays and objects share that count: 127
// objects inside one array make 128 and are refused. The row with 100000 arrays expects an
// ordinary error, so depth has to be checked while descending, not after the whole tree has been
// built.
TEST(ParseStrict, AcceptsAndRefusesTexts) {
  struct Case {
    // A `std::string` rather than a `const char*`, because some rows hold a NUL byte.
    // `std::string("{}\0", 3)` keeps all three bytes, while a plain C string would end after `{}`
    // and turn the row into valid input.
    std::string text;
    std::optional<ReadErrorKind> error;  // nullopt: parses
  };
  const Case cases[] = {
      {"{}", {}},
      {" \t\r\n{\"a\":[1,2,{}]} \t\r\n", {}},
      {"[]", {}},
      {"\"text\"", {}},
      {"0", {}},
      {"-0", {}},
      {"null", {}},
      {"1.5e300", {}},
      {"18446744073709551616", {}},  // beyond 64 bits: kept as a float written as an integer
      {"", ReadErrorKind::Syntax},
      {"   ", ReadErrorKind::Syntax},
      {"{", ReadErrorKind::Syntax},
      {"{\"a\"}", ReadErrorKind::Syntax},
      {"{'a':1}", ReadErrorKind::Syntax},
      {"[1,]", ReadErrorKind::Syntax},
      {"01", ReadErrorKind::TrailingCharacters},  // the value 0, then more
      {"1e400", ReadErrorKind::Syntax},           // beyond the range of a double
      {"-1e400", ReadErrorKind::Syntax},          // likewise
      {"NaN", ReadErrorKind::Syntax},
      {"/* c */ {}", ReadErrorKind::Syntax},
      {"\xEF\xBB\xBF{}", ReadErrorKind::Syntax},  // a byte order mark is not white space
      {"\v{}", ReadErrorKind::Syntax},
      {"\"a\nb\"", ReadErrorKind::Syntax},          // raw control character in a string
      {"\"\xFF\"", ReadErrorKind::Syntax},          // not UTF-8
      {"\"\xED\xA0\x80\"", ReadErrorKind::Syntax},  // encoded surrogate
      {"{} x", ReadErrorKind::TrailingCharacters},
      {"{}{}", ReadErrorKind::TrailingCharacters},
      {"{}\v", ReadErrorKind::TrailingCharacters},
      {"1 2", ReadErrorKind::TrailingCharacters},
      {std::string("{}\0", 3), ReadErrorKind::TrailingCharacters},
      {std::string("{}\0{}", 5), ReadErrorKind::TrailingCharacters},
      {std::string("[1,\0]", 5), ReadErrorKind::Syntax},
      {std::string("\"a\0\"", 4), ReadErrorKind::Syntax},
      {nested_arrays(127), {}},
      {nested_arrays(128), ReadErrorKind::NestingTooDeep},
      {nested_objects(127), {}},
      {nested_objects(128), ReadErrorKind::NestingTooDeep},
      {"[" + nested_objects(127) + "]", ReadErrorKind::NestingTooDeep},
      {nested_arrays(100000), ReadErrorKind::NestingTooDeep},
  };
  for (const Case& c : cases) {
    // The trace is cut to 60 characters because the deepest row is 200000 characters long.
    SCOPED_TRACE(c.text.substr(0, 60));
    auto r = parse_strict(c.text);
    if (!c.error) {
      // The streamed part runs only when the expectation fails, which is just when `r` holds an
      // error to read.
      EXPECT_TRUE(r.has_value()) << r.error().message;
    } else {
      // An assertion that ends the test is needed here, since `error()` may not be called on a
      // result that holds a value.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, *c.error) << r.error().message;
      EXPECT_FALSE(r.error().message.empty());
    }
  }
}

TEST(ParseStrict, KeepsEveryMemberInOrder) {
  // The parser itself does not refuse repeated names. It keeps both `b` members in their places
  // and leaves the decision about duplicates to the binding step.
  auto v = parse_strict(R"({"b":1,"a":2,"b":"x","":null})");
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->is_object());
  const auto& m = v->members();
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].name, "b");
  EXPECT_EQ(m[1].name, "a");
  EXPECT_EQ(m[2].name, "b");
  EXPECT_EQ(m[2].value.as_string(), "x");
  EXPECT_EQ(m[3].name, "");
  EXPECT_TRUE(m[3].value.is_null());
  // With a repeated name, `find` returns the first match: the number 1, not the string "x". A name
  // that is absent gives a null pointer.
  ASSERT_NE(v->find("b"), nullptr);
  EXPECT_TRUE(v->find("b")->is_number());
  EXPECT_EQ(v->find("zz"), nullptr);
}

TEST(ParseStrict, NestedContainersAndStrings) {
  auto v = parse_strict(R"([{"k":[true,false,"\u00e9\n\"",[]]},-3])");
  ASSERT_TRUE(v);
  const auto& outer = v->elements();
  ASSERT_EQ(outer.size(), 2u);
  const auto& inner = outer[0].find("k")->elements();
  ASSERT_EQ(inner.size(), 4u);
  EXPECT_TRUE(inner[0].as_bool());
  EXPECT_FALSE(inner[1].as_bool());
  EXPECT_EQ(inner[2].as_string(), "\xC3\xA9\n\"");
  EXPECT_TRUE(inner[3].elements().empty());
  EXPECT_EQ(outer[1].as_number().as_i64(), -3);
}

// An integer text is Unsigned if it fits 64 unsigned bits, Negative if it is below zero and fits
// 64 signed bits, and Float otherwise. A fraction or an exponent makes it Float whatever the
// value, so `1e3` is not an integer here.
TEST(ParseStrict, KeepsTheFormOfNumbers) {
  using Form = StrictNumber::Form;
  struct Case {
    const char* text;
    Form form;
    // Kept apart from the form because the two can differ: 18446744073709551616 is stored as a
    // Float yet was written as an integer, while `5.0` is a Float that was not.
    bool integer_text;
    double value;
  };
  const Case cases[] = {
      {"0", Form::Unsigned, true, 0},
      {"-0", Form::Unsigned, true, 0},
      {"42", Form::Unsigned, true, 42},
      {"18446744073709551615", Form::Unsigned, true, 18446744073709551615.0},
      {"-1", Form::Negative, true, -1},
      {"-9223372036854775808", Form::Negative, true, -9223372036854775808.0},
      {"18446744073709551616", Form::Float, true, 18446744073709551616.0},
      {"-9223372036854775809", Form::Float, true, -9223372036854775809.0},
      {"5.0", Form::Float, false, 5},
      {"1e3", Form::Float, false, 1000},
      {"1E3", Form::Float, false, 1000},
      {"-2.5", Form::Float, false, -2.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_strict(c.text);
    ASSERT_TRUE(v);
    const StrictNumber& n = v->as_number();
    EXPECT_EQ(n.form(), c.form);
    EXPECT_EQ(n.written_as_integer(), c.integer_text);
    // Exact comparison works because the expected literals round the same way as the parsed text.
    // 18446744073709551615 and 18446744073709551616 both become the same double, so only the form
    // tells those rows apart.
    EXPECT_EQ(n.as_double(), c.value);
  }
  // The integer accessors return nothing when the value does not fit the requested type, instead
  // of wrapping it around.
  EXPECT_EQ(parse_strict("18446744073709551615")->as_number().as_u64(), 18446744073709551615u);
  EXPECT_EQ(parse_strict("18446744073709551615")->as_number().as_i64(), std::nullopt);
  EXPECT_EQ(parse_strict("-5")->as_number().as_u64(), std::nullopt);
}

TEST(StrictNumber, FloatConversionRoundsAndOverflowsToInfinity) {
  EXPECT_EQ(StrictNumber::from_float(0.1, false).as_float(), 0.1f);
  EXPECT_EQ(StrictNumber::from_unsigned(3).as_float(), 3.0f);
  EXPECT_EQ(StrictNumber::from_negative(-3).as_float(), -3.0f);
  // This double lies slightly above the largest float, but by less than half a float step, so it
  // rounds down to the maximum. 3.5e38 is further away than that and becomes infinity.
  EXPECT_EQ(StrictNumber::from_float(3.4028235e38 + 1e30, false).as_float(), std::numeric_limits<float>::max());
  EXPECT_EQ(StrictNumber::from_float(-3.4028235e38 - 1e30, false).as_float(), -std::numeric_limits<float>::max());
  EXPECT_EQ(StrictNumber::from_float(3.5e38, false).as_float(), HUGE_VALF);
  EXPECT_EQ(StrictNumber::from_float(1e39, false).as_float(), HUGE_VALF);
  EXPECT_EQ(StrictNumber::from_float(-1e300, false).as_float(), -HUGE_VALF);
  EXPECT_EQ(StrictNumber::from_float(1e-50, false).as_float(), 0.0f);
}

// ---- Field binding ----

struct Sample {
  std::string name;
  std::uint32_t count = 0;
  // Being a `std::optional` is what lets this field be absent or null in an object. The other
  // three are required.
  std::optional<std::string> note;
  bool flag = false;
};

// Parse errors and binding errors leave by the same route, so a table row can expect either. The
// sample is returned only after every field was bound, so a caller does not see a half-filled one.
ReadResult<Sample> read_sample(std::string_view text) {
  auto v = parse_strict(text);
  if (!v) return std::unexpected(v.error());
  Sample s;
  // The order of this list matters twice: it gives the position of each field in the array form,
  // and it decides which missing field is reported first.
  auto r =
      bind_record(*v, field("name", s.name), field("count", s.count), field("note", s.note), field("flag", s.flag));
  if (!r) return std::unexpected(r.error());
  return s;
}

TEST(BindRecord, AppliesTheFieldRules) {
  struct Case {
    const char* text;
    std::optional<ReadErrorKind> error;
    const char* named = "";  // a text the error message must hold
  };
  // For `count`, the form of the number is judged before its range. 1.0, 1e1 and
  // 18446744073709551616 are Floats and give WrongType, while -1 and 4294967296 are integers
  // outside 32 unsigned bits and give OutOfRange. In the array form, elements are read before
  // surplus ones are noticed, so `[5,1,null,false,0]` fails on `name` and not on its length.
  const Case cases[] = {
      {R"({"name":"a","count":1,"note":"n","flag":true})", {}},
      {R"({"flag":true,"note":null,"count":1,"name":"a"})", {}},
      {R"({"name":"a","count":1,"flag":true})", {}},                 // optional absent
      {R"({"name":"a","count":1,"flag":true,"x":1,"x":[{}]})", {}},  // unknown repeated
      {R"({"name":"a","count":1,"flag":true,"Name":5})", {}},        // names compared exactly
      {R"(["a",1,null,false])", {}},
      {R"({"count":1,"flag":true})", ReadErrorKind::MissingField, "`name`"},
      {R"({"flag":true})", ReadErrorKind::MissingField, "`name`"},  // first missing in order
      {R"({"name":"a","count":1})", ReadErrorKind::MissingField, "`flag`"},
      {R"({"name":"a","name":"b","count":1,"flag":true})", ReadErrorKind::DuplicateField, "`name`"},
      {R"({"name":"a","count":1,"flag":true,"note":null,"note":"x"})", ReadErrorKind::DuplicateField, "`note`"},
      {R"({"name":5,"count":1,"flag":true})", ReadErrorKind::WrongType, "`name`"},
      {R"({"name":"a","count":"1","flag":true})", ReadErrorKind::WrongType, "`count`"},
      {R"({"name":"a","count":1.0,"flag":true})", ReadErrorKind::WrongType, "`count`"},
      {R"({"name":"a","count":1e1,"flag":true})", ReadErrorKind::WrongType, "`count`"},
      {R"({"name":"a","count":18446744073709551616,"flag":true})", ReadErrorKind::WrongType, "`count`"},
      {R"({"name":"a","count":-1,"flag":true})", ReadErrorKind::OutOfRange, "`count`"},
      {R"({"name":"a","count":4294967296,"flag":true})", ReadErrorKind::OutOfRange, "`count`"},
      {R"({"name":"a","count":1,"flag":1})", ReadErrorKind::WrongType, "`flag`"},
      {R"({"name":"a","count":1,"flag":"true"})", ReadErrorKind::WrongType, "`flag`"},
      {R"({"name":"a","count":1,"flag":true,"note":7})", ReadErrorKind::WrongType, "`note`"},
      {R"(["a",1,null])", ReadErrorKind::ArrayTooShort},
      {R"(["a",1])", ReadErrorKind::ArrayTooShort},  // optional fields are not optional in the array form
      {R"([])", ReadErrorKind::ArrayTooShort},
      {R"(["a",1,null,false,0])", ReadErrorKind::ArrayTooLong},
      {R"([5,1,null,false,0])", ReadErrorKind::WrongType, "`name`"},  // elements are read in order
      {R"("a")", ReadErrorKind::WrongType},
      {R"(null)", ReadErrorKind::WrongType},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_sample(c.text);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << r.error().message;
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, *c.error) << r.error().message;
      EXPECT_NE(r.error().message.find(c.named), std::string::npos) << r.error().message;
    }
  }
  // Checks the stored values, which the table does not. The members come in another order than the
  // fields, `count` is the largest 32-bit value, and `name2` must not be taken for `name`.
  auto full = read_sample(R"({"flag":true,"note":"n","count":4294967295,"name":"a","name2":1})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->name, "a");
  EXPECT_EQ(full->count, 4294967295u);
  EXPECT_EQ(full->note, "n");
  EXPECT_TRUE(full->flag);
}

// A custom reader is a type with a static `read` of this shape. It builds on the standard `int`
// reader and adds one rule of its own.
struct Even {
  static ReadResult<void> read(const StrictValue& v, int& out) {
    // The type and range errors of the plain reader must return first, since `out` can be tested
    // for evenness only once it has been set. It follows that `out` already holds the odd number
    // when that is refused.
    if (auto r = ValueReader<int>::read(v, out); !r) return r;
    if (out % 2 != 0) return read_fail(ReadErrorKind::OutOfRange, "odd");
    return {};
  }
};

TEST(BindRecord, KeepAndCustomReaders) {
  int number = 7;
  std::string text = "default";
  auto v = parse_strict(R"({"n":4})");
  ASSERT_TRUE(v);
  // The text has no member `t`, so `field_or_keep` leaves the variable at its earlier value where
  // a plain `field` would report MissingField.
  ASSERT_TRUE(bind_record(*v, field_with<Even>("n", number), field_or_keep("t", text)));
  EXPECT_EQ(number, 4);
  EXPECT_EQ(text, "default");

  auto odd = parse_strict(R"({"n":3})");
  auto r = bind_record(*odd, field_with<Even>("n", number));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ReadErrorKind::OutOfRange);
  // The reader says only "odd". The binding step puts the field name in front, so custom readers
  // need not know which field they serve.
  EXPECT_EQ(r.error().message, "field `n`: odd");
}

TEST(FieldSource, SkipsTheTagMember) {
  auto v = parse_strict(R"({"t":"x","a":"1","t":"y"})");
  ASSERT_TRUE(v);
  std::string a, t;
  // Binds from a member list instead of a whole value, which suits a record whose tag sits among
  // its own fields.
  ASSERT_TRUE(FieldSource::from_members_except(v->members(), "t").bind(field("a", a)));
  EXPECT_EQ(a, "1");
  // Without the skip, a field named like the tag would see both members.
  auto r = FieldSource::from_members(v->members()).bind(field("t", t));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ReadErrorKind::DuplicateField);
}

TEST(ValueReaders, SignedAndFloatingFields) {
  auto v = parse_strict(R"([-5, 2.5, 1e39, 3])");
  ASSERT_TRUE(v);
  std::int32_t i = 0;
  double d = 0;
  float f = 0;
  float g = 0;
  // The value is an array, so fields match by position and the names serve only for error
  // messages. 1e39 fits a double but not a float, and is accepted as infinity rather than refused.
  // The integer 3 is accepted for a floating field.
  ASSERT_TRUE(bind_record(*v, field("i", i), field("d", d), field("f", f), field("g", g)));
  EXPECT_EQ(i, -5);
  EXPECT_EQ(d, 2.5);
  EXPECT_EQ(f, HUGE_VALF);
  EXPECT_EQ(g, 3.0f);
  std::int8_t small = 0;
  auto big = parse_strict("[200]");
  // Integers do not get that leniency: 200 is above the 127 an `int8_t` can hold, so it is an
  // error.
  EXPECT_EQ(bind_record(*big, field("s", small)).error().kind, ReadErrorKind::OutOfRange);
  auto null_float = parse_strict("[null]");
  // Null is not read as NaN or zero for a required floating field.
  EXPECT_EQ(bind_record(*null_float, field("f", f)).error().kind, ReadErrorKind::WrongType);
}

}  // namespace
}  // namespace kestro
