// The settings, account and support commands. The common pattern: normalise the value
// first, then under the settings lock store it and write settings.json; only after a
// successful write mirror it in the state object and tell the engine.

#include "common/utf8.hpp"
#include "desktop/commands/command_bodies.hpp"
#include "desktop/commands/command_texts.hpp"
#include "desktop/commands/settings_change.hpp"
#include "desktop/state/localized_text.hpp"
#include "engine/engine.hpp"
#include "engine/signal_socket.hpp"

namespace kestro::desktop {

namespace {

// A length in UTF-8 bytes after trimming, whereas the note's limit below counts code points.
constexpr std::size_t kMinUnattendedBytes = 8;
constexpr std::size_t kMaxSupportNoteCharacters = 80;

// When the trim yields no value, the text is copied unchanged.
std::string trimmed(std::string_view text) { return std::string(trim_unicode_space(text).value_or(text)); }

// The account token the engine is given: the stored one while the account link is on.
std::optional<std::string> engine_account_token(const Settings& settings) {
  // With the link off the engine gets no token, though the account stays in the settings, so
  // switching the link on again needs no new sign-in.
  if (settings.account && settings.account_link) return settings.account->token;
  return std::nullopt;
}

Result<void> save_settings(AppState& state, std::string_view server_text, std::uint32_t fps_text,
                           std::uint32_t bitrate_text) {
  const std::string server = trimmed(server_text);
  // Checked before the lock is taken, so a refused address changes neither the settings nor the
  // state.
  if (auto refusal = server_address_refusal(server)) return fail(*refusal);
  const std::uint32_t fps = fps_value(fps_text);
  const std::uint32_t bitrate = bitrate_value(bitrate_text);
  auto settings = state.settings.lock();
  settings->server = server;
  settings->fps = fps;
  settings->bitrate_kbps = bitrate;
  // Returning here keeps an unsaved configuration from the engine and from the mirror.
  if (auto written = write_settings(*settings); !written) return written;
  // Link mode: the host agent gets the whole configuration (and restarts for a new
  // server, frame rate or bitrate). Local mode: the engine takes them at the next start.
  state.route.send_config(host_config_from_settings(*settings));
  // Taken while the settings lock is still held, in the same order as change_settings. Code that
  // took the two the other way round could deadlock with this.
  auto ui = state.ui.lock();
  ui->server = server;
  ui->fps = fps;
  ui->bitrate_kbps = bitrate;
  return {};
}

Result<void> set_language(AppState& state, std::string_view language, std::string_view resolved) {
  const std::string preference = language_value(language);
  {
    auto settings = state.settings.lock();
    // An unchanged preference skips the write, but the labels below are still refreshed, because
    // the resolved language may differ while the preference stays the same.
    if (settings->language != preference) {
      settings->language = preference;
      if (auto written = write_settings(*settings); !written) return written;
    }
  }
  {
    auto ui = state.ui.lock();
    ui->language = preference;
  }
  // Only "ms" and "zh" are passed on; anything else, such as "fr" or an empty text, becomes "en".
  const std::string effective = resolved == "ms" || resolved == "zh" ? std::string(resolved) : "en";
  for (const TrayItem& item : state.tray_items)
    if (item.item) (void)item.item->set_text(localized_text(effective, item.english_label));
  // Items may be absent and their results are dropped: the preference is already stored, so a
  // label that fails to change does not fail the command.
  if (state.accept_item) (void)state.accept_item->set_text(localized_text(effective, kAcceptItemLabel));
  if (state.autostart_item) (void)state.autostart_item->set_text(localized_text(effective, kAutostartItemLabel));
  if (state.update_item) (void)state.update_item->set_text(update_item_label(effective, state.ui.copy().version));
  *state.language.lock() = effective;
  return {};
}

Result<void> set_unattended(AppState& state, const std::optional<std::string>& password) {
  // Stays empty when no password is given, which switches unattended access off by the same path
  // that switches it on.
  std::optional<UnattendedSecret> secret;
  if (password) {
    const std::string text = trimmed(*password);
    if (text.size() < kMinUnattendedBytes) return fail(std::string(texts::kUseAtLeast8Characters));
    UnattendedSecret made;
    // The hash is computed from the salt, so the salt has to be set first. A new one is drawn for
    // each password set, and the settings and the engine receive salt and hash, not the text.
    made.salt = random_hex(16);
    made.hash = hash_unattended_password(made.salt, text);
    secret = std::move(made);
  }
  return change_settings(
      state, [&](Settings& s) { s.unattended = secret; },
      [&](const Settings&, UiState& u) { u.unattended_enabled = secret.has_value(); },
      [&](const Settings&) { state.route.send(command::SetUnattended{secret}); });
}

Result<void> set_account(AppState& state, const std::optional<std::string>& token,
                         const std::optional<std::string>& email) {
  std::optional<AccountLogin> account;
  // Signing in takes both values and a token that is not empty; any other combination signs out,
  // so a token without an email clears the account.
  if (token && email && !token->empty()) account = AccountLogin{*token, *email};
  return change_settings(
      state, [&](Settings& s) { s.account = account; },
      [&](const Settings& s, UiState& u) {
        u.account_email = account ? std::optional(account->email) : std::nullopt;
        u.account_token = account ? std::optional(account->token) : std::nullopt;
        // An earlier account error is cleared on sign-in and sign-out alike, the computer's
        // account only on sign-out.
        u.account_error.reset();
        if (!account) u.computer_account.reset();
        // Told while the state object is still locked, as the pages expect it.
        state.route.send(command::SetAccount{engine_account_token(s)});
      },
      kNothingAfter);
}

Result<void> join_support(AppState& state, const std::optional<std::string>& code_text,
                          const std::optional<std::string>& note_text) {
  std::optional<std::string> code;
  if (code_text) {
    code = parse_support_code(*code_text);
    // A text without one usable character, such as "///", counts as no code.
    if (code->empty()) code.reset();
  }
  std::string note;
  if (note_text) {
    // The first 80 characters (code points), never a cut one.
    const std::string text = trimmed(*note_text);
    // Counts characters in count and bytes in at: a note of 100 two-byte characters stops at byte
    // 160. A byte that does not decode counts as one character and moves on by one, so the loop
    // always ends.
    std::size_t at = 0;
    for (std::size_t count = 0; at < text.size() && count < kMaxSupportNoteCharacters; ++count) {
      auto decoded = decode_utf8_at(text, at);
      at += decoded ? decoded->length : 1;
    }
    note = text.substr(0, std::min(at, text.size()));
  }
  // Nothing is written to settings.json: the code lives in the UI state only. The send happens
  // under the same lock, so overlapping joins reach the route in the order in which they changed
  // the state.
  auto ui = state.ui.lock();
  ui->support_code = code;
  ui->supporter.reset();
  ui->support_error.reset();
  state.route.send(command::JoinSupport{std::move(code), std::move(note)});
  return {};
}

}  // namespace

std::optional<std::string> server_address_refusal(std::string_view server) {
  // The engine refuses plain ws:// to anything but a loopback host, since the device key
  // and viewers' passwords cross that link; say so before the address is stored.
  if (server.size() < 5) return std::nullopt;
  std::string scheme(server.substr(0, 5));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "ws://") return std::nullopt;
  if (parse_signal_url(server)) return std::nullopt;
  // Refused only for the loopback rule: the same address over wss:// would do.
  if (!parse_signal_url("wss://" + std::string(server.substr(5)))) return std::nullopt;
  return std::string(texts::kServerNeedsWss);
}

