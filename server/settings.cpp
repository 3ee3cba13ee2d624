/*
 * Turns the command line and an optional config file into one checked Settings value. Both sources
 * go through apply_setting, so a value must pass the same tests wherever it was written.
 * parse_command_line drives the work: it collects the options, loads the config file, applies the
 * options on top and hands the result to validate, which tests how settings fit together. The
 * first failure ends the parse and comes back as a message for the user. The paths for data and
 * database are worked out when asked for, not while parsing, so the order in which those settings
 * arrive does not matter.
 */
#include "settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <set>
#include <system_error>
#include <type_traits>

#include "bus.hpp"
#include "common/utf8.hpp"

namespace kestro::server {

namespace {

// Reads a whole decimal number and holds it to min..max, both included. std::from_chars takes no
// leading space or plus sign, and no minus for an unsigned type, so " 5", "+5" and "-5" are
// refused as not whole numbers.
template <class Int>
Result<Int> parse_number(std::string_view name, std::string_view value, Int min, Int max) {
  // Parsed in the widest unsigned type, so that a value too large for Int is still seen and
  // reported: for the port, 65536 fails the range test instead of wrapping to 0.
  unsigned long long number{};
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  // Two ways to be out of range: too big even for unsigned long long, or read to the last
  // character but outside min..max. The end test keeps "99999x" out of this branch, so it gets the
  // message below.
  if (ec == std::errc::result_out_of_range ||
      (ec == std::errc() && end == value.data() + value.size() && (number < min || number > max))) {
    return fail(fmt::format("{}: {} is out of range ({} to {})", name, value, min, max));
  }
  // A stop before the end means trailing characters, as in "80x".
  if (ec != std::errc() || end != value.data() + value.size() || value.empty()) {
    return fail(fmt::format("{}: \"{}\" is not a whole number", name, value));
  }
  // Cannot lose digits, because number lies between two values of type Int by now.
  return static_cast<Int>(number);
}

// Splits ADDRESS:PORT and stores both halves only after both have passed, so a refused value
// leaves the settings as they were.
Result<> parse_listen(Settings& settings, std::string_view value) {
  std::string_view host;
  std::string_view port;
  if (value.starts_with('[')) {
    auto close = value.find(']');
    // The size test comes before the index: "[::1]" without a port would otherwise read past the
    // end of the view.
    if (close == std::string_view::npos || close + 1 >= value.size() || value[close + 1] != ':') {
      return fail(fmt::format("listen: \"{}\" is not ADDRESS:PORT", value));
    }
    // For "[::1]:8080" close is 4, so the host is the 3 characters from 1, "::1", and the port
    // starts at 6, "8080".
    host = value.substr(1, close - 1);
    port = value.substr(close + 2);
  } else {
    // Without brackets the last colon divides the two. An empty host, as in ":8080", gets through
    // here and is refused by make_address below.
    auto colon = value.rfind(':');
    if (colon == std::string_view::npos) return fail(fmt::format("listen: \"{}\" is not ADDRESS:PORT", value));
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
  }
  boost::system::error_code ec;
  // Accepts numeric addresses only and looks up no names, so "localhost" is refused. The overload
  // with an error code reports a bad address without throwing.
  boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return fail(fmt::format("listen: \"{}\" is not an IP address", host));
  auto number = parse_number<std::uint16_t>("listen port", port, 0, 65535);
  if (!number) return fail(number.error());
  settings.listen_host = std::string(host);
  settings.listen_port = *number;
  return {};
}

// Settings that may be repeated, with the values collected in a list. parse_command_line uses this
// to decide when to drop the values a config file gave.
bool is_list(std::string_view name) { return name == "stun" || name == "turn"; }

// The names the command line accepts besides "config". Keep it in step with the branches of
// apply_setting: a name handled there but absent here works in a config file and is refused as an
// option.
constexpr std::string_view kSettingNames[] = {
    "listen",
    "data",
    "database",
    "store",
    "redis",
    "tls-cert",
    "tls-key",
    "trusted-proxy",
    "stun",
    "turn",
    "turn-secret",
    "turn-ttl",
    "downloads",
    "site-assets",
    "connects-per-minute",
    "sockets-per-address",
    "http-per-address",
    "max-message",
    "idle-timeout",
    "first-message-timeout",
    "public-url",
    "sign-ins-per-minute",
    "sign-ins-per-account",
    "hash-threads",
    "smtp-relay",
    "smtp-user",
    "smtp-password",
    "smtp-ca",
    "mail-from",
};

// "config" is an option but not a setting, so a config file cannot name another one: apply_setting
// has no branch for it.
bool is_option_name(std::string_view name) {
  return name == "config" || std::ranges::find(kSettingNames, name) != std::end(kSettingNames);
}

}  // namespace

// An explicit database file wins over the data folder, which wins over the default folder.
std::filesystem::path Settings::database_path() const {
  if (!database.empty()) return database;
  return (data_dir.empty() ? default_data_dir() : data_dir) / "kestro-server.db";
}

// Yields either a PostgreSQL URL or a file path. apply_setting lets a store value in only with one
// of the two PostgreSQL prefixes, which is how the two can be told apart.
std::string Settings::store_location() const { return store.empty() ? database_path().string() : store; }

// A variable that is set but empty counts as unset. With neither variable usable the folder is
// relative, so it depends on the directory the server is started in.
std::filesystem::path default_data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return std::filesystem::path(xdg) / "kestro-server";
  if (const char* home = std::getenv("HOME"); home && *home) {
    return std::filesystem::path(home) / ".local" / "share" / "kestro-server";
  }
  return std::filesystem::path("kestro-server-data");
}

