/*
 * Keeps passwords for devices in a JSON file that maps each device id to a hex string, sealed with
 * libsodium's secretbox under a key held in a separate file. Saving loads or creates the key,
 * seals the password, and rewrites the whole JSON file with the new entry; reading goes the other
 * way and gives nothing if a step fails. The key file is used only if it and its folder belong to
 * this user and are closed to others. The key is wiped from memory after each sealing or opening.
 */
#include "desktop/state/passwords.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/host_config.hpp"
#include "common/encoding.hpp"
#include "common/file_io.hpp"
#include "common/json_dump.hpp"
#include "common/xdg.hpp"
#include "engine/engine.hpp"
#include "messages/messages.hpp"
#include "messages/strict_json.hpp"

namespace kestro::desktop {

namespace {

constexpr std::size_t kKeyBytes = crypto_secretbox_KEYBYTES;
static_assert(kKeyBytes == 32);

std::filesystem::path passwords_path(const PasswordStore& store) { return store.data_dir / "passwords.json"; }

// Exactly nine ASCII digits: "123456789" passes, "12345678a" and "1234567890" do not.
bool valid_device_id(std::string_view id) {
  if (id.size() != 9) return false;
  for (char c : id)
    if (c < '0' || c > '9') return false;
  return true;
}

bool sodium_ready() {
  // sodium_init gives 1 when it had already run, which is fine too; only a negative result is a
  // failure. The static makes the call once, even with several threads.
  static const bool ready = ::sodium_init() >= 0;
  return ready;
}

// Reads a key file that must belong to this user alone, in a folder of this user alone
// (anyone who could write the folder could put a key of their own in its place).
Result<std::vector<std::uint8_t>> read_key(const std::filesystem::path& key_file) {
  const std::string what = fmt::format("key file {}", key_file.string());
  std::filesystem::path folder = key_file.parent_path();
  // A bare file name has no parent path; its folder is the current one.
  if (folder.empty()) folder = ".";
  struct stat folder_st;
  if (::stat(folder.c_str(), &folder_st) != 0) return fail(Error::os_cause(errno).context(what));
  // The mask 077 picks out the group and other bits: 0700 leaves 0 and passes, 0750 leaves 050 and
  // is refused.
  if (folder_st.st_uid != ::geteuid() || (folder_st.st_mode & 077) != 0)
    return fail(Error(fmt::format("its folder {} is open to other users (mode {:04o}, must be 0700)", folder.string(),
                                  folder_st.st_mode & 07777))
                    .context(what));
  // O_NOFOLLOW refuses a symbolic link in the key's place. The checks below use the open
  // descriptor, so they apply to the very file that is read, even if the name is pointed elsewhere
  // meanwhile.
  int fd = ::open(key_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) return fail(Error::os_cause(errno).context(what));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Kept before close, which may change errno.
    int err = errno;
    ::close(fd);
    return fail(Error::os_cause(err).context(what));
  }
  auto refuse = [&](std::string reason) {
    ::close(fd);
    return fail(Error(std::move(reason)).context(what));
  };
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  if (st.st_uid != ::geteuid()) return refuse("owned by another user");
  if ((st.st_mode & 077) != 0)
    return refuse(fmt::format("open to other users (mode {:04o}, must be 0600)", st.st_mode & 07777));
  if (st.st_size != static_cast<off_t>(kKeyBytes))
    return refuse(fmt::format("holds {} bytes, not {}", st.st_size, kKeyBytes));
  std::vector<std::uint8_t> key(kKeyBytes);
  std::size_t got = 0;
  while (got < key.size()) {
    ssize_t n = ::read(fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // An end of file before all 32 bytes sets no errno, so it is reported as EIO.
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return fail(Error::os_cause(err).context(what));
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return key;
}

}  // namespace

std::filesystem::path default_password_key_file() { return xdg_data_home() / "kestro" / "keys" / "passwords.key"; }

PasswordStore default_password_store() { return PasswordStore{data_dir(), default_password_key_file()}; }

// Sealing passes create as true; opening passes false, because a fresh key could not open anything
// sealed earlier.
Result<std::vector<std::uint8_t>> load_password_key(const std::filesystem::path& key_file, bool create) {
  if (!sodium_ready()) return fail("libsodium could not be initialised");
  auto key = read_key(key_file);
  if (key || !create) return key;
  // A key is made only when the file is truly absent. One that exists but was refused, or cannot
  // be looked at, yields the first error instead: replacing it would make the passwords sealed
  // with it unreadable.
  struct stat st;
  if (::lstat(key_file.c_str(), &st) == 0 || errno != ENOENT) return key;  // there, but refused
  if (auto made = create_private_dirs(key_file.parent_path()); !made) return fail(std::move(made.error()));
  std::vector<std::uint8_t> fresh(kKeyBytes);
  ::randombytes_buf(fresh.data(), fresh.size());
  // Linked into place only when no other process got there first; then theirs counts.
  auto written = write_file_atomically(
      key_file, std::string_view(reinterpret_cast<const char*>(fresh.data()), fresh.size()), 0600, ExistingFile::Keep);
  ::sodium_memzero(fresh.data(), fresh.size());
  // A failed write is forgiven if a key file is there now, as when another process made it in
  // between.
  if (!written && !(::lstat(key_file.c_str(), &st) == 0)) return fail(std::move(written.error()));
  // Read back rather than returned from memory, so that processes racing here end up with the same
  // key, and the new file passes the same checks.
  return read_key(key_file);
}

Result<std::vector<std::uint8_t>> seal_password(const std::filesystem::path& key_file, std::string_view plain) {
  auto key = load_password_key(key_file, true);
  if (!key) return fail(std::move(key.error()));
  // Layout: nonce (24 bytes), authentication tag (16), then the ciphertext, as long as the
  // password. A password of 8 bytes gives 48. open_sealed_password relies on this order.
  std::vector<std::uint8_t> sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
  // A new random nonce each time: secretbox must not reuse one under the same key, and equal
  // passwords give different sealed bytes.
  std::uint8_t* nonce = sealed.data();
  ::randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  const int rc =
      ::crypto_secretbox_easy(sealed.data() + crypto_secretbox_NONCEBYTES,
                              reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce, key->data());
  ::sodium_memzero(key->data(), key->size());
  if (rc != 0) return fail("crypto_secretbox_easy failed");
  return sealed;
}

std::optional<std::string> open_sealed_password(const std::filesystem::path& key_file,
                                                const std::vector<std::uint8_t>& sealed) {
  // Also guards the subtraction below, which would wrap around for a shorter input. Exactly 40
  // bytes stand for an empty text.
  if (sealed.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
  auto key = load_password_key(key_file, false);
  if (!key) return std::nullopt;
  std::string plain(sealed.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  const int rc = ::crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                              sealed.data() + crypto_secretbox_NONCEBYTES,
                                              sealed.size() - crypto_secretbox_NONCEBYTES, sealed.data(), key->data());
  ::sodium_memzero(key->data(), key->size());
  // The tag did not match: another key, or changed bytes.
  if (rc != 0) return std::nullopt;
  return plain;
}

// A missing, unparsable or non-object file counts as no passwords, with no error for the caller.
SavedPasswords load_saved_passwords(const PasswordStore& store) {
  const std::optional<std::string> bytes = read_whole_file(passwords_path(store));
  if (!bytes) return {};
  auto value = parse_settings_file(*bytes, "passwords.json");
  if (!value || !value->is_object()) return {};
  SavedPasswords out;
  for (const StrictMember& m : value->members()) {
    // One value that is not a string empties the whole result, not just its own entry.
    if (!m.value.is_string()) return {};
    // A repeated key keeps its last value, as a JSON document model does.
    out[m.name] = m.value.as_string();
  }
  return out;
}

// Writes the complete map, so an entry missing from it disappears from the file. An empty map
// gives "{}".
Result<void> store_saved_passwords(const PasswordStore& store, const SavedPasswords& passwords) {
  if (auto made = create_private_dirs(store.data_dir); !made) return made;
  std::string text = "{";
  bool first = true;
  for (const auto& [id, sealed] : passwords) {
    if (!first) text += ',';
    first = false;
    append_json_string(text, id);
    text += ':';
    append_json_string(text, sealed);
  }
  text += '}';
  // Replaced in one step, so a reader finds the old file or the new one, not half of one.
  return write_file_atomically(passwords_path(store), text, 0600);
}

Result<void> save_password(const PasswordStore& store, std::string_view id, std::string_view password) {
  if (!valid_device_id(id) || password.empty()) return fail(std::string(kNothingToSave));
  // Sealed before the saved file is read, so a failure here leaves the file as it was.
  auto sealed = seal_password(store.key_file, password);
  if (!sealed) return fail(std::move(sealed.error()).context(std::string(kCouldNotEncrypt)));
  SavedPasswords passwords = load_saved_passwords(store);
  // Hex, because the sealed bytes are arbitrary and a JSON string must be text. An earlier
  // password of the same id is overwritten.
  passwords[std::string(id)] = hex_encode(*sealed);
  return store_saved_passwords(store, passwords);
}

// An unknown id, bad hex, an unusable key and a failed opening all look the same to the caller: no
// password.
std::optional<std::string> get_saved_password(const PasswordStore& store, std::string_view id) {
  const SavedPasswords passwords = load_saved_passwords(store);
  auto it = passwords.find(std::string(id));
  if (it == passwords.end()) return std::nullopt;
  auto sealed = hex_decode(it->second);
  if (!sealed) return std::nullopt;
  auto plain = open_sealed_password(store.key_file, std::vector<std::uint8_t>(sealed->begin(), sealed->end()));
  // Opened bytes that are not UTF-8 are withheld, as the result is used as text.
  if (!plain || !is_utf8(*plain)) return std::nullopt;
  return plain;
}

Result<void> forget_password(const PasswordStore& store, std::string_view id) {
  SavedPasswords passwords = load_saved_passwords(store);
  // Forgetting an id that is not saved succeeds without touching the file.
  if (passwords.erase(std::string(id)) == 0) return {};
  return store_saved_passwords(store, passwords);
}

// Needs no key: an id is listed even if its password can no longer be opened.
std::vector<std::string> saved_password_ids(const PasswordStore& store) {
  std::vector<std::string> ids;
  for (const auto& [id, sealed] : load_saved_passwords(store)) ids.push_back(id);
  return ids;
}

}  // namespace kestro::desktop