// Accepts a bare code or a link that ends in one. "host/s/AB 12-c/" loses its last slash, is cut
// after "/s/" to "AB 12-c" and comes out as "ab12-c". The result may be empty, which callers have
// to handle.
std::string parse_support_code(std::string_view text) {
  text = trim_unicode_space(text).value_or(text);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  // The last "/s/" counts, so an earlier one in the path does no harm.
  if (auto at = text.rfind("/s/"); at != std::string_view::npos) text = text.substr(at + 3);
  std::string code;
  // Characters other than ASCII letters, digits and hyphens are dropped, not refused.
  for (char c : text) {
    if (c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))
      code += c;
    else if (c >= 'A' && c <= 'Z')
      code += static_cast<char>(c - 'A' + 'a');
  }
  return code;
}

// The shell makes the change first; if it fails, the mirror and the check mark keep their old
// state. This path does not write settings.json.
Result<void> set_autostart(Shell& app, AppState& state, bool enabled) {
  if (auto changed = app.set_autostart(enabled); !changed) return changed;
  {
    auto ui = state.ui.lock();
    ui->autostart = enabled;
  }
  if (state.autostart_item) (void)state.autostart_item->set_checked(enabled);
  return {};
}

void add_settings_bodies(CommandBodies& bodies) {
  bodies.set("save_settings", [](const CommandInput& in) -> BodyResult {
    // The keys have to match the page's spelling exactly, "bitrateKbps" included.
    return reply_result(
        save_settings(*in.context.state, in.args.string("server"), in.args.u32("fps"), in.args.u32("bitrateKbps")));
  });
  bodies.set("set_theme", [](const CommandInput& in) -> BodyResult {
    // Normalised before change_settings takes its lock, so the stored and the mirrored value are
    // the same. The engine is not told of a theme.
    const std::string theme = theme_value(in.args.string("theme"));
    return reply_result(change_settings(
        *in.context.state, [&](Settings& s) { s.theme = theme; }, [&](const Settings&, UiState& u) { u.theme = theme; },
        kNothingAfter));
  });
  bodies.set("set_language", [](const CommandInput& in) -> BodyResult {
    return reply_result(set_language(*in.context.state, in.args.string("language"), in.args.string("resolved")));
  });
  bodies.set("set_unattended", [](const CommandInput& in) -> BodyResult {
    return reply_result(set_unattended(*in.context.state, in.args.optional_string("password")));
  });
  bodies.set("set_autostart", [](const CommandInput& in) -> BodyResult {
    return reply_result(set_autostart(*in.context.app, *in.context.state, in.args.boolean("enabled")));
  });
  bodies.set("set_account", [](const CommandInput& in) -> BodyResult {
    return reply_result(
        set_account(*in.context.state, in.args.optional_string("token"), in.args.optional_string("email")));
  });
  bodies.set("set_account_link", [](const CommandInput& in) -> BodyResult {
    const bool enabled = in.args.boolean("enabled");
    AppState& state = *in.context.state;
    // The token is worked out after the store, under the same settings lock, so it follows the new
    // flag: switching off sends none, switching on sends the stored token if there is an account.
    return reply_result(change_settings(
        state, [&](Settings& s) { s.account_link = enabled; },
        [&](const Settings&, UiState& u) { u.account_link = enabled; },
        [&](const Settings& s) { state.route.send(command::SetAccount{engine_account_token(s)}); }));
  });
  bodies.set("set_account_trust", [](const CommandInput& in) -> BodyResult {
    const bool enabled = in.args.boolean("enabled");
    AppState& state = *in.context.state;
    // Only the flag is sent; the account and its token are left as they are.
    return reply_result(change_settings(
        state, [&](Settings& s) { s.account_trust = enabled; },
        [&](const Settings&, UiState& u) { u.account_trust = enabled; },
        [&](const Settings&) { state.route.send(command::SetAccountTrust{enabled}); }));
  });
  bodies.set("join_support", [](const CommandInput& in) -> BodyResult {
    return reply_result(
        join_support(*in.context.state, in.args.optional_string("code"), in.args.optional_string("note")));
  });
}

}  // namespace kestro::desktop
