/*
 * Turns minisign text into raw keys and signatures and checks them with libsodium. Both parsers
 * split the text with lines_of, decode base64 to an exact length and copy the fields from fixed
 * offsets. verify then works on the parsed structs: it tests the library, the signature form and
 * the key ID first, then the signature over the data, and last the global signature. The trusted
 * comment is returned after both signatures hold; each failure comes back as a message in the
 * Result.
 */
#include "common/minisign.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "common/encoding.hpp"
#include "common/utf8.hpp"

namespace kestro::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";
// Two algorithm letters, the key ID and the Ed25519 key: 42 bytes.
constexpr std::size_t kKeyBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;

bool sodium_ready() {
  // sodium_init gives 1 when the library was already initialised, so anything from 0 up counts as
  // success. The static runs it once, even with several threads, and keeps a failure too.
  static const bool ready = ::sodium_init() >= 0;
  return ready;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    // Without a further line feed end is npos: substr then takes the whole rest, and the break
    // below keeps end + 1 from wrapping to 0.
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  // Blank lines at the end (a final line feed, or more) carry nothing.
  while (!lines.empty() && trim_ascii_space(lines.back()).empty()) lines.pop_back();
  return lines;
}

// Standard base64 (RFC 4648 alphabet, padded) of exactly `size` bytes.
std::optional<std::vector<std::uint8_t>> decode_exact(std::string_view text, std::size_t size) {
  const auto bytes = base64_decode(trim_ascii_space(text));
  // The exact size is what keeps the fixed offsets used by the parsers inside the buffer.
  if (!bytes || bytes->size() != size) return std::nullopt;
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& to, const std::uint8_t* from) {
  std::memcpy(to.data(), from, N);
}

}  // namespace

std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  std::uint64_t value = 0;
  // Reads the ID as a little-endian number by starting at its last byte: 11 22 33 44 55 66 77 88
  // gives "8877665544332211". Testing i before the decrement ends the unsigned loop at 0.
  for (std::size_t i = key_id.size(); i-- > 0;) value = (value << 8) | key_id[i];
  return fmt::format("{:X}", value);
}

Result<PublicKey> parse_public_key(std::string_view text) {
  auto lines = lines_of(text);
  std::size_t first = 0;
  while (first < lines.size() && trim_ascii_space(lines[first]).empty()) ++first;
  if (first < lines.size() && lines[first].starts_with(kUntrusted)) ++first;
  // Exactly one line must remain. A comment with no key after it fails the first test, a second
  // key line fails the other.
  if (first >= lines.size() || first + 1 != lines.size()) return fail("not a minisign public key");
  auto bytes = decode_exact(lines[first], kKeyBytes);
  if (!bytes) return fail("the minisign public key is not valid base64 of 42 bytes");
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return fail("the minisign public key is not an Ed25519 key");
  PublicKey key;
  copy_into(key.key_id, bytes->data() + 2);
  copy_into(key.key, bytes->data() + 10);
  return key;
}

Result<Signature> parse_signature(std::string_view text) {
  auto lines = lines_of(text);
  // Blank lines at the end are already gone, but one at the start still counts and makes the text
  // fail.
  if (lines.size() != 4) return fail("a minisign signature has four lines");
  if (!lines[0].starts_with(kUntrusted))
    return fail("the minisign signature does not start with its untrusted comment");
  auto bytes = decode_exact(lines[1], kSignatureBytes);
  if (!bytes) return fail("the minisign signature line is not valid base64 of 74 bytes");
  Signature sig;
  if ((*bytes)[0] == 'E' && (*bytes)[1] == 'D') {
    sig.prehashed = true;
  } else if ((*bytes)[0] == 'E' && (*bytes)[1] == 'd') {
    sig.prehashed = false;
  } else {
    return fail("unknown minisign signature algorithm");
  }
  copy_into(sig.key_id, bytes->data() + 2);
  copy_into(sig.signature, bytes->data() + 10);
  if (!lines[2].starts_with(kTrusted)) return fail("the minisign signature has no trusted comment");
  // Kept without its prefix, because the global signature covers just the text after it.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode_exact(lines[3], 64);
  if (!global) return fail("the minisign global signature is not valid base64 of 64 bytes");
  copy_into(sig.global_signature, global->data());
  return sig;
}

Result<std::string> verify(std::span<const std::uint8_t> data, const Signature& signature, const PublicKey& key,
                           Legacy legacy) {
  if (!sodium_ready()) return fail("libsodium could not be initialised");
  if (!signature.prehashed && legacy == Legacy::Refuse) return fail("legacy minisign signatures are not accepted");
  // The ID picks a clearer message for the wrong key; it proves nothing, which is why a matching
  // one still goes through the checks below.
  if (signature.key_id != key.key_id) {
    return fail(fmt::format("the signature was made with another key (key ID {}, expected {})",
                            key_id_text(signature.key_id), key_id_text(key.key_id)));
  }
  int verified;
  if (signature.prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    ::crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    verified = ::crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data());
  } else {
    verified = ::crypto_sign_verify_detached(signature.signature.data(), data.data(), data.size(), key.key.data());
  }
  if (verified != 0) return fail("the minisign signature does not match the file");
  // The signed message is the 64 signature bytes followed directly by the comment text, so a
  // comment cannot be moved to another signature.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (::crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(), key.key.data()) !=
      0) {
    return fail("the minisign trusted comment's signature does not verify");
  }
  return signature.trusted_comment;
}

}  // namespace kestro::minisign