// Checks one value and stores it. A scalar setting given again replaces the earlier value, while
// stun and turn append. A refused value changes nothing in s.
Result<> apply_setting(Settings& s, std::string_view name, std::string_view value) {
  auto seconds = [&](std::chrono::seconds& out, unsigned min, unsigned max) -> Result<> {
    auto n = parse_number<unsigned>(name, value, min, max);
    if (!n) return fail(n.error());
    out = std::chrono::seconds(*n);
    return {};
  };
  // The result is cast to the type of the field, so max must fit in that type when a setting is
  // added or its limit raised.
  auto count = [&](auto& out, unsigned long min, unsigned long max) -> Result<> {
    auto n = parse_number<unsigned long>(name, value, min, max);
    if (!n) return fail(n.error());
    out = static_cast<std::remove_reference_t<decltype(out)>>(*n);
    return {};
  };
  // Serves both strings and paths. An empty value is refused because an empty field means "not
  // given" elsewhere, for instance in database_path and validate.
  auto set_text = [&](auto& out) -> Result<> {
    if (value.empty()) return fail(fmt::format("{}: needs a value", name));
    out = value;
    return {};
  };
  if (name == "listen") return parse_listen(s, value);
  if (name == "data") return set_text(s.data_dir);
  if (name == "database") return set_text(s.database);
  if (name == "store") {
    if (!value.starts_with("postgresql://") && !value.starts_with("postgres://")) {
      return fail("store: give a postgresql:// URL (without --store the SQLite file in the data folder is used)");
    }
    s.store = std::string(value);
    return {};
  }
  if (name == "redis") {
    // Parsed only to report a bad URL at startup; the parsed address is dropped and the text is
    // kept.
    if (auto address = parse_redis_url(value); !address) return fail(address.error());
    s.redis = std::string(value);
    return {};
  }
  if (name == "tls-cert") return set_text(s.tls_cert);
  if (name == "tls-key") return set_text(s.tls_key);
  if (name == "trusted-proxy") {
    boost::system::error_code ec;
    boost::asio::ip::make_address(std::string(value), ec);
    if (ec) return fail(fmt::format("trusted-proxy: \"{}\" is not an IP address", value));
    s.trusted_proxy = std::string(value);
    return {};
  }
  if (name == "stun" || name == "turn") {
    // The TLS forms "stuns:" and "turns:" count as well, but a turn URL under stun is refused, and
    // the other way round.
    auto scheme_ok = name == "stun" ? (value.starts_with("stun:") || value.starts_with("stuns:"))
                                    : (value.starts_with("turn:") || value.starts_with("turns:"));
    if (!scheme_ok) {
      return fail(fmt::format("{}: \"{}\" must begin with \"{}:\" or \"{}s:\"", name, value, name, name));
    }
    (name == "stun" ? s.stun_urls : s.turn_urls).emplace_back(value);
    return {};
  }
  if (name == "turn-secret") return set_text(s.turn_secret);
  // From one minute to 604800 seconds, a week.
  if (name == "turn-ttl") return seconds(s.turn_ttl, 60, 7 * 86400);
  if (name == "downloads") return set_text(s.downloads_dir);
  if (name == "site-assets") return set_text(s.site_assets_dir);
  if (name == "connects-per-minute") return count(s.connects_per_minute, 1, 1000000);
  if (name == "sockets-per-address") return count(s.sockets_per_address, 1, 1000000);
  if (name == "http-per-address") return count(s.http_per_address, 1, 1000000);
  if (name == "max-message") return count(s.max_message_bytes, 1024, 60 * 1024);
  if (name == "idle-timeout") return seconds(s.idle_timeout, 1, 3600);
  if (name == "first-message-timeout") return seconds(s.first_message_timeout, 1, 600);
  if (name == "public-url") {
    if (!value.starts_with("https://") && !value.starts_with("http://"))
      return fail(fmt::format("public-url: \"{}\" must begin with https:// or http://", value));
    // Trailing slashes are stripped, however many, so that a path beginning with "/" can be
    // appended without doubling it.
    s.public_url = std::string(value);
    while (s.public_url.ends_with('/')) s.public_url.pop_back();
    return {};
  }
  if (name == "sign-ins-per-minute") return count(s.sign_ins_per_minute, 1, 1000000);
  if (name == "sign-ins-per-account") return count(s.sign_ins_per_account, 1, 1000000);
  // The only count that may be 0.
  if (name == "hash-threads") return count(s.hash_threads, 0, 64);
  if (name == "smtp-relay") {
    if (!value.starts_with("smtp://") && !value.starts_with("smtps://"))
      return fail(fmt::format("smtp-relay: \"{}\" must begin with smtp:// or smtps://", value));
    s.smtp_relay = std::string(value);
    return {};
  }
  if (name == "smtp-user") return set_text(s.smtp_user);
  if (name == "smtp-password") return set_text(s.smtp_password);
  if (name == "smtp-ca") return set_text(s.smtp_ca);
  if (name == "mail-from") {
    // A line break would end a mail header early, so CR and LF are refused. Beyond that only an
    // "@" is required, which lets the form "Name <user@host>" through.
    if (value.find_first_of("\r\n") != std::string_view::npos || value.find('@') == std::string_view::npos)
      return fail(fmt::format("mail-from: \"{}\" is not an address", value));
    s.mail_from = std::string(value);
    return {};
  }
  return fail(fmt::format("unknown setting \"{}\" (see --help)", name));
}

