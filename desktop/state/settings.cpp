/*
 * Turns settings.json text into a Settings value and back, normalizes values that commands want to
 * set, and derives the update address and the host agent's configuration from a Settings. Loading
 * runs from the file's bytes through a strict parse into a default-constructed Settings; a failure
 * anywhere on that path ends in the built-in defaults. Writing builds the whole text by hand in a
 * fixed key order and replaces the file. Nothing is cached here between calls, so the caller owns
 * the current copy and its locking.
 */
#include "desktop/state/settings.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/file_io.hpp"
#include "common/json_dump.hpp"
#include "engine/engine.hpp"

namespace kestro::desktop {

namespace {

// Nested records of settings.json are objects only (the message readers also take
// arrays, which this file never holds).
std::unexpected<ReadError> not_an_object(const StrictValue& value) {
  return read_fail(ReadErrorKind::WrongType, fmt::format("expected an object, found {}", value.type_name()));
}

// Reads into a local p and assigns out only after bind succeeds, so a failed read leaves out as it
// was.
struct PermissionsObject {
  static ReadResult<void> read(const StrictValue& value, Permissions& out) {
    if (!value.is_object()) return not_an_object(value);
    Permissions p;
    auto r = FieldSource::from_members(value.members())
                 .bind(field("input", p.input), field("files", p.files), field("clipboard", p.clipboard));
    if (!r) return r;
    out = p;
    return {};
  }
};

// Null is a valid value and clears out, because settings_to_json writes null when no secret is
// set. Any other non-object is an error.
struct SecretObject {
  static ReadResult<void> read(const StrictValue& value, std::optional<UnattendedSecret>& out) {
    if (value.is_null()) {
      out.reset();
      return {};
    }
    if (!value.is_object()) return not_an_object(value);
    UnattendedSecret s;
    auto r = FieldSource::from_members(value.members()).bind(field("salt", s.salt), field("hash", s.hash));
    if (!r) return r;
    out = std::move(s);
    return {};
  }
};

// Follows the same pattern as SecretObject: null means no stored account, and out changes only
// once the whole object has been read.
struct AccountObject {
  static ReadResult<void> read(const StrictValue& value, std::optional<AccountLogin>& out) {
    if (value.is_null()) {
      out.reset();
      return {};
    }
    if (!value.is_object()) return not_an_object(value);
    AccountLogin a;
    auto r = FieldSource::from_members(value.members()).bind(field("token", a.token), field("email", a.email));
    if (!r) return r;
    out = std::move(a);
    return {};
  }
};

const char* bool_text(bool b) { return b ? "true" : "false"; }

// Each key brings its own separator: the first one starts with a line break, later ones with a
// comma and a line break. The key is copied without escaping, so pass only plain literals.
void append_key(std::string& out, std::string_view key, bool first = false) {
  out += first ? "\n  \"" : ",\n  \"";
  out += key;
  out += "\": ";
}

}  // namespace

// The comparison is exact, so "Dark" with a capital also becomes "system".
std::string theme_value(std::string_view requested) {
  if (requested == "dark" || requested == "light") return std::string(requested);
  return "system";
}

std::string language_value(std::string_view requested) {
  if (requested == "en" || requested == "ms" || requested == "zh") return std::string(requested);
  return "system";
}

// The explicit template argument is needed because the int literals and the unsigned value would
// otherwise deduce different types. 0 gives 1 and 120 gives 60.
std::uint32_t fps_value(std::uint32_t requested) { return std::clamp<std::uint32_t>(requested, 1, 60); }

// 100 gives 200 and 60000 gives 50000.
std::uint32_t bitrate_value(std::uint32_t requested) { return std::clamp<std::uint32_t>(requested, 200, 50000); }

std::filesystem::path settings_path(const std::filesystem::path& data_dir) { return data_dir / "settings.json"; }

ReadResult<Settings> settings_from_json(std::string_view bytes) {
  auto value = parse_settings_file(bytes, "settings.json");
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->is_object()) return not_an_object(*value);
  Settings s;
  // Entries marked this way, like those bound with field_or_keep, may be missing from the file; s
  // then keeps the member default it was constructed with.
  const Presence keep = Presence::MayBeAbsent;
  auto r =
      FieldSource::from_members(value->members())
          .bind(field("server", s.server), field("fps", s.fps), field("bitrate_kbps", s.bitrate_kbps),
                field_with<SecretObject>("unattended", s.unattended, keep), field_or_keep("auto_accept", s.auto_accept),
                field_or_keep("theme", s.theme), field_with<PermissionsObject>("perms", s.perms, keep),
                field_or_keep("host_bar", s.host_bar), field_with<AccountObject>("account", s.account, keep),
                field_or_keep("account_link", s.account_link), field_or_keep("account_trust", s.account_trust),
                field_or_keep("language", s.language), field_or_keep("admin_mode", s.admin_mode),
                field("update_feed", s.update_feed));
  if (!r) return std::unexpected(std::move(r.error()));
  return s;
}

