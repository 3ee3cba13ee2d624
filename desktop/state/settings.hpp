#pragma once
// The desktop's persisted settings, settings.json in the data directory.
//
// The in-memory copy (under AppState's settings lock) is the authority once loaded;
// every change rewrites the whole file. Reading is strict: a document that breaks any
// rule is ignored as a whole and the built-in defaults apply.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/host_config.hpp"
#include "common/error.hpp"
#include "messages/messages.hpp"
#include "messages/strict_json.hpp"

namespace kestro::desktop {

// The signalling server of the built-in settings (a build setting).
inline constexpr std::string_view kBuiltInServer = KESTRO_DEFAULT_SERVER;

// A stored account sign-in.
struct AccountLogin {
  std::string token;
  std::string email;
  bool operator==(const AccountLogin&) const = default;
};

// Field order is the key order of settings.json. The member defaults are the built-in
// settings.
struct Settings {
  std::string server{kBuiltInServer};
  std::uint32_t fps = 30;
  std::uint32_t bitrate_kbps = 8000;
  std::optional<UnattendedSecret> unattended;
  bool auto_accept = false;
  std::string theme = "system";  // "system", "light" or "dark"
  Permissions perms{true, true, true};
  bool host_bar = false;
  std::optional<AccountLogin> account;
  bool account_link = true;
  bool account_trust = true;
  std::string language = "system";  // "system", "en", "ms" or "zh"
  bool admin_mode = false;
  // The update feed's address; none: the configured server's own feed (the host that serves
  // signalling and accounts also serves the program's updates). Written only when set.
  std::optional<std::string> update_feed;
  bool operator==(const Settings&) const = default;
};

// Where the program looks for updates: update_feed when set, else feed_path on the server's
// host (wss:// becomes https://, ws:// http://). Empty when the server is no WebSocket
// address.
std::string update_feed_url(const Settings& settings, std::string_view feed_path);

// The value rules of the commands that change settings (reading applies none).
// "dark" and "light" stay, anything else becomes "system".
std::string theme_value(std::string_view requested);
// "en", "ms" and "zh" stay, anything else becomes "system".
std::string language_value(std::string_view requested);
// 0 becomes 1; at most 60.
std::uint32_t fps_value(std::uint32_t requested);
// Within 200..50000.
std::uint32_t bitrate_value(std::uint32_t requested);

// The data directory joined with "settings.json".
std::filesystem::path settings_path(const std::filesystem::path& data_dir);

// Reads settings.json text under the strict rules: one object, then only white space.
// Applies no range checks and no migration.
ReadResult<Settings> settings_from_json(std::string_view bytes);

// The file's exact text: two spaces a level, every key in order, no line end at the end.
std::string settings_to_json(const Settings& settings);

// settings.json of the data directory; the built-in defaults when it is missing,
// unreadable or invalid. A stored bitrate of 4000 (an earlier default) loads as 8000.
// Never writes.
Settings load_settings();
Settings load_settings_from(const std::filesystem::path& data_dir);

// Creates the data directory when missing and replaces settings.json (0600) through a
// temporary file and a rename. The caller holds the settings lock.
Result<void> write_settings(const Settings& settings);
Result<void> write_settings_to(const std::filesystem::path& data_dir, const Settings& settings);

// What the host agent is given in link mode: the account token goes along only while an
// account is stored and the account link is on.
HostConfig host_config_from_settings(const Settings& settings);

}  // namespace kestro::desktop
