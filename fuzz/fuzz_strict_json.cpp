// The strict JSON reader against the library's own parser: both accept the same texts
// (apart from what the strict reader refuses on purpose: a byte order mark, a NUL byte,
// nesting beyond its limit), read the same value, and what is written back reads again.

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "messages/strict_json.hpp"

namespace {

using kestro::StrictNumber;
using kestro::StrictValue;

// The library's document for a strict value; a repeated member keeps its last value,
// as the library's parser does.
nlohmann::json to_reference(const StrictValue& value) {
  switch (value.type()) {
    case StrictValue::Type::Null:
      return nullptr;
    case StrictValue::Type::Bool:
      return value.as_bool();
    case StrictValue::Type::Number: {
      const StrictNumber& n = value.as_number();
      switch (n.form()) {
        case StrictNumber::Form::Unsigned:
          return *n.as_u64();
        case StrictNumber::Form::Negative:
          return *n.as_i64();
        case StrictNumber::Form::Float:
          return n.as_double();
      }
      break;
    }
    case StrictValue::Type::String:
      return value.as_string();
    case StrictValue::Type::Array: {
      auto out = nlohmann::json::array();
      for (const StrictValue& e : value.elements()) out.push_back(to_reference(e));
      return out;
    }
    case StrictValue::Type::Object: {
      auto out = nlohmann::json::object();
      for (const auto& m : value.members()) out[m.name] = to_reference(m.value);
      return out;
    }
  }
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = fuzz_text(data, size);
  auto strict = kestro::parse_strict(text);
  if (!strict && strict.error().kind == kestro::ReadErrorKind::NestingTooDeep) return 0;
  const bool refused_on_purpose = text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos;
  if (refused_on_purpose) {
    FUZZ_CHECK(!strict);
    return 0;
  }
  const bool reference_accepts = nlohmann::json::accept(text);
  if (strict.has_value() != reference_accepts) {
    std::fprintf(stderr, "strict: %s, reference: %s\n", strict ? "accepted" : strict.error().message.c_str(),
                 reference_accepts ? "accepted" : "refused");
  }
  FUZZ_CHECK(strict.has_value() == reference_accepts);
  if (!strict) return 0;

  const nlohmann::json reference = nlohmann::json::parse(text);
  const nlohmann::json ours = to_reference(*strict);
  FUZZ_CHECK(ours == reference);

  // Written back and read again: the same document.
  const std::string written = reference.dump();
  auto again = kestro::parse_strict(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(to_reference(*again) == reference);
  return 0;
}
