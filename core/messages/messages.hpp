#pragma once
// The engine message model: what passes between the engine, the host agent and the
// desktop pages, with its JSON writers and strict readers.
//
// Writers: tag first, fields in declaration order, no white space, absent optionals as
// null, every control character escaped (a message never holds a line break).
// Readers: tag anywhere, unknown members ignored (even repeated), an array form
// (tag, then every field in order), and refusal of a missing or repeated field, an
// unknown tag or a wrong type.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.hpp"
#include "messages/strict_json.hpp"

namespace kestro {

// ---- Records ----

struct Permissions {
  bool input = false;
  bool files = false;
  bool clipboard = false;
  bool operator==(const Permissions&) const = default;
};

struct UnattendedSecret {
  std::string salt;  // 32 lowercase hex digits
  std::string hash;  // SHA-256 of salt text + password, 64 lowercase hex digits
  bool operator==(const UnattendedSecret&) const = default;
};

namespace file_event {
struct Progress {
  std::string name;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool incoming = false;
  bool operator==(const Progress&) const = default;
};
struct Received {
  std::string name;
  std::string path;
  std::uint64_t size = 0;
  bool operator==(const Received&) const = default;
};
struct Sent {
  std::string name;
  std::uint64_t size = 0;
  bool operator==(const Sent&) const = default;
};
struct Failed {
  std::string name;
  std::string reason;
  bool incoming = false;
  bool operator==(const Failed&) const = default;
};
}  // namespace file_event

using FileEvent = std::variant<file_event::Progress, file_event::Received, file_event::Sent, file_event::Failed>;

// ---- Engine events (declaration order = variant index) ----

namespace event {
struct Online {
  std::string device_id;
  std::string password;
  bool operator==(const Online&) const = default;
};
struct Offline {
  std::string reason;
  bool operator==(const Offline&) const = default;
};
struct Password {
  std::string password;
  bool operator==(const Password&) const = default;
};
struct Request {
  std::string sid;
  std::string from;
  bool operator==(const Request&) const = default;
};
struct RequestWithdrawn {
  std::string sid;
  bool operator==(const RequestWithdrawn&) const = default;
};
struct SessionStarted {
  std::string sid;
  std::string from;
  bool operator==(const SessionStarted&) const = default;
};
struct SessionEnded {
  std::string reason;
  bool operator==(const SessionEnded&) const = default;
};
struct Stats {
  std::uint32_t rtt_ms = 0;
  float sent_mb = 0;
  bool operator==(const Stats&) const = default;
};
struct File {
  FileEvent event;
  bool operator==(const File&) const = default;
};
struct Chat {
  std::string from;
  std::string text;
  bool operator==(const Chat&) const = default;
};
struct PermissionsChanged {  // tag "permissions"
  Permissions perms;
  bool operator==(const PermissionsChanged&) const = default;
};
struct Account {
  std::optional<std::string> email;
  std::optional<std::string> error;
  bool operator==(const Account&) const = default;
};
struct Support {
  std::optional<std::string> supporter;
  std::optional<std::string> error;
  bool operator==(const Support&) const = default;
};
struct Log {
  std::string message;
  bool operator==(const Log&) const = default;
};
struct UpdateNow {
  bool operator==(const UpdateNow&) const = default;
};
}  // namespace event

using EngineEvent =
    std::variant<event::Online, event::Offline, event::Password, event::Request, event::RequestWithdrawn,
                 event::SessionStarted, event::SessionEnded, event::Stats, event::File, event::Chat,
                 event::PermissionsChanged, event::Account, event::Support, event::Log, event::UpdateNow>;

// ---- Engine commands (declaration order = variant index) ----

namespace command {
struct Accept {
  std::string sid;
  Permissions perms;
  bool operator==(const Accept&) const = default;
};
struct Reject {
  std::string sid;
  bool operator==(const Reject&) const = default;
};
struct EndSession {
  bool operator==(const EndSession&) const = default;
};
struct SendFile {
  std::filesystem::path path;  // bytes of the host's file system; may be non-UTF-8
  bool operator==(const SendFile&) const = default;
};
struct SetUnattended {
  std::optional<UnattendedSecret> secret;
  bool operator==(const SetUnattended&) const = default;
};
struct SetAutoAccept {
  bool enabled = false;
  bool operator==(const SetAutoAccept&) const = default;
};
struct SendChat {
  std::string text;
  bool operator==(const SendChat&) const = default;
};
struct SetInputPaused {
  bool paused = false;
  bool operator==(const SetInputPaused&) const = default;
};
struct SetPermissions {
  Permissions perms;
  bool operator==(const SetPermissions&) const = default;
};
struct SetDefaultPermissions {
  Permissions perms;
  bool operator==(const SetDefaultPermissions&) const = default;
};
struct RegeneratePassword {
  bool operator==(const RegeneratePassword&) const = default;
};
struct SetAccount {
  std::optional<std::string> token;
  bool operator==(const SetAccount&) const = default;
};
struct SetAccountTrust {
  bool enabled = false;
  bool operator==(const SetAccountTrust&) const = default;
};
struct JoinSupport {
  std::optional<std::string> code;
  std::string note;
  bool operator==(const JoinSupport&) const = default;
};
}  // namespace command

using EngineCommand =
    std::variant<command::Accept, command::Reject, command::EndSession, command::SendFile, command::SetUnattended,
                 command::SetAutoAccept, command::SendChat, command::SetInputPaused, command::SetPermissions,
                 command::SetDefaultPermissions, command::RegeneratePassword, command::SetAccount,
                 command::SetAccountTrust, command::JoinSupport>;

// Reader errors (ReadErrorKind, ReadError, ReadResult), StrictValue, parse_strict and
// the field-binding helpers live in strict_json.hpp.

// ---- Writers and readers ----

std::string engine_event_to_json(const EngineEvent& event);
void append_engine_event_json(const EngineEvent& event, std::string& out);  // same text, appended
nlohmann::json engine_event_to_value(const EngineEvent& event);
ReadResult<EngineEvent> engine_event_from_json(std::string_view text);
ReadResult<EngineEvent> engine_event_from_value(const StrictValue& value);
std::optional<std::size_t> engine_event_tag_from_str(std::string_view tag);  // variant index
std::string_view engine_event_tag(const EngineEvent& event);

// Appends the command's text to out. Fails only for a send_file path that is not UTF-8.
Result<void> engine_command_to_json(const EngineCommand& command, std::string& out);
ReadResult<EngineCommand> engine_command_from_json(std::string_view text);
ReadResult<EngineCommand> engine_command_from_value(const StrictValue& value);
std::optional<std::size_t> engine_command_tag_from_str(std::string_view tag);  // variant index
std::string_view engine_command_tag(const EngineCommand& command);

std::string file_event_to_json(const FileEvent& event);
nlohmann::json file_event_to_value(const FileEvent& event);
ReadResult<FileEvent> file_event_from_value(const StrictValue& value);

// The text of a settings file (settings.json, host.json, the saved passwords): UTF-8,
// else a syntax error "<file_name> is not UTF-8 text"; then one JSON document under the
// strict rules. Each file's reader binds its own fields from the value.
ReadResult<StrictValue> parse_settings_file(std::string_view bytes, std::string_view file_name);

// The indented forms of settings.json and host.json. indent_level is the nesting level
// of the line that opens the object (0 for a document of its own, 1 for a key of the
// outermost object): keys stand 2 * (indent_level + 1) blanks in, the closing brace
// 2 * indent_level. The text starts with "{" and has no line end after "}".
std::string permissions_to_json(const Permissions& perms);
std::string permissions_to_json_pretty(const Permissions& perms, int indent_level);
nlohmann::json permissions_to_value(const Permissions& perms);
ReadResult<Permissions> permissions_from_value(const StrictValue& value);

std::string unattended_secret_to_json(const UnattendedSecret& secret);
std::string unattended_secret_to_json_pretty(const UnattendedSecret& secret, int indent_level);
ReadResult<UnattendedSecret> unattended_secret_from_value(const StrictValue& value);

// The records as field types of other readers: field("perms", config.perms).
template <>
struct ValueReader<Permissions> {
  static ReadResult<void> read(const StrictValue& value, Permissions& out);
};
template <>
struct ValueReader<UnattendedSecret> {
  static ReadResult<void> read(const StrictValue& value, UnattendedSecret& out);
};
template <>
struct ValueReader<FileEvent> {
  static ReadResult<void> read(const StrictValue& value, FileEvent& out);
};
// Any JSON string, its bytes taken as the path.
template <>
struct ValueReader<std::filesystem::path> {
  static ReadResult<void> read(const StrictValue& value, std::filesystem::path& out);
};

}  // namespace kestro
