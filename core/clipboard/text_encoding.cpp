#include "clipboard/text_encoding.hpp"

#include <cctype>
#include <cstdint>

#include "common/encoding.hpp"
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
      out += '?';
      ++i;
      continue;
    }
    out += d->code_point <= 0xFF ? static_cast<char>(d->code_point) : '?';
    i += d->length;
  }
  return out;
}

std::string file_uri(const std::filesystem::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path.native()) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> path_from_file_uri(std::string_view uri) {
  if (uri.size() < 5) return std::nullopt;
  std::string scheme(uri.substr(0, 5));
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
