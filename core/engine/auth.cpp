// Password checks with the lock-out, and the text form of a session's rights.

#include <chrono>
#include <cstdlib>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/log.hpp"
#include "engine/engine.hpp"

namespace kestro {

// The salt goes in before the password, and the result is hex text; a stored hash must be built in
// the same order and form to match.
std::string hash_unattended_password(std::string_view salt, std::string_view password) {
  Sha256 hash;
  hash.update(salt);
  hash.update(password);
  return hex_encode(hash.finish());
}

AuthOutcome authenticate(AccessState& state, std::string_view password, MonotonicTime now,
                         std::chrono::nanoseconds lock_length) {
  // Checked before either password, so even a correct one is refused during the lock. The lock is
  // over once now equals locked_until.
  if (state.locked_until) {
    if (now < *state.locked_until) return auth::Refused{std::string(kLockedOut)};
    state.locked_until.reset();
  }
  if (state.unattended &&
      constant_time_equal(hash_unattended_password(state.unattended->salt, password), state.unattended->hash)) {
    state.failed_attempts = 0;
    // The flag tells the caller which password matched: true for the unattended one, false for the
    // session's.
    return auth::Accepted{true};
  }
  if (constant_time_equal(password, state.password)) {
    state.failed_attempts = 0;
    return auth::Accepted{false};
  }
  state.failed_attempts += 1;
  // The fifth failure since the last success or lock sets the lock, yet is itself answered as an
  // invalid password; the lock-out reply starts with the next call. Resetting the count gives five
  // fresh tries afterwards.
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
