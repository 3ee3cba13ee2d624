#pragma once
// UTF-8 with one policy for ill-formed input (overlong forms, surrogates, code points
// above U+10FFFF, cut sequences): readers refuse it (is_utf8, decode_utf8 give false or
// none); where a text has to be shown or passed on anyway, to_valid_utf8 puts one
// U+FFFD in place of each maximal ill-formed subsequence (the Unicode recommendation).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestro {

struct DecodedCodePoint {
  char32_t code_point = 0;
  std::size_t length = 0;  // bytes of the sequence
};

// The well-formed sequence at offset i of text, or none (also when i is at the end).
std::optional<DecodedCodePoint> decode_utf8_at(std::string_view text, std::size_t i);

bool is_utf8(std::string_view text);

// All code points of text; none when it is not well-formed.
std::optional<std::u32string> decode_utf8(std::string_view text);

// Where no well-formed sequence starts at offset i: how many bytes one U+FFFD stands
// for (the maximal ill-formed subsequence, at least 1).
std::size_t ill_formed_utf8_length(std::string_view text, std::size_t i);

// text when it is well-formed; otherwise a copy with U+FFFD for each ill-formed part.
std::string to_valid_utf8(std::string_view text);

// How many code points text holds; each ill-formed part counts as one, as to_valid_utf8
// would write it.
std::size_t utf8_length(std::string_view text);

// Appends the UTF-8 form of a code point (a surrogate or a value above U+10FFFF
// appends U+FFFD).
void append_utf8(std::string& out, char32_t code_point);

// The Unicode White_Space property.
bool is_unicode_space(char32_t code_point);

// text without ASCII white space (space, tab, CR, LF) at either end.
std::string_view trim_ascii_space(std::string_view text);

// text without Unicode white space at either end; none when it is not well-formed.
std::optional<std::string_view> trim_unicode_space(std::string_view text);

}  // namespace kestro
