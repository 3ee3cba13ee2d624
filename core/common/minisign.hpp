#pragma once
// Verifying minisign signatures in-process (Ed25519 through libsodium). Both forms are
// read: the legacy one ("Ed", the signature is over the file itself) and the prehashed
// one ("ED", over the file's BLAKE2b-512 digest). A signature verifies only when its key
// ID is the key's and its global signature (over the signature and the trusted comment)
// holds too, so the trusted comment that comes back can be relied on.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kestro::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED"; false for the legacy "Ed"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Reads a public key: the text of a public-key file (an "untrusted comment:" line, then
// the key line) or the key line alone.
Result<PublicKey> parse_public_key(std::string_view text);

// Reads the text of a signature file: untrusted comment, signature line, trusted
// comment, global signature.
Result<Signature> parse_signature(std::string_view text);

enum class Legacy { Accept, Refuse };

// Verifies data against the signature and key; returns the trusted comment.
Result<std::string> verify(std::span<const std::uint8_t> data, const Signature& signature, const PublicKey& key,
                           Legacy legacy = Legacy::Accept);

// The key ID as minisign prints it (16 upper-case hex digits).
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

}  // namespace kestro::minisign
