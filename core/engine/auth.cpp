// Password checks with the lock-out, and the text form of a session's rights.

#include <sodium.h>

#include <chrono>
#include <cstdlib>

#include "common/log.hpp"
#include "engine/engine.hpp"

namespace kestro {

namespace {

// Equal when the lengths match and every byte pair matches; the bytes are all visited
// so the time taken does not tell how much of a guess was right.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

std::string hash_unattended_password(std::string_view salt, std::string_view password) {
  if (sodium_init() < 0) std::abort();
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(salt.data()), salt.size());
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(password.data()), password.size());
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, digest);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof digest);
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 0xF];
  }
  return out;
}

AuthOutcome authenticate(AccessState& state, std::string_view password, MonotonicTime now,
                         std::chrono::nanoseconds lock_length) {
  if (state.locked_until) {
    if (now < *state.locked_until) return auth::Refused{std::string(kLockedOut)};
    state.locked_until.reset();
  }
  if (state.unattended &&
      constant_time_equal(hash_unattended_password(state.unattended->salt, password), state.unattended->hash)) {
    state.failed_attempts = 0;
    return auth::Accepted{true};
  }
  if (constant_time_equal(password, state.password)) {
    state.failed_attempts = 0;
    return auth::Accepted{false};
  }
  state.failed_attempts += 1;
  if (state.failed_attempts > 4) {
    state.failed_attempts = 0;
    state.locked_until = now + lock_length;
    state.password = random_password(8);
    agent_log("too many failed attempts: locked for {}s and password rotated",
              std::chrono::duration_cast<std::chrono::seconds>(lock_length).count());
  }
  return auth::Refused{std::string(kInvalidPassword)};
}

std::string permissions_text(const Permissions& perms) {
  std::string text = perms.input ? "control" : "view only";
  if (perms.files) text += ", files";
  if (perms.clipboard) text += ", clipboard";
  return text;
}

}  // namespace kestro