// Applies the file line by line and stops at the first bad one, so the lines before it have
// already changed settings when this fails.
Result<> load_config_file(Settings& settings, const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return fail(Error::os("open", errno).context(fmt::format("config file {}", file.string())));
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // A view into line, valid until the next getline.
    auto text = trim_ascii_space(line);
    // Only a "#" that begins the line makes a comment; a later one stays part of the value, so a
    // secret may contain it.
    if (text.empty() || text.starts_with('#')) continue;
    // The first "=" divides name from value, so "turn = turn:host?transport=udp" keeps its second
    // "=" in the value.
    auto eq = text.find('=');
    if (eq == std::string_view::npos) {
      return fail(fmt::format("config file {} line {}: expected \"name = value\"", file.string(), number));
    }
    auto applied = apply_setting(settings, trim_ascii_space(text.substr(0, eq)), trim_ascii_space(text.substr(eq + 1)));
    if (!applied)
      return fail(std::move(applied.error()).context(fmt::format("config file {} line {}", file.string(), number)));
  }
  // getline ends the loop on a read error just as at the end of the file. Without this test a file
  // read halfway would pass as complete.
  if (in.bad()) return fail(fmt::format("config file {}: read failed", file.string()));
  return {};
}

// Works in two passes: the first only collects name and value pairs, the second applies them. That
// lets --config stand anywhere on the line and still be loaded before the other options.
Result<Command> parse_command_line(int argc, const char* const* argv) {
  Command command;
  std::vector<std::pair<std::string, std::string>> options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Returns at once, without loading a config file or validating, so help works with a broken
    // setup. A bad argument standing before it is still reported first.
    if (arg == "-h" || arg == "--help") {
      command.kind = Command::Kind::help;
      return command;
    }
    if (arg == "--version") {
      command.kind = Command::Kind::version;
      return command;
    }
    if (!arg.starts_with("--") || arg.size() == 2)
      return fail(fmt::format("unexpected argument \"{}\" (see --help)", arg));
    arg.remove_prefix(2);
    std::string name;
    std::string value;
    const auto eq = arg.find('=');
    // Without "=" eq is npos, and substr then takes the whole argument as the name.
    name = arg.substr(0, eq);
    if (!is_option_name(name)) return fail(fmt::format("unknown option \"--{}\" (see --help)", name));
    if (eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
    } else {
      if (i + 1 >= argc) return fail(fmt::format("--{} needs a value", name));
      // The next argument is taken as it stands, even if it begins with "--": "--data --version"
      // sets the folder to "--version".
      value = argv[++i];
    }
    options.emplace_back(std::move(name), std::move(value));
  }
  // The config file first, so the command line overrides it.
  for (const auto& [name, value] : options) {
    // Several config files load in the order given, a later one overriding the scalars of an
    // earlier one.
    if (name != "config") continue;
    auto loaded = load_config_file(command.settings, value);
    if (!loaded) return fail(loaded.error());
  }
  std::set<std::string> lists_seen;
  for (const auto& [name, value] : options) {
    if (name == "config") continue;
    // The first stun or turn on the command line clears that list, and later ones add to it. With
    // A and B in the file and C and D as options, the result is C and D. A list the command line
    // does not mention keeps the file's entries.
    if (is_list(name) && lists_seen.insert(name).second) {
      (name == "stun" ? command.settings.stun_urls : command.settings.turn_urls).clear();
    }
    // The setting's own message already names it.
    auto applied = apply_setting(command.settings, name, value);
    if (!applied) return fail(applied.error());
  }
  // Runs last because its rules span several settings, which may come from different sources:
  // tls-cert from the file and tls-key from the command line make a valid pair.
  auto valid = validate(command.settings);
  if (!valid) return fail(valid.error());
  return command;
}