std::string settings_to_json(const Settings& s) {
  std::string out = "{";
  append_key(out, "server", true);
  append_json_string(out, s.server);
  append_key(out, "fps");
  out += fmt::format("{}", s.fps);
  append_key(out, "bitrate_kbps");
  out += fmt::format("{}", s.bitrate_kbps);
  append_key(out, "unattended");
  out += s.unattended ? unattended_secret_to_json_pretty(*s.unattended, 1) : std::string("null");
  append_key(out, "auto_accept");
  out += bool_text(s.auto_accept);
  append_key(out, "theme");
  append_json_string(out, s.theme);
  append_key(out, "perms");
  out += permissions_to_json_pretty(s.perms, 1);
  append_key(out, "host_bar");
  out += bool_text(s.host_bar);
  append_key(out, "account");
  if (s.account) {
    // Spelled out by hand at the depth of a nested record: four spaces before the members, two
    // before the closing brace.
    out += "{\n    \"token\": ";
    append_json_string(out, s.account->token);
    out += ",\n    \"email\": ";
    append_json_string(out, s.account->email);
    out += "\n  }";
  } else {
    out += "null";
  }
  append_key(out, "account_link");
  out += bool_text(s.account_link);
  append_key(out, "account_trust");
  out += bool_text(s.account_trust);
  append_key(out, "language");
  append_json_string(out, s.language);
  append_key(out, "admin_mode");
  out += bool_text(s.admin_mode);
  // The only key that can be left out. Since each key writes the comma before itself, omitting it
  // leaves no trailing comma.
  if (s.update_feed) {
    append_key(out, "update_feed");
    append_json_string(out, *s.update_feed);
  }
  out += "\n}";
  return out;
}

std::string update_feed_url(const Settings& s, std::string_view feed_path) {
  if (s.update_feed) return *s.update_feed;
  std::string_view server = s.server;
  std::string scheme;
  if (server.starts_with("wss://")) {
    scheme = "https://";
    server.remove_prefix(6);
  } else if (server.starts_with("ws://")) {
    scheme = "http://";
    server.remove_prefix(5);
  } else {
    return {};
  }
  // Without any of these characters find_first_of returns npos, and substr then takes the whole
  // rest as the host.
  const std::string_view host = server.substr(0, server.find_first_of("/?#"));
  if (host.empty()) return {};
  return scheme + std::string(host) + std::string(feed_path);
}

Settings load_settings() { return load_settings_from(data_dir()); }

// Missing, unreadable and invalid files all give the same defaults, so the caller cannot tell them
// apart.
Settings load_settings_from(const std::filesystem::path& dir) {
  const std::optional<std::string> bytes = read_whole_file(settings_path(dir));
  if (!bytes) return Settings{};
  auto settings = settings_from_json(*bytes);
  if (!settings) return Settings{};
  // 4000 was the built-in bitrate of earlier versions; such files move to the new one.
  if (settings->bitrate_kbps == 4000) settings->bitrate_kbps = 8000;
  // A changed bitrate exists only in the returned value; the file keeps 4000 until the next write.
  return std::move(*settings);
}

Result<void> write_settings(const Settings& settings) { return write_settings_to(data_dir(), settings); }

Result<void> write_settings_to(const std::filesystem::path& dir, const Settings& settings) {
  // The folder has to exist before the file can be written in it; if creating it fails, that error
  // is returned and no write is tried.
  if (auto made = create_private_dirs(dir); !made) return made;
  return write_file_atomically(settings_path(dir), settings_to_json(settings), 0600);
}

// Theme, language, host bar, admin mode, update feed and account email are not passed on to the
// host.
HostConfig host_config_from_settings(const Settings& s) {
  HostSettings host;
  host.server = s.server;
  host.fps = s.fps;
  host.bitrate_kbps = s.bitrate_kbps;
  host.unattended = s.unattended;
  host.auto_accept = s.auto_accept;
  host.perms = s.perms;
  // The token is copied whenever an account is stored, whatever account_link says; the flag
  // travels next to it.
  if (s.account) host.account_token = s.account->token;
  host.account_link = s.account_link;
  host.account_trust = s.account_trust;
  // The qualifier selects the function of the outer namespace, which takes HostSettings and shares
  // this function's name.
  return kestro::host_config_from_settings(host);
}

}  // namespace kestro::desktop
