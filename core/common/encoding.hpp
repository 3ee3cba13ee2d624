#pragma once
// Byte/text encodings: hex (lowercase out, either case in), base64 (RFC 4648, with
// padding), percent-coding (RFC 3986, by Boost.URL).

#include <cstdint>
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
// Strict: padded to a multiple of 4, only the base64 alphabet, no white space.
std::optional<std::string> base64_decode(std::string_view text);

// Every byte outside the unreserved set (A-Z a-z 0-9 - . _ ~) as %XX.
std::string percent_encode(std::string_view text);
// None when a "%" is not followed by two hex digits.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace kestro