// Tests the rules that no single setting can show. It changes nothing and stops at the first
// broken rule.
Result<> validate(const Settings& s) {
  if (s.tls_cert.empty() != s.tls_key.empty()) return fail("tls-cert and tls-key must be given together");
  for (const auto& file : {s.tls_cert, s.tls_key}) {
    if (file.empty()) continue;
    // Opened only to find a missing or unreadable file early, with its name in the message; the
    // contents are not examined here.
    std::ifstream in(file);
    if (!in) return fail(Error::os("open", errno).context(fmt::format("TLS file {}", file.string())));
  }
  if (!s.tls()) {
    // This overload throws on a bad address. parse_listen stores only a host that has already
    // parsed, and code that sets listen_host another way must keep to that.
    auto address = boost::asio::ip::make_address(s.listen_host);
    if (!address.is_loopback() && s.trusted_proxy.empty()) {
      return fail(fmt::format(
          "listening on {} without TLS: give tls-cert and tls-key, or trusted-proxy when a TLS-terminating proxy "
          "forwards to this server",
          s.listen_host));
    }
  }
  if (!s.turn_urls.empty() && s.turn_secret.empty())
    return fail("turn URLs need turn-secret (the TURN server's shared secret)");
  return {};
}

// The limits and defaults in this text are written by hand, so a change in apply_setting has to be
// repeated here: "at most 61440" is its 60 * 1024 for max-message.
std::string help_text() {
  return R"(usage: kestro-server [--config FILE] [options]

The Kestro signalling server: hosts register under their device ID, viewers connect to
them, and the web site (landing, browser viewer, privacy, support pages) is served from
the embedded pages. HTTP and WebSocket ("/ws") share one port, and so does the account
API under "/api/account".

Every option may also be given in the config file as "name = value" (one a line, '#'
starts a comment); the command line overrides the file. Options take "--name value" or
"--name=value".

  --config FILE             read settings from FILE first
  --listen ADDRESS:PORT     where to listen (default 127.0.0.1:8080; IPv6 as [::1]:8080)
  --data DIR                data folder, created on first start
                            (default $XDG_DATA_HOME/kestro-server or ~/.local/share/kestro-server)
  --database FILE           SQLite file of the device registrations and accounts
                            (default DIR/kestro-server.db)
  --store URL               keep them in PostgreSQL instead, e.g.
                            postgresql://kestro@db.example.org/kestro (libpq's URL form; a password
                            in it belongs in the config file). Nodes sharing one server share their
                            devices and accounts.
  --redis URL               run as one of several nodes: redis://HOST:PORT or unix:///PATH of the
                            Redis server they share (which node holds which host, messages between
                            nodes, attempt limits counted for all of them). Without it the server
                            runs alone.
  --tls-cert FILE           TLS certificate chain (PEM); with --tls-key the server speaks TLS only
  --tls-key FILE            TLS private key (PEM)
  --trusted-proxy ADDRESS   plain HTTP from this TLS-terminating proxy only; the client address is
                            the last entry of its X-Forwarded-For header. Without TLS and without
                            this, the server listens only on a loopback address.
  --stun URL                STUN server handed to peers, e.g. stun:stun.example.org:3478 (repeatable)
  --turn URL                TURN server, e.g. turn:turn.example.org:3478?transport=udp (repeatable)
  --turn-secret SECRET      shared secret of the TURN servers (their static-auth-secret with
                            use-auth-secret); prefer the config file, the command line is visible to
                            other local users
  --turn-ttl SECONDS        lifetime of the TURN credentials (default 86400)
  --downloads DIR           serve /downloads/<file> (the update feed latest.json) from DIR
  --site-assets DIR         serve /assets/<file> (the web site's pictures) from DIR
  --connects-per-minute N   viewer connects allowed per source address and minute (default 20)
  --sockets-per-address N   open WebSockets allowed per source address (default 100)
  --http-per-address N      open HTTP connections (not WebSockets) allowed per source address
                            (default 64; not applied to the trusted proxy's own connections)
  --max-message BYTES       largest WebSocket message accepted (default 16384, at most 61440)
  --idle-timeout SECONDS    close a socket that sends nothing for this long (default 90)
  --first-message-timeout SECONDS
                            close a socket whose first message does not come in time (default 10)
  --public-url URL          where users reach this server, e.g. https://kestro.example.org; support
                            links begin with it (default: taken from each request's Host header)
  --sign-ins-per-minute N   sign-in, code and password attempts per source address and minute
                            (default 20)
  --sign-ins-per-account N  the same per account (default 10)
  --hash-threads N          threads hashing passwords (Argon2id, 64 MiB each; default one a core,
                            at most 8)
  --smtp-relay URL          mail codes through this relay: smtp://host:587 (STARTTLS) or
                            smtps://host:465; TLS is required and its certificate verified. Without
                            it each mail is written to DIR/outbox and the log names the file.
  --smtp-user NAME          user name at the relay
  --smtp-password SECRET    password at the relay (prefer the config file)
  --smtp-ca FILE            trust the relay's certificate through FILE (PEM) instead of the system's
  --mail-from ADDRESS       sender of the mails (default "Kestro <no-reply@localhost>")
  --help                    show this text
  --version                 show the version

Example, plain on loopback:
  kestro-server --listen 127.0.0.1:8080 --data /tmp/kestro-server
)";
}

}  // namespace kestro::server
