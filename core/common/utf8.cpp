/*
 * Reads, checks, repairs, trims and writes UTF-8. decode_utf8_at takes one sequence at a byte
 * offset and holds the rules of well-formedness; the functions that need code points walk a text
 * by adding the length it returns. Where it gives none, to_valid_utf8 and utf8_length ask
 * ill_formed_utf8_length how far to skip, while is_utf8, decode_utf8 and trim_unicode_space give
 * up. Both functions carry the same byte ranges, which must change together or decoding and
 * skipping would disagree.
 */
#include "common/utf8.hpp"

namespace kestro {

std::optional<DecodedCodePoint> decode_utf8_at(std::string_view text, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  if (i >= n) return std::nullopt;
  const unsigned char c = p[i];
  if (c < 0x80) return DecodedCodePoint{c, 1};
  std::size_t length = 0;
  char32_t value = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  // C0 and C1 are left out because they could only encode values below 0x80, which have a one-byte
  // form.
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
    value = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    value = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    value = c & 0x07;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return std::nullopt;
  }
  // Checked before a later byte is read, so the accesses below stay inside text.
  if (i + length > n) return std::nullopt;
  if (p[i + 1] < lo || p[i + 1] > hi) return std::nullopt;
  // A continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
  value = (value << 6) | (p[i + 1] & 0x3F);
  for (std::size_t k = 2; k < length; ++k) {
    if (p[i + k] < 0x80 || p[i + k] > 0xBF) return std::nullopt;
    value = (value << 6) | (p[i + k] & 0x3F);
  }
  return DecodedCodePoint{value, length};
}

bool is_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto d = decode_utf8_at(text, i);
    if (!d) return false;
    i += d->length;
  }
  return true;
}

std::optional<std::u32string> decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto d = decode_utf8_at(text, i);
    if (!d) return std::nullopt;
    out.push_back(d->code_point);
    i += d->length;
  }
  return out;
}

// i must be below text.size(), as p[i] is read unchecked. The count covers the lead byte and the
// bytes after it that could still continue it: E2 82 41 gives 2, leaving 41 to be decoded by
// itself, and E0 80 gives 1.
std::size_t ill_formed_utf8_length(std::string_view text, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char c = p[i];
  std::size_t length = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t k = 1;
  for (; k < length && i + k < text.size(); ++k) {
    const unsigned char b = p[i + k];
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
  }
  return k;
}

std::string to_valid_utf8(std::string_view text) {
  if (is_utf8(text)) return std::string(text);
  std::string out;
  // A stray byte grows to three, so the 8 spare bytes cover four of them; beyond that the string
  // reallocates.
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    if (auto d = decode_utf8_at(text, i)) {
      out.append(text.substr(i, d->length));
      i += d->length;
    } else {
      out += "\xEF\xBF\xBD";
      i += ill_formed_utf8_length(text, i);
    }
  }
  return out;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    const auto d = decode_utf8_at(text, i);
    i += d ? d->length : ill_formed_utf8_length(text, i);
  }
  return count;
}

void append_utf8(std::string& out, char32_t cp) {
  // Replaced before the width is chosen, so U+FFFD takes the three-byte branch.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_ascii_space(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

std::optional<std::string_view> trim_unicode_space(std::string_view text) {
  std::size_t begin = 0, end = 0;
  bool seen = false;
  for (std::size_t i = 0; i < text.size();) {
    auto d = decode_utf8_at(text, i);
    if (!d) return std::nullopt;
    if (!is_unicode_space(d->code_point)) {
      if (!seen) begin = i;
      seen = true;
      // end follows the last non-space seen, so inner spaces stay: " a b " gives begin 1 and end
      // 4.
      end = i + d->length;
    }
    i += d->length;
  }
  // An empty view that still points into text, unlike the {} of trim_ascii_space.
  if (!seen) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

}  // namespace kestro
