#pragma once
// The server's settings: built-in defaults, then a config file, then the command line.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace kestro::server {

struct Settings {
  std::string listen_host = "127.0.0.1";
  std::uint16_t listen_port = 8080;
  std::filesystem::path data_dir;  // empty: the per-user default, see default_data_dir()
  std::filesystem::path database;  // empty: data_dir / "kestro-server.db"
  std::string store;               // a postgresql:// URL; empty: the SQLite file above
  std::string redis;               // the bus between nodes; empty: this node runs alone
  std::filesystem::path tls_cert;
  std::filesystem::path tls_key;
  std::string trusted_proxy;  // address of a TLS-terminating proxy in front of us
  std::vector<std::string> stun_urls;
  std::vector<std::string> turn_urls;
  std::string turn_secret;
  std::chrono::seconds turn_ttl{86400};
  std::filesystem::path downloads_dir;    // serves /downloads/<file>
  std::filesystem::path site_assets_dir;  // serves /assets/<file>
  unsigned connects_per_minute = 20;      // viewer connects per source address
  unsigned sockets_per_address = 100;     // open WebSockets per source address
  unsigned http_per_address = 64;         // open connections per source address not (yet) WebSockets
  std::size_t max_message_bytes = 16 * 1024;
  std::chrono::seconds idle_timeout{90};
  std::chrono::seconds first_message_timeout{10};
  // Accounts: support links, attempt limits, password hashing, mail for codes.
  std::string public_url;             // base of support links; empty: taken from each request's Host
  unsigned sign_ins_per_minute = 20;  // sign-in, code and password attempts per source address
  unsigned sign_ins_per_account = 10;
  unsigned hash_threads = 0;  // 0: one a core, at most 8
  std::string smtp_relay;     // empty: mails go to DATA/outbox
  std::string smtp_user;
  std::string smtp_password;
  std::string mail_from = "Kestro <no-reply@localhost>";
  std::filesystem::path smtp_ca;
  // How often the update feed is looked at (not a command-line option; tests shorten it).
  std::chrono::milliseconds feed_check_period{30000};
  // What a socket may have queued for its peer: above the soft limit for longer than the
  // grace period, or above the hard limit at all, means the peer does not read and is
  // dropped. A legal burst (an offer with its early candidates) stays far below either.
  // Not command-line options; tests shorten them.
  std::size_t send_queue_soft_limit = 1 << 20;
  std::size_t send_queue_hard_limit = 4 << 20;
  std::chrono::milliseconds slow_reader_grace{10000};

  bool tls() const { return !tls_cert.empty(); }
  std::filesystem::path database_path() const;
  // What open_database() opens: the PostgreSQL URL, else the SQLite file.
  std::string store_location() const;
};

// What the command line asked for.
struct Command {
  enum class Kind { run, help, version } kind = Kind::run;
  Settings settings;
};

// $XDG_DATA_HOME/kestro-server, else ~/.local/share/kestro-server.
std::filesystem::path default_data_dir();

// Reads "--name value" / "--name=value" options and, first, the file of --config. Every bad
// option or value is an error naming it; the result is checked with validate().
Result<Command> parse_command_line(int argc, const char* const* argv);

// Applies one "name = value" line or option to settings; lists (stun, turn) append.
Result<> apply_setting(Settings& settings, std::string_view name, std::string_view value);

// Reads a config file of "name = value" lines ('#' starts a comment).
Result<> load_config_file(Settings& settings, const std::filesystem::path& file);

// Cross-checks: TLS files in pairs and readable, plain only on loopback or behind the
// named proxy, TURN URLs need a secret.
Result<> validate(const Settings& settings);

std::string help_text();

}  // namespace kestro::server
