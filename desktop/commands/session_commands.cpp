// The session-control commands: each one builds one engine command and hands it to the
// route, which never waits; what the engine makes of it comes back as engine events.

#include "common/utf8.hpp"
#include "desktop/commands/command_bodies.hpp"
#include "desktop/commands/settings_change.hpp"

namespace kestro::desktop {

namespace {

// Reads the three flags by these exact argument names for accept_request, set_permissions and
// set_default_permissions alike.
Permissions permissions_of(const DecodedArgs& args) {
  return Permissions{args.boolean("input"), args.boolean("files"), args.boolean("clipboard")};
}

// The null reply only says that the command was handed over, so a page must not take it as the
// engine's consent.
BodyResult forward(const CommandInput& in, EngineCommand command) {
  in.context.state->route.send(std::move(command));
  return reply_null();
}

// A failed write returns before the mirror and the send, so the engine is not told of defaults
// that were not saved.
Result<void> set_default_permissions(AppState& state, Permissions perms) {
  return change_settings(
      state, [&](Settings& s) { s.perms = perms; }, [&](const Settings&, UiState& u) { u.default_perms = perms; },
      [&](const Settings&) { state.route.send(command::SetDefaultPermissions{perms}); });
}

}  // namespace

// Sets the tray item's check mark as well as the engine, so a change made on a page also shows in
// the tray.
Result<void> set_auto_accept(AppState& state, bool enabled) {
  return change_settings(
      state, [&](Settings& s) { s.auto_accept = enabled; },
      [&](const Settings&, UiState& u) { u.auto_accept = enabled; },
      [&](const Settings&) {
        // The item may be absent, and its result is dropped: the setting is already written, so a
        // failing check mark must not turn the command into an error.
        if (state.accept_item) (void)state.accept_item->set_checked(enabled);
        state.route.send(command::SetAutoAccept{enabled});
      });
}

void add_session_control_bodies(CommandBodies& bodies) {
  bodies.set("accept_request", [](const CommandInput& in) {
    return forward(in, command::Accept{in.args.string("sid"), permissions_of(in.args)});
  });
  bodies.set("reject_request",
             [](const CommandInput& in) { return forward(in, command::Reject{in.args.string("sid")}); });
  bodies.set("end_session", [](const CommandInput& in) { return forward(in, command::EndSession{}); });
  bodies.set("set_input_paused",
             [](const CommandInput& in) { return forward(in, command::SetInputPaused{in.args.boolean("paused")}); });
  bodies.set("set_permissions",
             [](const CommandInput& in) { return forward(in, command::SetPermissions{permissions_of(in.args)}); });
  bodies.set("regenerate_password", [](const CommandInput& in) { return forward(in, command::RegeneratePassword{}); });
  bodies.set("set_default_permissions", [](const CommandInput& in) -> BodyResult {
    return reply_result(set_default_permissions(*in.context.state, permissions_of(in.args)));
  });
  bodies.set("set_auto_accept", [](const CommandInput& in) -> BodyResult {
    return reply_result(set_auto_accept(*in.context.state, in.args.boolean("enabled")));
  });
  bodies.set("send_chat", [](const CommandInput& in) -> BodyResult {
    const std::string& text = in.args.string("text");
    // When the trim yields no value, the text is used as it came. The result is a view into the
    // argument, which is why the command below gets its own copy.
    const std::string_view trimmed = trim_unicode_space(text).value_or(text);
    // Text of nothing but white space is dropped without an error: the page still gets null, but
    // no chat command goes out.
    if (!trimmed.empty()) in.context.state->route.send(command::SendChat{std::string(trimmed)});
    return reply_null();
  });
  bodies.set("open_chat", [](const CommandInput& in) -> BodyResult {
    in.context.app->show_main_window();
    // The payload is JSON text, hence the quotes inside the string.
    in.context.app->emit("navigate", "\"chat\"", std::nullopt);
    return reply_null();
  });
  // Unlike the forwarded commands, this one reports the outcome: a clipboard failure reaches the
  // page as an error.
  bodies.set("copy_text", [](const CommandInput& in) -> BodyResult {
    return reply_result(in.context.app->write_clipboard_text(in.args.string("text")));
  });
  bodies.set("quit_app", [](const CommandInput& in) -> BodyResult {
    in.context.app->exit(0);
    return reply_null();
  });
}

}  // namespace kestro::desktop
