#pragma once
// What the host agent keeps of the desktop's settings (HostConfig, stored as host.json),
// and the messages the desktop sends it over the link, one compact JSON document a line.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.hpp"
#include "common/utf8.hpp"  // is_utf8 of link lines
#include "messages/messages.hpp"
#include "messages/strict_json.hpp"

namespace kestro {

// The signalling server of the built-in configuration (a build setting).
inline constexpr const char* kBuiltInServerUrl = KESTRO_DEFAULT_SERVER;

struct HostConfig {
  std::string server;
  std::uint32_t fps = 0;
  std::uint32_t bitrate_kbps = 0;
  bool auto_accept = false;
  std::optional<UnattendedSecret> unattended;
  Permissions perms;
  std::optional<std::string> account_token;
  bool account_trust = false;
  bool operator==(const HostConfig&) const = default;
};

// The host agent's built-in configuration, used when host.json is missing or unreadable.
HostConfig default_host_config();

// What the desktop's settings hold for the host (the desktop fills it from its own
// settings); defaults are the built-in settings.
struct HostSettings {
  std::string server = kBuiltInServerUrl;
  std::uint32_t fps = 30;
  std::uint32_t bitrate_kbps = 8000;
  std::optional<UnattendedSecret> unattended;
  bool auto_accept = false;
  Permissions perms{true, true, true};
  std::optional<std::string> account_token;  // of the stored account sign-in, if any
  bool account_link = true;
  bool account_trust = true;
};

// The desktop's settings as the engine needs them: the account token goes along only
// while the account link is on.
HostConfig host_config_from_settings(const HostSettings& settings);

// Compact form (inside a Config line): the eight keys in order, absent values as null.
void append_host_config_json(const HostConfig& config, std::string& out);
// host.json: two spaces per level, one entry a line, no line end after the final "}".
std::string host_config_to_json_pretty(const HostConfig& config);

// Reads host.json: one object (or array of the values in key order), then only white space.
ReadResult<HostConfig> host_config_from_json(std::string_view bytes);

template <>
struct ValueReader<HostConfig> {
  static ReadResult<void> read(const StrictValue& value, HostConfig& out);
};

// The data directory joined with "host.json".
std::filesystem::path host_config_path(const std::filesystem::path& data_dir);

// Writes host.json whole and root-only (0600) through a temporary file and a rename, so
// a crash never leaves it truncated. The folder is not created.
Result<void> write_host_config(const HostConfig& config, const std::filesystem::path& file);
// The same, every failure ignored (the running configuration is unaffected).
void save_host_config(const HostConfig& config, const std::filesystem::path& file);

// ---- Link messages ----

namespace link_message {
struct Config {
  HostConfig config;
  bool operator==(const Config&) const = default;
};
struct Command {
  EngineCommand command;
  bool operator==(const Command&) const = default;
};
}  // namespace link_message

using LinkMessage = std::variant<link_message::Config, link_message::Command>;

// {"Config":{...}} or {"Command":{...}}, without the line end. Fails only for a
// send_file path that is not UTF-8.
Result<std::string> link_message_to_json(const LinkMessage& message);
// One line's text (without its line end): an object whose single member is "Config"
// or "Command".
ReadResult<LinkMessage> link_message_from_json(std::string_view line);

// ---- Line framing ----

// Splits a byte stream into lines: each ends at "\n", which is dropped together with
// one "\r" just before it. A line may hold at most max_line bytes (line end excluded).
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line) : max_line_(max_line) {}

  enum class Status { Line, NeedMore, TooLong };
  // Adds received bytes.
  void feed(std::string_view bytes) { buffer_.append(bytes); }
  // The next complete line, if there is one.
  Status next(std::string& line);
  // What is left without a line end when the stream ends (read as a last line); none
  // when it is longer than max_line.
  std::optional<std::string> finish();

 private:
  std::size_t max_line_;
  std::string buffer_;
  std::size_t scanned_ = 0;
};

}  // namespace kestro
