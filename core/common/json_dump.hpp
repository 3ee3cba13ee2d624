#pragma once
// The one compact JSON writer for messages built as nlohmann::json: no white space,
// never throws; a string that is not UTF-8 is written with U+FFFD in place of each
// ill-formed part (as common/utf8.hpp's to_valid_utf8 would). The writers that build
// their text by hand escape strings with append_json_string, which writes the same bytes.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kestro {

inline std::string json_dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// One string as JSON (quotes included), byte for byte as json_dump writes it: the two
// short escapes for quote and backslash, \b \f \n \r \t, \u00xx for the other control
// characters, everything else as it is; bytes that are not UTF-8 become U+FFFD, one for
// each ill-formed part.
void append_json_string(std::string& out, std::string_view utf8);

}  // namespace kestro
