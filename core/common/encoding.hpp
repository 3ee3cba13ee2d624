#pragma once
// Byte/text encodings: hex (lowercase out, either case in), base64 (RFC 4648, with
// padding), percent-coding (RFC 3986, by Boost.URL), file URIs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestro {

std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);
// None for an odd length or a character that is not a hex digit.
std::optional<std::string> hex_decode(std::string_view text);

std::string base64_encode(std::string_view bytes);
std::string base64_encode(std::span<const std::uint8_t> bytes);
// Strict: padded to a multiple of 4, only the base64 alphabet, no white space, and
// the canonical form only (the bits past the data are zero).
std::optional<std::string> base64_decode(std::string_view text);

// Every byte outside the unreserved set (A-Z a-z 0-9 - . _ ~) as %XX.
std::string percent_encode(std::string_view text);
// None when a "%" is not followed by two hex digits.
std::optional<std::string> percent_decode(std::string_view text);

// "file:///a%20b" for the path "/a b": the path's bytes, each outside the unreserved
// set and "/" as %XX.
std::string file_uri(const std::filesystem::path& path);
// The path of a file URI ("file:///x", "file://localhost/x", "file:/x"); none for
// other URIs.
std::optional<std::string> path_from_file_uri(std::string_view uri);

}  // namespace kestro
