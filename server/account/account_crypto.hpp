#pragma once
// Secrets of the account service: password hashes (Argon2id through libsodium), sign-in
// tokens and mailed codes (random, stored only as hashes), e-mail address and password
// rules. Everything here is pure and may run on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "account_texts.hpp"
#include "common/error.hpp"

namespace kestro::server::account {

// libsodium must be initialised once before anything below; false when it cannot be.
bool init_crypto();

// crypto_pwhash_str with Argon2id and the interactive limits (slow on purpose: run it off
// the server's io thread).
Result<std::string> hash_password(std::string_view password);
// True when password matches the stored hash; also slow.
bool verify_password(std::string_view stored_hash, std::string_view password);
// A hash of a password nobody knows, so an unknown address costs as much as a known one.
const std::string& decoy_password_hash();

// A new sign-in token: 32 random bytes as 64 lower-case hexadecimal characters.
std::string new_token();
// What is stored of a token (tokens are long random strings, so one SHA-256 suffices).
std::string token_hash(std::string_view token);

// Six random decimal digits.
std::string new_code();
// What is stored of a code: keyed BLAKE2b, so a copy of the database alone cannot be
// searched for the code; the key lives in a file beside it.
std::string code_hash(std::string_view key, std::string_view code);

// Random text from an alphabet without look-alike characters, for one-off support codes.
std::string new_ticket_code(std::size_t length);

// Constant-time comparison of two equally long texts (false when the lengths differ).
bool same_secret(std::string_view a, std::string_view b);

// Reads the 32-byte key of the code hashes from file, creating it (0600) on first use.
Result<std::string> load_or_create_key(const std::string& file);

// Trims blanks, lower-cases the domain; nothing when the text is not a plausible address.
std::optional<std::string> normalise_email(std::string_view text);
// The sentence for a password that breaks the rules, or nothing when it is fine.
std::optional<UserText> password_problem(std::string_view password);

}  // namespace kestro::server::account
