#pragma once
// Strict JSON: a parsed value that keeps what the general document model throws away
// (every member of an object in order, repeats included, and whether a number was
// written as an integer), and helpers that bind such a value to a record's fields
// with one set of rules for every record reader:
//
//   - object form: members in any order; a member named like a field sets it, a second
//     one fails (duplicate field); other members are ignored, whatever their value, and
//     may repeat; afterwards the first required field without a member, in declaration
//     order, fails (missing field);
//   - array form: the fields' values in declaration order; fewer fail (array too short),
//     more fail (array too long); optional fields must be there too (null = none);
//   - each value must have the field's type (wrong type) and range (out of range).
//
// Typical reader:
//   Permissions p;
//   auto r = bind_record(value, field("input", p.input), field("files", p.files));

#include <cmath>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kestro {

// ---- Reader errors ----

enum class ReadErrorKind {
  Syntax,
  TrailingCharacters,
  NestingTooDeep,
  NotAnObject,  // an event that is neither object nor array (commands and records report WrongType)
  TagNotString,
  UnknownTag,
  InvalidTagValue,  // FileEvent tag index outside 0..3
  MissingTag,
  DuplicateTag,
  MissingField,
  DuplicateField,
  WrongType,
  OutOfRange,
  ArrayTooShort,
  ArrayTooLong,
};

struct ReadError {
  ReadErrorKind kind;
  std::string message;  // names the kind and the member or tag concerned; diagnostics only
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

inline std::unexpected<ReadError> read_fail(ReadErrorKind kind, std::string message) {
  return std::unexpected(ReadError{kind, std::move(message)});
}

// ---- Values ----

// A JSON number as it was written.
class StrictNumber {
 public:
  enum class Form : std::uint8_t {
    Unsigned,  // an integer from 0 to 2^64-1 (a "-0" is 0)
    Negative,  // an integer from -2^63 to -1
    Float,     // a fraction or an exponent, or an integer beyond the two ranges above
  };

  static StrictNumber from_unsigned(std::uint64_t v) { return StrictNumber(Form::Unsigned, true, v, 0, 0); }
  static StrictNumber from_negative(std::int64_t v) {
    if (v >= 0) return from_unsigned(static_cast<std::uint64_t>(v));
    return StrictNumber(Form::Negative, true, 0, v, 0);
  }
  static StrictNumber from_float(double v, bool written_as_integer) {
    return StrictNumber(Form::Float, written_as_integer, 0, 0, v);
  }

  Form form() const { return form_; }
  // Written without fraction and exponent (true for every Unsigned and Negative number).
  bool written_as_integer() const { return integer_text_; }
  bool is_negative() const { return form_ == Form::Negative || (form_ == Form::Float && std::signbit(float_)); }

  std::optional<std::uint64_t> as_u64() const {
    if (form_ == Form::Unsigned) return unsigned_;
    return std::nullopt;
  }
  std::optional<std::int64_t> as_i64() const {
    if (form_ == Form::Negative) return signed_;
    if (form_ == Form::Unsigned && unsigned_ <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(unsigned_);
    return std::nullopt;
  }
  // The nearest double.
  double as_double() const {
    switch (form_) {
      case Form::Unsigned:
        return static_cast<double>(unsigned_);
      case Form::Negative:
        return static_cast<double>(signed_);
      case Form::Float:
        break;
    }
    return float_;
  }
  // The nearest 32-bit float; a magnitude beyond its range becomes an infinity of its sign.
  float as_float() const;

  bool operator==(const StrictNumber&) const = default;

 private:
  StrictNumber(Form form, bool integer_text, std::uint64_t u, std::int64_t i, double d)
      : form_(form), integer_text_(integer_text), unsigned_(u), signed_(i), float_(d) {}

  Form form_;
  bool integer_text_;
  std::uint64_t unsigned_;
  std::int64_t signed_;
  double float_;
};

struct StrictMember;

class StrictValue {
 public:
  enum class Type : std::uint8_t { Null, Bool, Number, String, Array, Object };
  using Array = std::vector<StrictValue>;
  using Object = std::vector<StrictMember>;  // in written order, repeats included

  StrictValue() = default;  // null
  // Every constructor that builds the variant is defined below StrictMember: clang
  // instantiates the variant's clean-up code, and so Object's destructor, right there.
  explicit StrictValue(bool v);
  explicit StrictValue(StrictNumber v);
  explicit StrictValue(std::string v);
  explicit StrictValue(Array v);
  explicit StrictValue(Object v);
  StrictValue(const StrictValue&);
  StrictValue(StrictValue&&) noexcept;
  StrictValue& operator=(const StrictValue&);
  StrictValue& operator=(StrictValue&&) noexcept;
  ~StrictValue();

  Type type() const { return static_cast<Type>(data_.index()); }
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Bool; }
  bool is_number() const { return type() == Type::Number; }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }

