/*
 * Converts between bytes and their text forms. The hex, base64 and percent decoders check their
 * input and return none rather than a partial result. The string and span overloads of each
 * encoder share one implementation. Reading a file URI borrows hex_decode for its escapes, but is
 * more lenient: a malformed escape stays in the path as literal text.
 */
#include "common/encoding.hpp"

#include <openssl/evp.h>

#include <boost/url/decode_view.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <cctype>

namespace kestro {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Expects a character already known to be in the base64 alphabet, since anything unmatched falls
// through to 63, the value of "/".
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  return c == '+' ? 62 : 63;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0xF];
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  // Viewing the bytes as unsigned matters: a negative char shifted right by 4 would index outside
  // the digit table.
  return hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "4a", hi is 4 and lo is 10, giving 0x4a, the letter J.
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  // Four characters for each started group of three bytes: 1 byte gives 4 characters, 4 bytes give
  // 8. EVP_EncodeBlock also writes a terminating zero, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  return base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The text is checked in full before OpenSSL sees it, because EVP_DecodeBlock tolerates
// surrounding white space. For "QQ==", padding is 2 and three bytes are decoded, of which one, the
// letter A, is kept.
std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alphabet =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (c == '=') {
      if (i + 2 < text.size()) return std::nullopt;  // only the last two may be padding
      ++padding;
    } else if (!alphabet || padding > 0) {
      return std::nullopt;
    }
  }
  std::string out(text.size() / 4 * 3, '\0');
  // EVP_DecodeBlock keeps the padding's zero bytes in its count; they are cut below.
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // Only the canonical form: the bits the last character has beyond the data are zero.
  if (padding > 0) {
    // One padding character leaves 2 spare bits, two leave 4. "QR==" is refused because R is 17,
    // whose low four bits are not zero, though it would decode to the same byte as "QQ==".
    const int last = base64_value(text[text.size() - padding - 1]);
    if ((last & (padding == 1 ? 0x3 : 0xF)) != 0) return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

std::string percent_encode(std::string_view text) { return boost::urls::encode(text, boost::urls::unreserved_chars); }

std::optional<std::string> percent_decode(std::string_view text) {
  auto checked = boost::urls::make_pct_string_view(text);
  if (!checked) return std::nullopt;
  std::string out;
  out.reserve(checked->decoded_size());
  checked->decode({}, boost::urls::string_token::assign_to(out));
  return out;
}

std::string file_uri(const std::filesystem::path& path) {
  static constexpr auto kPlain = boost::urls::unreserved_chars + boost::urls::grammar::lut_chars('/');
  return "file://" + boost::urls::encode(path.native(), kPlain);
}

std::optional<std::string> path_from_file_uri(std::string_view uri) {
  if (uri.size() < 5) return std::nullopt;
  std::string scheme(uri.substr(0, 5));
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "file:") return std::nullopt;
  std::string_view rest = uri.substr(5);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") return std::nullopt;
    rest.remove_prefix(slash);
  }
  if (!rest.starts_with('/')) return std::nullopt;
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // Escapes are decoded before the check for "?" and "#", so "%3F" puts a literal question mark
    // in the path instead of ending it.
    if (rest[i] == '%' && i + 2 < rest.size()) {
      if (auto byte = hex_decode(rest.substr(i + 1, 2))) {
        path += *byte;
        i += 2;
        continue;
      }
    }
    if (rest[i] == '?' || rest[i] == '#') break;
    path += rest[i];
  }
  return path;
}

}  // namespace kestro
