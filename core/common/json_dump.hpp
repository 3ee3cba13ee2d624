#pragma once
// The one compact JSON writer for messages built as nlohmann::json: no white space,
// never throws; a string that is not UTF-8 is written with U+FFFD in place of each
// ill-formed part (as common/utf8.hpp's to_valid_utf8 would).

#include <nlohmann/json.hpp>
#include <string>

namespace kestro {

inline std::string json_dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kestro
