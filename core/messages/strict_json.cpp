#include "messages/strict_json.hpp"

#include <fmt/format.h>

#include <cfloat>
#include <nlohmann/json.hpp>

namespace kestro {

float StrictNumber::as_float() const {
  switch (form_) {
    case Form::Unsigned:
      return static_cast<float>(unsigned_);
    case Form::Negative:
      return static_cast<float>(signed_);
    case Form::Float:
      break;
  }
  // Converting an out-of-range double is undefined, so round at the edge by hand: from
  // half an ulp above the largest float on, the nearest value is the infinity.
  const double magnitude = std::fabs(float_);
  if (magnitude > static_cast<double>(FLT_MAX)) {
    const double half_ulp = std::ldexp(1.0, 127 - 24);
    const float edge = magnitude < static_cast<double>(FLT_MAX) + half_ulp ? FLT_MAX : HUGE_VALF;
    return std::signbit(float_) ? -edge : edge;
  }
  return static_cast<float>(float_);
}

const StrictValue* StrictValue::find(std::string_view name) const {
  for (const StrictMember& m : members()) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

std::string_view StrictValue::type_name() const {
  switch (type()) {
    case Type::Null:
      return "null";
    case Type::Bool:
      return "a boolean";
    case Type::Number:
      if (as_number().written_as_integer()) return "an integer";
      return "a number with fraction or exponent";
    case Type::String:
      return "a string";
    case Type::Array:
      return "an array";
    case Type::Object:
      return "an object";
  }
  return "a value";
}

namespace {

// Builds a StrictValue from the parser's events. Containers are filled in place: the
// stack points at the open arrays and objects, and only the innermost one grows, so
// the pointers stay valid.
class StrictBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return put(StrictValue()); }
  bool boolean(bool v) { return put(StrictValue(v)); }
  bool number_integer(json::number_integer_t v) { return put(StrictValue(StrictNumber::from_negative(v))); }
  bool number_unsigned(json::number_unsigned_t v) { return put(StrictValue(StrictNumber::from_unsigned(v))); }
  bool number_float(json::number_float_t v, const std::string& text) {
    // An integer beyond the 64-bit ranges arrives here too; its text has neither
    // fraction nor exponent.
    const bool integer_text = text.find_first_of(".eE") == std::string::npos;
    return put(StrictValue(StrictNumber::from_float(v, integer_text)));
  }
  bool string(std::string& v) { return put(StrictValue(std::move(v))); }
  bool binary(json::binary_t&) { return false; }  // not produced by the JSON text parser

  bool start_object(std::size_t) { return open(StrictValue(StrictValue::Object{})); }
  bool key(std::string& name) {
    stack_.back()->members().push_back(StrictMember{std::move(name), StrictValue()});
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(StrictValue(StrictValue::Array{})); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (error_) return false;
    if (root_complete_) {
      error_ = ReadError{ReadErrorKind::TrailingCharacters,
                         fmt::format("trailing characters after the value at byte {}", position)};
    } else {
      error_ = ReadError{ReadErrorKind::Syntax, ex.what()};
    }
    return false;
  }

  ReadResult<StrictValue> finish(bool ok) {
    if (error_) return std::unexpected(std::move(*error_));
    if (!ok || !root_complete_) return read_fail(ReadErrorKind::Syntax, "incomplete JSON text");
    return std::move(root_);
  }

 private:
  // Places a finished or newly opened value where it belongs and returns it.
  StrictValue* place(StrictValue&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    StrictValue* parent = stack_.back();
    if (parent->is_array()) {
      parent->elements().push_back(std::move(v));
      return &parent->elements().back();
    }
    StrictValue& slot = parent->members().back().value;
    slot = std::move(v);
    return &slot;
  }

  bool put(StrictValue&& v) {
    place(std::move(v));
    if (stack_.empty()) root_complete_ = true;
    return true;
  }

  bool open(StrictValue&& container) {
    if (stack_.size() >= static_cast<std::size_t>(kMaxJsonNesting)) {
      error_ = ReadError{ReadErrorKind::NestingTooDeep,
                         fmt::format("arrays and objects nested deeper than {} levels", kMaxJsonNesting)};
      return false;
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    if (stack_.empty()) root_complete_ = true;
    return true;
  }

  StrictValue root_;
  std::vector<StrictValue*> stack_;
  bool root_complete_ = false;
  std::optional<ReadError> error_;
};

}  // namespace

namespace {

ReadResult<StrictValue> parse_json_text(std::string_view text) {
  StrictBuilder builder;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& ex) {
    // The SAX path reports through parse_error; this only guards against allocation failure.
    return read_fail(ReadErrorKind::Syntax, ex.what());
  }
  return builder.finish(ok);
}

}  // namespace

