/*
 * Words JSON values for type-mismatch messages and helps with StrictValue trees. invalid_type
 * describes the value it got through describe_json_value, which quotes strings with debug_quoted
 * and writes floating point numbers with float_text. strict_value_from_json copies an nlohmann
 * tree into a StrictValue one, which find_member can search by name. The functions share no state.
 */
#include "desktop/commands/json_text.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace kestro::desktop {

namespace {

// The string between double quotes, with quotes, backslashes and control characters
// escaped.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    // Unsigned, because plain char may be signed: a UTF-8 byte of 0x80 or more would then be
    // negative and be escaped as a control character below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

// Shifts the decimal point through the digit text instead of calculating, so no digit changes.
// 1.5e-07 has digits 15 and point 1 - 7 = -6, which gives 0.00000015; 1e+20 has digit 1 and point
// 21, which gives 1, twenty zeros and .0.
std::string float_text(double value) {
  // fmt's shortest round-trip form, then written out without an exponent.
  std::string shortest = fmt::format("{}", value);
  std::string sign;
  if (!shortest.empty() && shortest[0] == '-') {
    sign = "-";
    shortest.erase(0, 1);
  }
  int exponent = 0;
  if (auto e = shortest.find_first_of("eE"); e != std::string::npos) {
    exponent = std::atoi(shortest.c_str() + e + 1);
    shortest.resize(e);
  }
  std::string digits;
  // Number of digits before the decimal point; without a dot, that is all of them.
  int point = static_cast<int>(shortest.size());
  if (auto dot = shortest.find('.'); dot != std::string::npos) {
    point = static_cast<int>(dot);
    digits = shortest.substr(0, dot) + shortest.substr(dot + 1);
  } else {
    digits = shortest;
  }
  point += exponent;
  std::string text;
  if (point <= 0) {
    text = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    text = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    text = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  // One leading zero at most before the point.
  std::size_t lead = 0;
  while (lead + 1 < text.size() && text[lead] == '0' && text[lead + 1] != '.') ++lead;
  text.erase(0, lead);
  // fmt prints 3.0 as 3; the added .0 keeps it from reading as an integer.
  if (text.find('.') == std::string::npos) text += ".0";
  return sign + text;
}

std::string describe_json_value(const StrictValue& value) {
  switch (value.type()) {
    case StrictValue::Type::Null:
      return "unit value";
    case StrictValue::Type::Bool:
      return fmt::format("boolean `{}`", value.as_bool() ? "true" : "false");
    case StrictValue::Type::Number: {
      const StrictNumber& n = value.as_number();
      // Asked first, so integers above the int64 range are still printed as integers.
      if (auto u = n.as_u64()) return fmt::format("integer `{}`", *u);
      if (n.form() == StrictNumber::Form::Negative) return fmt::format("integer `{}`", *n.as_i64());
      return fmt::format("floating point `{}`", float_text(n.as_double()));
    }
    case StrictValue::Type::String:
      return "string " + debug_quoted(value.as_string());
    case StrictValue::Type::Array:
      return "sequence";
    case StrictValue::Type::Object:
      return "map";
  }
  return "value";
}

std::string invalid_type(const StrictValue& found, std::string_view wanted) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(found), wanted);
}

// Recurses once per nesting level, so stack use grows with the depth of the input.
StrictValue strict_value_from_json(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      return StrictValue(value.get<bool>());
    case nlohmann::json::value_t::number_unsigned:
      return StrictValue(StrictNumber::from_unsigned(value.get<std::uint64_t>()));
    case nlohmann::json::value_t::number_integer:
      return StrictValue(StrictNumber::from_negative(value.get<std::int64_t>()));
    case nlohmann::json::value_t::number_float:
      return StrictValue(StrictNumber::from_float(value.get<double>(), false));
    case nlohmann::json::value_t::string:
      return StrictValue(value.get<std::string>());
    case nlohmann::json::value_t::array: {
      StrictValue::Array elements;
      elements.reserve(value.size());
      for (const auto& element : value) elements.push_back(strict_value_from_json(element));
      return StrictValue(std::move(elements));
    }
    case nlohmann::json::value_t::object: {
      // nlohmann's default object keeps keys sorted and unique, so members arrive in key order,
      // not in that of the source text.
      StrictValue::Object members;
      members.reserve(value.size());
      for (const auto& [key, member] : value.items())
        members.push_back(StrictMember{key, strict_value_from_json(member)});
      return StrictValue(std::move(members));
    }
    default:
      return StrictValue();  // null, and the binary and discarded kinds no page sends
  }
}

// The loop runs on after a match, so the last of several members with the same name wins. The
// result points into the object and must not outlive it; null means no such member, or a value
// that is no object.
const StrictValue* find_member(const StrictValue& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const StrictValue* found = nullptr;
  for (const StrictMember& m : object.members())
    if (m.name == key) found = &m.value;
  return found;
}

}  // namespace kestro::desktop
