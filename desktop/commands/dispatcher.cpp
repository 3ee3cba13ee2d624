/*
 * Takes a page's call from its name to its reply. invoke_handler finds the row and picks the
 * thread; Shared::run then decodes the arguments, looks up the body and passes on what it returns.
 * A failure on the way becomes a ReplyError, while a name without a row is handed back to the
 * caller unanswered. Context and bodies sit in one constant object that posted tasks share, so
 * they must be complete before the Dispatcher is built.
 */
#include "desktop/commands/dispatcher.hpp"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <limits>

#include "common/encoding.hpp"
#include "common/json_dump.hpp"
#include "desktop/commands/json_text.hpp"
#include "desktop/state/panic_hook.hpp"
#include "messages/messages.hpp"

namespace kestro::desktop {

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

// The key comes first in the text but second in the parameters: ("read_chunk", "len", r) gives
// "invalid args `len` for command `read_chunk`: r".
std::string argument_error_text(std::string_view name, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, name, reason);
}

// Key and type must both match; asking for a U32 argument as U64 panics just as an unknown key
// does. The reference points into this object and lives no longer than it.
template <class V>
const V& DecodedArgs::get(std::string_view key) const {
  for (const auto& [k, v] : values_)
    if (k == key)
      if (const V* value = std::get_if<V>(&v)) return *value;
  panic(fmt::format("a command body asked for argument {} that its row does not decode", key));
}

// The header's inline getters call get from other source files, which cannot see its definition. A
// new type in ArgValue that gets its own getter needs a line here, or those files fail to link.
template const std::string& DecodedArgs::get<std::string>(std::string_view) const;
template const bool& DecodedArgs::get<bool>(std::string_view) const;
template const std::uint32_t& DecodedArgs::get<std::uint32_t>(std::string_view) const;
template const std::uint64_t& DecodedArgs::get<std::uint64_t>(std::string_view) const;
template const std::optional<std::string>& DecodedArgs::get<std::optional<std::string>>(std::string_view) const;
template const SessionArgs& DecodedArgs::get<SessionArgs>(std::string_view) const;

// ---- Decoding ----

namespace {

// Out-of-range integers are reported with their value, other input by its type. With a u32
// maximum, 4294967296 gives "invalid value: integer `4294967296`, expected u32", and -1 is quoted
// the same way.
std::expected<std::uint64_t, std::string> read_unsigned(const StrictValue& v, std::uint64_t max,
                                                        std::string_view wanted) {
  if (v.is_number()) {
    const StrictNumber& n = v.as_number();
    if (auto u = n.as_u64()) {
      if (*u <= max) return *u;
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", *u, wanted));
    }
    if (n.form() == StrictNumber::Form::Negative)
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", *n.as_i64(), wanted));
  }
  return std::unexpected(invalid_type(v, wanted));
}

// Types are not converted: the string "5" is refused for a U32, and the number 1 for a Bool.
std::expected<ArgValue, std::string> read_argument(ArgType type, const StrictValue& v) {
  switch (type) {
    case ArgType::String:
      if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
      return ArgValue(v.as_string());
    case ArgType::Bool:
      if (!v.is_bool()) return std::unexpected(invalid_type(v, "a boolean"));
      return ArgValue(v.as_bool());
    case ArgType::U32: {
      auto n = read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
      if (!n) return std::unexpected(std::move(n.error()));
      // The maximum passed above makes this narrowing lossless.
      return ArgValue(static_cast<std::uint32_t>(*n));
    }
    case ArgType::U64: {
      auto n = read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
      if (!n) return std::unexpected(std::move(n.error()));
      return ArgValue(*n);
    }
    case ArgType::OptionalString:
      if (v.is_null()) return ArgValue(std::optional<std::string>());
      if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
      return ArgValue(std::optional<std::string>(v.as_string()));
    case ArgType::SessionArgs: {
      auto args = session_args_from_value(v);
      if (!args) return std::unexpected(std::move(args.error()));
      return ArgValue(std::move(*args));
    }
  }
  return std::unexpected(std::string("unknown argument type"));
}

}  // namespace

// Call it once: the base64 text is dropped even when decoding fails, so a second call would return
// the bytes member instead of reporting the error again.
std::optional<std::vector<std::uint8_t>> RawPayload::take() {
  if (!base64) return std::move(bytes);
  auto decoded = base64_decode(*base64);
  base64.reset();
  if (!decoded) return std::nullopt;
  return std::vector<std::uint8_t>(decoded->begin(), decoded->end());
}

