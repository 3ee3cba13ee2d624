#pragma once
// For the tests that check a page's protocol table (a ui/*-protocol.js file holding
// `const table = {...}` in plain JSON) against the C++ records.

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/tests/test_files.hpp"

namespace kestro::testing {

// The table's literal, read as JSON; null when the file holds none.
inline nlohmann::json page_protocol_table(const std::filesystem::path& script) {
  const std::string text = slurp(script);
  const auto start = text.find("const table = {");
  if (start == std::string::npos) return nullptr;
  const auto open = text.find('{', start);
  int depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    if (text[i] == '{') ++depth;
    if (text[i] == '}' && --depth == 0) return nlohmann::json::parse(text.substr(open, i - open + 1), nullptr, false);
  }
  return nullptr;
}

using SortedShapes = std::map<std::string, std::vector<std::string>>;

// A direction's messages, each with its member names sorted: from the records' shapes
// ({type, members}) ...
template <class Shape>
SortedShapes sorted_shapes(const std::vector<Shape>& shapes) {
  SortedShapes out;
  for (const auto& shape : shapes) {
    auto& members = out[std::string(shape.type)];
    members.assign(shape.members.begin(), shape.members.end());
    std::ranges::sort(members);
  }
  return out;
}

// ... and from the table's direction object (type -> member names).
inline SortedShapes sorted_shapes(const nlohmann::json& direction) {
  SortedShapes out;
  if (!direction.is_object()) return out;
  for (const auto& [type, members] : direction.items()) {
    auto& names = out[type];
    if (members.is_array())
      for (const auto& name : members) names.push_back(name.is_string() ? name.get<std::string>() : name.dump());
    std::ranges::sort(names);
  }
  return out;
}

}  // namespace kestro::testing