ReadResult<StrictValue> parse_strict(std::string_view text) {
  // The library's parser would skip a byte order mark; only white space may precede the value.
  if (text.starts_with("\xEF\xBB\xBF")) return read_fail(ReadErrorKind::Syntax, "byte order mark before the value");
  // It also takes a NUL byte for the end of the text. No NUL may stand anywhere in JSON,
  // so read up to it, and whatever reads there has characters behind it.
  const std::size_t nul = text.find('\0');
  if (nul == std::string_view::npos) return parse_json_text(text);
  auto head = parse_json_text(text.substr(0, nul));
  if (!head) return head;
  return read_fail(ReadErrorKind::TrailingCharacters,
                   fmt::format("trailing characters after the value at byte {}", nul));
}

namespace detail {

std::unexpected<ReadError> wrong_type(const StrictValue& value, std::string_view expected) {
  return read_fail(ReadErrorKind::WrongType,
                   fmt::format("wrong type: expected {}, found {}", expected, value.type_name()));
}

ReadResult<std::uint64_t> read_unsigned(const StrictValue& value, std::uint64_t max) {
  if (!value.is_number() || !value.as_number().written_as_integer()) return wrong_type(value, "an integer");
  const StrictNumber& n = value.as_number();
  switch (n.form()) {
    case StrictNumber::Form::Unsigned:
      if (*n.as_u64() > max)
        return read_fail(ReadErrorKind::OutOfRange, fmt::format("{} is above {}", *n.as_u64(), max));
      return *n.as_u64();
    case StrictNumber::Form::Negative:
      return read_fail(ReadErrorKind::OutOfRange, fmt::format("{} is negative", *n.as_i64()));
    case StrictNumber::Form::Float:
      break;
  }
  return wrong_type(value, "an integer within 64 bits");
}

ReadResult<std::int64_t> read_signed(const StrictValue& value, std::int64_t min, std::int64_t max) {
  if (!value.is_number() || !value.as_number().written_as_integer()) return wrong_type(value, "an integer");
  const StrictNumber& n = value.as_number();
  if (n.form() == StrictNumber::Form::Float) return wrong_type(value, "an integer within 64 bits");
  if (n.form() == StrictNumber::Form::Unsigned && !n.as_i64())
    return read_fail(ReadErrorKind::OutOfRange, fmt::format("{} is above {}", *n.as_u64(), max));
  const std::int64_t v = *n.as_i64();
  if (v < min || v > max) return read_fail(ReadErrorKind::OutOfRange, fmt::format("{} is outside {}..{}", v, min, max));
  return v;
}

std::unexpected<ReadError> field_error(std::string_view name, ReadError inner) {
  inner.message = fmt::format("field `{}`: {}", name, inner.message);
  return std::unexpected(std::move(inner));
}

std::unexpected<ReadError> duplicate_field(std::string_view name) {
  return read_fail(ReadErrorKind::DuplicateField, fmt::format("duplicate field `{}`", name));
}

std::unexpected<ReadError> missing_field(std::string_view name) {
  return read_fail(ReadErrorKind::MissingField, fmt::format("missing field `{}`", name));
}

std::unexpected<ReadError> array_too_short(std::size_t got, std::size_t want) {
  return read_fail(ReadErrorKind::ArrayTooShort, fmt::format("array too short: {} elements, expected {}", got, want));
}

std::unexpected<ReadError> array_too_long(std::size_t got, std::size_t want) {
  return read_fail(ReadErrorKind::ArrayTooLong, fmt::format("array too long: {} elements, expected {}", got, want));
}

}  // namespace detail
}  // namespace kestro
