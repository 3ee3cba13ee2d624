/*
 * Converts HostConfig to and from JSON, wraps it or an engine command as a link message, and cuts
 * a received byte stream into lines. One compact writer serves link messages and one indented
 * writer serves the file, while both forms are read back through the same ValueReader. Key names
 * and their order therefore stand in both writers and in the reader, and must change together.
 * LineSplitter keeps its own buffer: feed it, call next() until it needs more, then finish() when
 * the stream ends.
 */
#include "agent/host_config.hpp"

#include <fmt/format.h>

#include <string>

#include "common/file_io.hpp"
#include "common/json_dump.hpp"

namespace kestro {

// Goes through HostSettings because a bare HostConfig has zeros where the settings have usable
// values: fps is 30 here rather than 0, bitrate_kbps 8000.
HostConfig default_host_config() { return host_config_from_settings(HostSettings{}); }

HostConfig host_config_from_settings(const HostSettings& s) {
  HostConfig c;
  c.server = s.server;
  c.fps = s.fps;
  c.bitrate_kbps = s.bitrate_kbps;
  c.auto_accept = s.auto_accept;
  c.unattended = s.unattended;
  c.perms = s.perms;
  // With the link off the token stays unset and is written as null; account_trust is copied either
  // way.
  if (s.account_token && s.account_link) c.account_token = s.account_token;
  c.account_trust = s.account_trust;
  return c;
}

namespace {

const char* bool_text(bool b) { return b ? "true" : "false"; }

void append_optional_string(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    append_json_string(out, *s);
  } else {
    out += "null";
  }
}

}  // namespace

// Appends rather than returns, so link_message_to_json can put the object straight inside its
// wrapper.
void append_host_config_json(const HostConfig& c, std::string& out) {
  out += "{\"server\":";
  append_json_string(out, c.server);
  out += fmt::format(",\"fps\":{},\"bitrate_kbps\":{},\"auto_accept\":{},\"unattended\":", c.fps, c.bitrate_kbps,
                     bool_text(c.auto_accept));
  out += c.unattended ? unattended_secret_to_json(*c.unattended) : std::string("null");
  out += ",\"perms\":";
  out += permissions_to_json(c.perms);
  out += ",\"account_token\":";
  append_optional_string(out, c.account_token);
  out += ",\"account_trust\":";
  out += bool_text(c.account_trust);
  out += "}";
}

std::string host_config_to_json_pretty(const HostConfig& c) {
  std::string out = "{\n  \"server\": ";
  append_json_string(out, c.server);
  out += fmt::format(",\n  \"fps\": {},\n  \"bitrate_kbps\": {},\n  \"auto_accept\": {},\n  \"unattended\": ", c.fps,
                     c.bitrate_kbps, bool_text(c.auto_accept));
  out += c.unattended ? unattended_secret_to_json_pretty(*c.unattended, 1) : std::string("null");
  out += ",\n  \"perms\": ";
  out += permissions_to_json_pretty(c.perms, 1);
  out += ",\n  \"account_token\": ";
  append_optional_string(out, c.account_token);
  out += ",\n  \"account_trust\": ";
  out += bool_text(c.account_trust);
  out += "\n}";
  return out;
}

// Binds into a local and moves it to out only on success, so a failed read leaves the caller's
// configuration as it was. An array's values are taken in key order, so the order of the fields
// matters as much as their names.
ReadResult<void> ValueReader<HostConfig>::read(const StrictValue& value, HostConfig& out) {
  HostConfig c;
  auto r = bind_record(value, field("server", c.server), field("fps", c.fps), field("bitrate_kbps", c.bitrate_kbps),
                       field("auto_accept", c.auto_accept), field("unattended", c.unattended), field("perms", c.perms),
                       field("account_token", c.account_token), field("account_trust", c.account_trust));
  if (!r) return r;
  out = std::move(c);
  return {};
}

