/*
 * Converts text one code point at a time with the helpers of common/utf8. Latin-1 needs no table,
 * because its 256 byte values equal the code points U+0000 to U+00FF.
 */
#include "clipboard/text_encoding.hpp"

#include <cstdint>

#include "common/utf8.hpp"

namespace kestro {

// The toolbox's policy: one U+FFFD for each maximal ill-formed part.
std::string sanitize_utf8(std::string_view bytes) { return to_valid_utf8(bytes); }

std::string latin1_to_utf8(std::string_view latin1) {
  std::string out;
  for (char c : latin1) append_utf8(out, static_cast<std::uint8_t>(c));
  return out;
}

std::string utf8_to_latin1(std::string_view utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    auto d = decode_utf8_at(utf8, i);
    if (!d) {
      // Stepping one byte past a failure keeps the loop moving; each skipped byte gives its own
      // '?'.
      out += '?';
      ++i;
      continue;
    }
    out += d->code_point <= 0xFF ? static_cast<char>(d->code_point) : '?';
    i += d->length;
  }
  return out;
}

}  // namespace kestro
