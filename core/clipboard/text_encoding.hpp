#pragma once
// Small text conversions the clipboard needs: UTF-8 repair, Latin-1 (the X STRING
// type) and file URIs (text/uri-list).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestro {

// Valid UTF-8: every ill-formed sequence becomes U+FFFD.
std::string sanitize_utf8(std::string_view bytes);
std::string latin1_to_utf8(std::string_view latin1);
// Characters outside Latin-1 become '?'.
std::string utf8_to_latin1(std::string_view utf8);

// "file:///a%20b" for the path "/a b".
std::string file_uri(const std::filesystem::path& path);
// The path of a file URI ("file:///x", "file://localhost/x", "file:/x"); none for
// other URIs.
std::optional<std::string> path_from_file_uri(std::string_view uri);

}  // namespace kestro
