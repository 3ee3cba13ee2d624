/*
 * Makes and checks the secrets of the accounts and tests the form of addresses and passwords. A
 * password gets libsodium's slow, salted hash, a long random token a plain SHA-256, and a
 * six-digit code a hash keyed with the bytes that load_or_create_key reads from a file or creates.
 * The functions share no state but the decoy hash, which is made once.
 */
#include "account_crypto.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/utf8.hpp"
#include "storage.hpp"

namespace kestro::server::account {

namespace {

// Length read from and written to the key file. With a larger value, key files of the present
// length would be refused as damaged.
constexpr std::size_t kCodeKeyBytes = 32;
constexpr std::size_t kMinPasswordChars = 8;
// The minimum counts characters and this maximum counts bytes: ten two-byte letters are 10 for the
// one and 20 for the other.
constexpr std::size_t kMaxPasswordBytes = 1024;

// Wants at least two labels of 1 to 63 characters, with label counting the length of the current
// one. Capitals are refused, so normalise_email lower-cases first.
bool is_domain(std::string_view domain) {
  if (domain.empty() || domain.size() > 253 || domain.find('.') == std::string_view::npos) return false;
  std::size_t label = 0;
  for (char c : domain) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok || ++label > 63) return false;
  }
  // A trailing dot has just set label to 0, so a domain ending in one fails here.
  return label > 0;
}

bool is_local_part(std::string_view local) {
  if (local.empty() || local.size() > 64) return false;
  for (unsigned char c : local) {
    // Printable ASCII without blanks and without what would need quoting in a header.
    if (c <= 0x20 || c >= 0x7f) return false;
    // The @ is missing from this list because normalise_email has already split the text at its
    // only one.
    if (std::string_view("\"(),:;<>[\\]").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

// sodium_init returns 1 when the library was already set up, so a repeated call also succeeds.
bool init_crypto() { return sodium_init() >= 0; }

Result<std::string> hash_password(std::string_view password) {
  char out[crypto_pwhash_STRBYTES];
  // The result carries its own salt and cost settings, so verify_password needs nothing else from
  // the store.
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    return fail("password hashing ran out of memory");
  }
  return std::string(out);
}

bool verify_password(std::string_view stored_hash, std::string_view password) {
  std::string hash(stored_hash);  // crypto_pwhash_str_verify needs it NUL-terminated
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

const std::string& decoy_password_hash() {
  static std::once_flag once;
  static std::string decoy;
  std::call_once(once, [] { decoy = hash_password(hex_encode(random_bytes(16))).value_or(""); });
  return decoy;
}

std::string new_token() { return hex_encode(random_bytes(32)); }

std::string token_hash(std::string_view token) { return sha256_hex(token); }

std::string new_code() {
  std::string code(6, '0');
  // Each digit is drawn by itself and leading zeros stay, which is why a code is text: 004217 is a
  // full code.
  for (auto& digit : code) digit = static_cast<char>('0' + random_below(10));
  return code;
}

std::string code_hash(std::string_view key, std::string_view code) {
  unsigned char out[32];
  crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(code.data()), code.size(),
                     reinterpret_cast<const unsigned char*>(key.data()), key.size());
  return hex_encode(std::span<const std::uint8_t>(out, sizeof out));
}

std::string new_ticket_code(std::size_t length) {
  // 31 characters give almost 5 bits each, so a ten-character code holds about 50 bits. Capitals
  // are left out because typed codes are lower-cased before they are looked up.
  static constexpr std::string_view kAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";
  std::string code(length, 'a');
  for (auto& c : code) c = kAlphabet[random_below(kAlphabet.size())];
  return code;
}

bool same_secret(std::string_view a, std::string_view b) { return constant_time_equal(a, b); }

Result<std::string> load_or_create_key(const std::string& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    std::string key(kCodeKeyBytes, '\0');
    auto got = ::read(fd, key.data(), key.size());
    ::close(fd);
    if (got != static_cast<ssize_t>(key.size())) return fail(Error("the key file is damaged").context(file));
    return key;
  }
  // Only a file that does not exist leads to a new key. Replacing one that merely failed to open
  // would make the codes hashed with it unmatchable.
  if (errno != ENOENT) return fail(Error::os("open", errno).context(file));
  std::string key(kCodeKeyBytes, '\0');
  random_bytes(key.data(), key.size());
  // Written under a second name and renamed once synced, so a crash midway cannot leave a short
  // key under the real name.
  const std::string temporary = file + ".new";
  fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::os("create", errno).context(file));
  bool written = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  int saved = errno;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), file.c_str()) != 0) {
    saved = written ? errno : saved;
    ::unlink(temporary.c_str());
    return fail(Error::os("write", saved).context(file));
  }
  return key;
}

std::optional<std::string> normalise_email(std::string_view text) {
  const auto blank = " \t\r\n";
  auto first = text.find_first_not_of(blank);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(blank) - first + 1);
  if (text.size() > 254) return std::nullopt;
  auto at = text.find('@');
  if (at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos) return std::nullopt;
  std::string local(text.substr(0, at));
  std::string domain(text.substr(at + 1));
  // Only the domain ignores case; the part before the @ is kept as typed.
  for (auto& c : domain) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!is_local_part(local) || !is_domain(domain)) return std::nullopt;
  return local + "@" + domain;
}

std::optional<UserText> password_problem(std::string_view password) {
  if (utf8_length(password) < kMinPasswordChars) return "Use at least 8 characters for the password.";
  if (password.size() > kMaxPasswordBytes) return "Use a shorter password (at most 1024 bytes).";
  return std::nullopt;
}

}  // namespace kestro::server::account
