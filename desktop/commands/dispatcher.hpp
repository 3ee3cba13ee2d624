#pragma once
// invoke_handler: the one entry through which the pages' named commands reach the native
// side. It matches the name exactly, decodes the named arguments by key and type, and
// runs the command's body on the calling (main) thread or as a task on the async
// runtime, as the command table says. Bodies plug in by name; a row without a body
// answers "<name> is not available yet".

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/async.hpp"
#include "desktop/commands/command_table.hpp"
#include "desktop/commands/session_args.hpp"
#include "desktop/commands/shell.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/passwords.hpp"
#include "messages/strict_json.hpp"

namespace kestro::desktop {

// ---- Calls and replies ----

// A call's bytes. The page's bridge carries them as base64 text, which the GUI thread
// hands over as it came; `take` decodes it on the thread that uses the bytes.
struct RawPayload {
  std::vector<std::uint8_t> bytes;
  std::optional<std::string> base64;

  // The bytes, moved out; none when the base64 text is not valid.
  std::optional<std::vector<std::uint8_t>> take();
};
// Normally an object of named arguments (an empty one for a call without arguments).
using Payload = std::variant<StrictValue, RawPayload>;

struct ReplyJson {
  std::string text;  // compact JSON; "null" for a body without a result
};
struct ReplyBytes {
  std::vector<std::uint8_t> bytes;  // read_chunk only
};
struct ReplyError {
  std::string text;  // rejects the page's promise with this string
};
using Reply = std::variant<ReplyJson, ReplyBytes, ReplyError>;

struct CommandCall {
  std::string name;
  Payload payload;
  std::vector<std::pair<std::string, std::string>> headers;  // save_download reads x-name, download_write x-download
  std::string window_label;                                  // the calling window
  std::function<void(Reply)> answer;                         // called once for every known command
};

// The shell's answer to a name that is not in the table.
std::string command_not_found_text(std::string_view name);

// "invalid args `{key}` for command `{name}`: {reason}".
std::string argument_error_text(std::string_view name, std::string_view key, std::string_view reason);

// ---- What bodies get ----

using ArgValue = std::variant<std::string, bool, std::uint32_t, std::uint64_t, std::optional<std::string>, SessionArgs>;

// The decoded page arguments; the getters take a key of the command's row and the type
// the table gives it.
class DecodedArgs {
 public:
  void add(std::string_view key, ArgValue value) { values_.emplace_back(key, std::move(value)); }
  const std::string& string(std::string_view key) const { return get<std::string>(key); }
  bool boolean(std::string_view key) const { return get<bool>(key); }
  std::uint32_t u32(std::string_view key) const { return get<std::uint32_t>(key); }
  std::uint64_t u64(std::string_view key) const { return get<std::uint64_t>(key); }
  const std::optional<std::string>& optional_string(std::string_view key) const {
    return get<std::optional<std::string>>(key);
  }
  const SessionArgs& session_args(std::string_view key) const { return get<SessionArgs>(key); }

 private:
  template <class V>
  const V& get(std::string_view key) const;
  std::vector<std::pair<std::string_view, ArgValue>> values_;
};

// The registered states and the shell, as set-up provides them.
struct CommandContext {
  std::shared_ptr<AppState> state;
  std::shared_ptr<PendingSessions> pending;
  std::shared_ptr<Shell> app;
  PasswordStore passwords;
  asio::any_io_executor runtime;  // where Task commands run
};

struct CommandInput {
  // Name, calling window, raw payload and headers; a body that hands its work on may move
  // the raw payload out.
  CommandCall& call;
  const DecodedArgs& args;
  const CommandContext& context;
};

// A body's outcome: the reply, or none when the application is ending and the call is
// left unanswered (a restart after an update or a change of full control).
using BodyResult = std::optional<Reply>;
using CommandBody = std::function<BodyResult(const CommandInput&)>;

// Reply helpers.
inline Reply reply_null() { return ReplyJson{"null"}; }
Reply reply_string(std::string_view text);  // a JSON string
Reply reply_optional_string(const std::optional<std::string>& text);
Reply reply_strings(const std::vector<std::string>& texts);  // a JSON array of strings
inline Reply reply_error(std::string text) { return ReplyError{std::move(text)}; }
// Nothing on success, else the error text.
Reply reply_result(const Result<void>& result);

class CommandBodies {
 public:
  // Plugs the body of a command of the table in (replacing an earlier one). A name that
  // is not in the table is a programming error and panics.
  void set(std::string_view name, CommandBody body);
  const CommandBody* find(std::string_view name) const;

 private:
  std::map<std::string, CommandBody, std::less<>> bodies_;
};

// The bodies this library owns: get_state and the four saved-password commands.
void add_state_bodies(CommandBodies& bodies);

// ---- The dispatcher ----

class Dispatcher {
 public:
  Dispatcher(CommandContext context, CommandBodies bodies);

  // False, without answering, for a name outside the table (the shell answers
  // command_not_found_text). True otherwise; the call is then answered exactly once,
  // here for Main commands, by the started task for Task commands.
  bool invoke_handler(CommandCall call) const;

 private:
  struct Shared;
  std::shared_ptr<const Shared> shared_;
};

// Decodes the page arguments of a row from a payload; the error is the whole argument
// error text.
std::expected<DecodedArgs, std::string> decode_arguments(const CommandRow& row, const Payload& payload);

}  // namespace kestro::desktop
