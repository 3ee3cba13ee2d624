#pragma once
// Hexadecimal text of bytes: two digits a byte, in byte order.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestro {

// Lowercase digits.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);

// Digits of either case; none for text of odd length or with any other character.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace kestro
