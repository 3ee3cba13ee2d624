#pragma once
// Saved device passwords: passwords.json in the data directory, one compact object from
// device ID to the sealed password as lowercase hex. Each password is sealed with
// libsodium's secretbox (XSalsa20-Poly1305) under this user's 32-byte key file, with a
// fresh nonce, so the file is useless without that key and any change to an entry is
// detected. The pages never see more than one password at a time.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kestro::desktop {

inline constexpr std::string_view kNothingToSave = "Nothing to save";
inline constexpr std::string_view kCouldNotEncrypt = "Couldn't encrypt the password with this user's key file";

struct PasswordStore {
  std::filesystem::path data_dir;  // holds passwords.json
  std::filesystem::path key_file;  // 32 bytes, 0600, in a 0700 folder
};

// $XDG_DATA_HOME/kestro/keys/passwords.key: outside the data directory, so a copy of the
// data does not carry the key with it.
std::filesystem::path default_password_key_file();
// The data directory's passwords.json under the default key file.
PasswordStore default_password_store();

// ---- The four page commands ----

// id must be nine ASCII digits and password non-empty (used as given, blanks included).
// Fails with "Nothing to save", with kCouldNotEncrypt and the reason, or with the text
// of a file-system error.
Result<void> save_password(const PasswordStore& store, std::string_view id, std::string_view password);
// None when there is no entry or it cannot be opened (another key, changed bytes).
std::optional<std::string> get_saved_password(const PasswordStore& store, std::string_view id);
// Removes the entry and rewrites the file; without an entry the file is not touched.
Result<void> forget_password(const PasswordStore& store, std::string_view id);
// The IDs with a saved password, ascending.
std::vector<std::string> saved_password_ids(const PasswordStore& store);

// ---- Internals, for tests ----

using SavedPasswords = std::map<std::string, std::string>;  // device ID -> sealed hex

// The map of passwords.json; empty when it is missing, unreadable or malformed.
SavedPasswords load_saved_passwords(const PasswordStore& store);
// Creates the data directory when missing and replaces passwords.json (0600) atomically.
Result<void> store_saved_passwords(const PasswordStore& store, const SavedPasswords& passwords);

// The key of the key file, created (atomically, 0600 in a 0700 folder) when create is
// set and it does not exist. Refused when it is not a regular file of this user, is
// readable or writable by group or others, does not hold exactly 32 bytes, or lies in a
// folder that is not this user's alone.
Result<std::vector<std::uint8_t>> load_password_key(const std::filesystem::path& key_file, bool create);

// nonce || secretbox(plain), and back; opening fails on any change of the bytes.
Result<std::vector<std::uint8_t>> seal_password(const std::filesystem::path& key_file, std::string_view plain);
std::optional<std::string> open_sealed_password(const std::filesystem::path& key_file,
                                                const std::vector<std::uint8_t>& sealed);

}  // namespace kestro::desktop