// Stops at the first argument that fails. Only the row's keys are looked up, so extra members in
// the payload are ignored.
std::expected<DecodedArgs, std::string> decode_arguments(const CommandRow& row, const Payload& payload) {
  DecodedArgs decoded;
  for (const ArgSpec& spec : row.args) {
    // Checked inside the loop so that a raw payload is refused only when the row wants named
    // arguments. It also ensures that the std::get below finds a StrictValue.
    if (std::holds_alternative<RawPayload>(payload)) {
      return std::unexpected(argument_error_text(
          row.name, spec.key,
          fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", row.name,
                      spec.key)));
    }
    const StrictValue* value = find_member(std::get<StrictValue>(payload), spec.key);
    if (!value) {
      if (spec.type == ArgType::OptionalString) {
        decoded.add(spec.key, std::optional<std::string>());
        continue;
      }
      return std::unexpected(argument_error_text(
          row.name, spec.key, fmt::format("command {} missing required key {}", row.name, spec.key)));
    }
    auto arg = read_argument(spec.type, *value);
    if (!arg) return std::unexpected(argument_error_text(row.name, spec.key, arg.error()));
    // Only a view of the key is stored; it refers to the table's literal, so it outlives the
    // decoded arguments.
    decoded.add(spec.key, std::move(*arg));
  }
  return decoded;
}

// ---- Replies ----

Reply reply_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return ReplyJson{std::move(out)};
}

// No text becomes null, while an empty text is still a JSON string, so the page can tell them
// apart.
Reply reply_optional_string(const std::optional<std::string>& text) {
  return text ? reply_string(*text) : reply_null();
}

Reply reply_strings(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, texts[i]);
  }
  out += ']';
  return ReplyJson{std::move(out)};
}

Reply reply_result(const Result<void>& result) {
  if (result) return reply_null();
  return ReplyError{result.error().to_string()};
}

// ---- Bodies ----

void CommandBodies::set(std::string_view name, CommandBody body) {
  // Fails while the bodies are being registered, not later when a page calls.
  if (!find_command(name)) panic(fmt::format("no command {} in the command table", name));
  bodies_.insert_or_assign(std::string(name), std::move(body));
}

// A map's elements stay in place, so the pointer holds while the set itself lives and is not
// changed.
const CommandBody* CommandBodies::find(std::string_view name) const {
  auto it = bodies_.find(name);
  return it == bodies_.end() ? nullptr : &it->second;
}

void add_state_bodies(CommandBodies& bodies) {
  bodies.set("get_state", [](const CommandInput& in) -> BodyResult {
    // Copied under the lock, written after it is released.
    const UiState copy = in.context.state->ui.copy();
    return ReplyJson{serialize_ui_state(copy)};
  });
  bodies.set("save_password", [](const CommandInput& in) -> BodyResult {
    return reply_result(save_password(in.context.passwords, in.args.string("id"), in.args.string("password")));
  });
  bodies.set("get_saved_password", [](const CommandInput& in) -> BodyResult {
    return reply_optional_string(get_saved_password(in.context.passwords, in.args.string("id")));
  });
  bodies.set("forget_password", [](const CommandInput& in) -> BodyResult {
    return reply_result(forget_password(in.context.passwords, in.args.string("id")));
  });
  bodies.set("saved_password_ids", [](const CommandInput& in) -> BodyResult {
    return reply_strings(saved_password_ids(in.context.passwords));
  });
}

// ---- Dispatch ----

struct Dispatcher::Shared {
  CommandContext context;
  CommandBodies bodies;

  // Decodes and runs one call of a known row, then answers it (unless the body leaves
  // it unanswered because the application is ending).
  void run(const CommandRow& row, CommandCall& call) const {
    auto answer = [&](Reply reply) {
      if (call.answer) call.answer(std::move(reply));
    };
    // Arguments come before the body lookup, so a malformed call gets the argument error even if
    // the command has no body.
    auto args = decode_arguments(row, call.payload);
    if (!args) return answer(ReplyError{std::move(args.error())});
    const CommandBody* body = bodies.find(row.name);
    if (!body || !*body) return answer(ReplyError{fmt::format("{} is not available yet", row.name)});
    // The input only refers to the call and to the local arguments. A body that defers its work
    // must copy or move out what it needs before returning.
    BodyResult result = (*body)(CommandInput{call, *args, context});
    // No result also covers bodies that use answer_on: it copied call.answer and replies from its
    // own executor, so replying here would answer twice.
    if (result) answer(std::move(*result));
  }
};

Dispatcher::Dispatcher(CommandContext context, CommandBodies bodies)
    : shared_(std::make_shared<const Shared>(Shared{std::move(context), std::move(bodies)})) {}

// The call is taken by value so that a task can own it. Each task also holds the shared object, so
// context and bodies survive if the Dispatcher is destroyed first.
bool Dispatcher::invoke_handler(CommandCall call) const {
  const CommandRow* row = find_command(call.name);
  if (!row) return false;
  if (row->runs == RunsOn::Main) {
    // Runs before returning, so a slow Main body holds up the calling thread.
    shared_->run(*row, call);
    return true;
  }
  // The task owns the call; nothing waits for it or cancels it.
  asio::post(shared_->context.runtime,
             [shared = shared_, row, call = std::move(call)]() mutable { shared->run(*row, call); });
  return true;
}

}  // namespace kestro::desktop
