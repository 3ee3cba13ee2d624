/*
 * Escapes a string for JSON in one pass. Bytes that need no change gather in a run, which is
 * copied in one piece when an escape, an ill-formed part or the end of the string is reached.
 */
#include "common/json_dump.hpp"

#include "common/utf8.hpp"

namespace kestro {

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of bytes not yet copied
  std::size_t i = 0;
  // Copies the bytes from run up to i, so it must be called before i moves past the byte being
  // replaced.
  const auto flush = [&] { out.append(s.data() + run, i - run); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') {
      if (c < 0x80) {
        ++i;
        continue;
      }
      // A well-formed sequence is skipped as a whole and stays in the run.
      if (const auto sequence = decode_utf8_at(s, i)) {
        i += sequence->length;
        continue;
      }
      flush();
      out += kReplacementCharacter;
      i += ill_formed_utf8_length(s, i);
      run = i;
      continue;
    }
    flush();
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
    // The next run starts after the escaped byte, which keeps the original out of the output.
    run = ++i;
  }
  flush();
  out += '"';
}

}  // namespace kestro