ReadResult<HostConfig> host_config_from_json(std::string_view bytes) {
  auto value = parse_settings_file(bytes, "host.json");
  if (!value) return std::unexpected(std::move(value.error()));
  return read_value<HostConfig>(*value);
}

std::filesystem::path host_config_path(const std::filesystem::path& data_dir) { return data_dir / "host.json"; }

Result<void> write_host_config(const HostConfig& config, const std::filesystem::path& file) {
  // Root-only: host.json may hold the unattended secret.
  return write_file_atomically(file, host_config_to_json_pretty(config), 0600);
}

void save_host_config(const HostConfig& config, const std::filesystem::path& file) {
  (void)write_host_config(config, file);
}

// ---- Link messages ----

Result<std::string> link_message_to_json(const LinkMessage& message) {
  std::string out;
  if (auto* c = std::get_if<link_message::Config>(&message)) {
    out = "{\"Config\":";
    append_host_config_json(c->config, out);
    out += "}";
    return out;
  }
  out = "{\"Command\":";
  // The command is appended behind the opening text already in out; on failure that partial text
  // is dropped and only the error is returned.
  auto written = engine_command_to_json(std::get<link_message::Command>(message).command, out);
  if (!written) return fail(std::move(written.error()));
  out += "}";
  return out;
}

ReadResult<LinkMessage> link_message_from_json(std::string_view line) {
  auto value = parse_strict(line);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->is_object()) return read_fail(ReadErrorKind::WrongType, "a link message must be an object");
  const auto& members = value->members();
  // Must come before front(), which is undefined on an empty list.
  if (members.empty()) return read_fail(ReadErrorKind::MissingTag, "empty link message");
  // Counts members whatever their names: one Config beside one Command is refused here too, so a
  // line never carries two messages.
  if (members.size() > 1) return read_fail(ReadErrorKind::DuplicateTag, "a link message has exactly one member");
  const StrictMember& m = members.front();
  if (m.name == "Config") {
    auto config = read_value<HostConfig>(m.value);
    if (!config) return std::unexpected(std::move(config.error()));
    return link_message::Config{std::move(*config)};
  }
  if (m.name == "Command") {
    auto command = engine_command_from_value(m.value);
    if (!command) return std::unexpected(std::move(command.error()));
    return link_message::Command{std::move(*command)};
  }
  return read_fail(ReadErrorKind::UnknownTag, "a link message is Config or Command");
}

// ---- Line framing ----

LineSplitter::Status LineSplitter::next(std::string& line) {
  // Starts where the last search stopped, so a long line arriving in small pieces is not searched
  // from its beginning each time.
  const std::size_t end = buffer_.find('\n', scanned_);
  if (end == std::string::npos) {
    scanned_ = buffer_.size();
    // One byte more than the limit may still be the "\r" of the line end.
    if (buffer_.size() > max_line_ + 1) return Status::TooLong;
    return Status::NeedMore;
  }
  std::size_t length = end;
  // Drops a single "\r": "ab\r\n" gives "ab", and "ab\r\r\n" keeps one "\r".
  if (length > 0 && buffer_[length - 1] == '\r') --length;
  // The buffer is left untouched, so the same line is reported again on the next call; a caller
  // has to stop here.
  if (length > max_line_) return Status::TooLong;
  line.assign(buffer_, 0, length);
  // Erases the line end too, using end rather than the shortened length. What remains has not been
  // searched yet, hence the reset of scanned_.
  buffer_.erase(0, end + 1);
  scanned_ = 0;
  return Status::Line;
}

std::optional<std::string> LineSplitter::finish() {
  // next() holds one byte beyond the limit in case it is the "\r" of a line end; without
  // the line end it is one byte too many.
  if (buffer_.empty() || buffer_.size() > max_line_) return std::nullopt;
  std::string line = std::move(buffer_);
  // A moved-from string has no guaranteed content, so it is emptied explicitly before any further
  // use.
  buffer_.clear();
  scanned_ = 0;
  return line;
}

}  // namespace kestro
