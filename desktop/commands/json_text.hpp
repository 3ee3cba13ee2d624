#pragma once
// How values found in a payload are named in argument errors, in the JSON reader's words.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "messages/strict_json.hpp"

namespace kestro::desktop {

// "unit value", "boolean `true`", "integer `5`", "floating point `30.5`",
// "string \"text\"", "sequence" or "map".
std::string describe_json_value(const StrictValue& value);

// "invalid type: {found}, expected {wanted}".
std::string invalid_type(const StrictValue& found, std::string_view wanted);

// A number as plain decimal text with at least one digit after a point ("1.0",
// "0.00000015", "100000000000000000000.0"), the shortest that reads back as the same
// double.
std::string float_text(double value);

// A document-model value as a payload value, integers kept apart from fractions. An
// nlohmann::json object keeps its keys sorted (byte order), so members come in that
// order, not the page's; repeated keys are already merged (the last one kept).
StrictValue strict_value_from_json(const nlohmann::json& value);

// A JSON member of this name in an object: the last one, as a document model keeps it.
const StrictValue* find_member(const StrictValue& object, std::string_view key);

}  // namespace kestro::desktop