  // Accessors; each requires the matching type.
  bool as_bool() const { return std::get<bool>(data_); }
  const StrictNumber& as_number() const { return std::get<StrictNumber>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const Array& elements() const { return std::get<Array>(data_); }
  Array& elements() { return std::get<Array>(data_); }
  const Object& members() const;
  Object& members();

  // The first member with this name, or null when there is none (objects only).
  const StrictValue* find(std::string_view name) const;

  // "null", "a boolean", "a number", "a string", "an array" or "an object" (for messages).
  std::string_view type_name() const;

  bool operator==(const StrictValue&) const;

 private:
  std::variant<std::monostate, bool, StrictNumber, std::string, Array, Object> data_;
};

struct StrictMember {
  std::string name;
  StrictValue value;
  bool operator==(const StrictMember&) const = default;
};

inline StrictValue::StrictValue(bool v) : data_(v) {}
inline StrictValue::StrictValue(StrictNumber v) : data_(v) {}
inline StrictValue::StrictValue(std::string v) : data_(std::move(v)) {}
inline StrictValue::StrictValue(Array v) : data_(std::move(v)) {}
inline StrictValue::StrictValue(Object v) : data_(std::move(v)) {}
inline StrictValue::StrictValue(const StrictValue&) = default;
inline StrictValue::StrictValue(StrictValue&&) noexcept = default;
inline StrictValue& StrictValue::operator=(const StrictValue&) = default;
inline StrictValue& StrictValue::operator=(StrictValue&&) noexcept = default;
inline StrictValue::~StrictValue() = default;
inline const StrictValue::Object& StrictValue::members() const { return std::get<Object>(data_); }
inline StrictValue::Object& StrictValue::members() { return std::get<Object>(data_); }
inline bool StrictValue::operator==(const StrictValue& other) const { return data_ == other.data_; }

// Arrays and objects may nest this deep, the outermost counted.
inline constexpr int kMaxJsonNesting = 127;

// Reads one JSON text: one value with only space, tab, line feed and carriage return
// around it. Fails with Syntax (not JSON, or a number beyond the range of a double),
// TrailingCharacters or NestingTooDeep.
ReadResult<StrictValue> parse_strict(std::string_view text);

// ---- Reading one value ----

// How one JSON value becomes a T: `static ReadResult<void> read(const StrictValue&, T&)`.
// Specialise it for a record to make it usable as a field type.
template <class T>
struct ValueReader;

namespace detail {
std::unexpected<ReadError> wrong_type(const StrictValue& value, std::string_view expected);
ReadResult<std::uint64_t> read_unsigned(const StrictValue& value, std::uint64_t max);
ReadResult<std::int64_t> read_signed(const StrictValue& value, std::int64_t min, std::int64_t max);
}  // namespace detail

template <>
struct ValueReader<std::string> {
  static ReadResult<void> read(const StrictValue& value, std::string& out) {
    if (!value.is_string()) return detail::wrong_type(value, "a string");
    out = value.as_string();
    return {};
  }
};

template <>
struct ValueReader<bool> {
  static ReadResult<void> read(const StrictValue& value, bool& out) {
    if (!value.is_bool()) return detail::wrong_type(value, "true or false");
    out = value.as_bool();
    return {};
  }
};

// Integers: only a number written without fraction and exponent. One outside T's range
// fails with OutOfRange; one beyond 64-bit range, like any other value, with WrongType.
template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
struct ValueReader<T> {
  static ReadResult<void> read(const StrictValue& value, T& out) {
    auto v = detail::read_unsigned(value, std::numeric_limits<T>::max());
    if (!v) return std::unexpected(std::move(v.error()));
    out = static_cast<T>(*v);
    return {};
  }
};

template <std::signed_integral T>
struct ValueReader<T> {
  static ReadResult<void> read(const StrictValue& value, T& out) {
    auto v = detail::read_signed(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    if (!v) return std::unexpected(std::move(v.error()));
    out = static_cast<T>(*v);
    return {};
  }
};

// Floats: any number, converted to the nearest value (beyond the range: an infinity).
template <std::floating_point T>
struct ValueReader<T> {
  static ReadResult<void> read(const StrictValue& value, T& out) {
    if (!value.is_number()) return detail::wrong_type(value, "a number");
    if constexpr (std::same_as<T, float>) {
      out = value.as_number().as_float();
    } else {
      out = static_cast<T>(value.as_number().as_double());
    }
    return {};
  }
};

// Optional: null is none; anything else is read as a T.
template <class T>
struct ValueReader<std::optional<T>> {
  static ReadResult<void> read(const StrictValue& value, std::optional<T>& out) {
    if (value.is_null()) {
      out.reset();
      return {};
    }
    T inner{};
    if (auto r = ValueReader<T>::read(value, inner); !r) return r;
    out = std::move(inner);
    return {};
  }
};

// Any value, kept as it is.
template <>
struct ValueReader<StrictValue> {
  static ReadResult<void> read(const StrictValue& value, StrictValue& out) {
    out = value;
    return {};
  }
};

// A whole value read as a T.
template <class T>
ReadResult<T> read_value(const StrictValue& value) {
  T out{};
  if (auto r = ValueReader<T>::read(value, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// ---- Binding fields ----

enum class Presence {
  Required,     // a missing member fails (object form)
  MayBeAbsent,  // a missing member leaves the target as it is (object form)
};

// One field of a record: its JSON name and where its value goes.
template <class T, class Reader = ValueReader<T>>
struct Field {
  std::string_view name;
  T* target;
  Presence presence;
  bool seen = false;

  ReadResult<void> read(const StrictValue& value) { return Reader::read(value, *target); }
};

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// A field read by ValueReader<T>; a std::optional may be absent, anything else is required.
template <class T>
Field<T> field(std::string_view name, T& target) {
  return Field<T>{name, &target, kIsOptional<T> ? Presence::MayBeAbsent : Presence::Required};
}
// A field that may be absent, keeping the target's value then.
template <class T>
Field<T> field_or_keep(std::string_view name, T& target) {
  return Field<T>{name, &target, Presence::MayBeAbsent};
}
// A field read by a reader of one's own (a type with a static read(const StrictValue&, T&)).
template <class Reader, class T>
Field<T, Reader> field_with(std::string_view name, T& target, Presence presence = Presence::Required) {
  return Field<T, Reader>{name, &target, presence};
}

namespace detail {
std::unexpected<ReadError> field_error(std::string_view name, ReadError inner);
std::unexpected<ReadError> duplicate_field(std::string_view name);
std::unexpected<ReadError> missing_field(std::string_view name);
std::unexpected<ReadError> array_too_short(std::size_t got, std::size_t want);
std::unexpected<ReadError> array_too_long(std::size_t got, std::size_t want);

template <class F>
ReadResult<void> bind_one(F& f, const StrictValue& value) {
  if (f.seen) return duplicate_field(f.name);
  f.seen = true;
  if (auto r = f.read(value); !r) return field_error(f.name, std::move(r.error()));
  return {};
}

template <class... Fields>
ReadResult<void> bind_members(const StrictValue::Object& members, const std::string_view* skip, Fields&... fields) {
  for (const StrictMember& m : members) {
    if (skip && m.name == *skip) continue;
    ReadResult<void> r;
    // The first field with this name takes the value; a name of no field is ignored.
    (void)((m.name == fields.name ? (r = bind_one(fields, m.value), true) : false) || ...);
    if (!r) return r;
  }
  ReadResult<void> r;
  (void)(((!fields.seen && fields.presence == Presence::Required) ? (r = missing_field(fields.name), true) : false) ||
         ...);
  return r;
}

template <class... Fields>
ReadResult<void> bind_elements(std::span<const StrictValue> elements, Fields&... fields) {
  constexpr std::size_t count = sizeof...(Fields);
  std::size_t next = 0;
  ReadResult<void> r;
  [[maybe_unused]] auto take = [&](auto& f) {
    if (next >= elements.size()) {
      r = array_too_short(elements.size(), count);
      return false;
    }
    r = bind_one(f, elements[next++]);
    return r.has_value();
  };
  (void)(take(fields) && ...);
  if (!r) return r;
  if (elements.size() > count) return array_too_long(elements.size(), count);
  return {};
}
}  // namespace detail

// Where the fields of one record come from: the members of an object (without the
// member that holds a tag, which its reader has already taken), or the elements of an
// array (after the tag).
class FieldSource {
 public:
  static FieldSource from_members(const StrictValue::Object& members) { return FieldSource(&members, {}, {}); }
  static FieldSource from_members_except(const StrictValue::Object& members, std::string_view tag_key) {
    return FieldSource(&members, {}, tag_key);
  }
  static FieldSource from_elements(std::span<const StrictValue> elements) { return FieldSource(nullptr, elements, {}); }

  template <class... Fields>
  ReadResult<void> bind(Fields&&... fields) const {
    if (members_) return detail::bind_members(*members_, skip_ ? &*skip_ : nullptr, fields...);
    return detail::bind_elements(elements_, fields...);
  }

  bool is_array_form() const { return members_ == nullptr; }

 private:
  FieldSource(const StrictValue::Object* members, std::span<const StrictValue> elements,
              std::optional<std::string_view> skip)
      : members_(members), elements_(elements), skip_(skip) {}

  const StrictValue::Object* members_;
  std::span<const StrictValue> elements_;
  std::optional<std::string_view> skip_;
};

// An untagged record: object form or array form; any other value fails with WrongType.
template <class... Fields>
ReadResult<void> bind_record(const StrictValue& value, Fields&&... fields) {
  if (value.is_object()) return FieldSource::from_members(value.members()).bind(fields...);
  if (value.is_array()) return FieldSource::from_elements(value.elements()).bind(fields...);
  return detail::wrong_type(value, "an object or an array");
}

}  // namespace kestro
