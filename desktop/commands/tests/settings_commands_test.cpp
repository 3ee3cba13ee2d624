// Settings, account and support commands through the real dispatcher: ranges and
// normalised values, the texts they answer, what the state, the tray and the engine
// are told, and the autostart entry.

#include <nlohmann/json.hpp>

#include "desktop/commands/tests/command_test_support.hpp"

namespace kestro::desktop::testing {
namespace {

namespace fs = std::filesystem;
using Commands = std::vector<EngineCommand>;

class SettingsCommandsTest : public CommandTest {
 protected:
  // Sends the three values through the dispatcher as the page would, with the bitrate under its
  // camel-case key. Values out of range are passed on as they are, so the command does the
  // limiting.
  Reply save_settings(std::string_view server, std::uint32_t fps, std::uint32_t bitrate) {
    return call("save_settings",
                json(nlohmann::json{{"server", server}, {"fps", fps}, {"bitrateKbps", bitrate}}.dump()));
  }
};

TEST_F(SettingsCommandsTest, SaveSettingsRanges) {
  struct Case {
    std::string server;
    std::uint32_t fps, bitrate;
    std::string want_server;
    std::uint32_t want_fps, want_bitrate;
  };
  const Case cases[] = {
      {"wss://a.test/ws", 0, 0, "wss://a.test/ws", 1, 200},
      {"wss://a.test/ws", 61, 200, "wss://a.test/ws", 60, 200},
      {"wss://a.test/ws", 1, 201, "wss://a.test/ws", 1, 201},
      {"wss://a.test/ws", 60, 50001, "wss://a.test/ws", 60, 50000},
      {"wss://a.test/ws", 30, 4294967295, "wss://a.test/ws", 30, 50000},
      {"  \u00a0wss://b.test/ws \t", 30, 8000, "wss://b.test/ws", 30, 8000},
      {"", 30, 8000, "", 30, 8000},
      {"ws://127.0.0.1:8080/ws", 30, 8000, "ws://127.0.0.1:8080/ws", 30, 8000},
      {"ws://localhost:8080/ws", 30, 8000, "ws://localhost:8080/ws", 30, 8000},
      {"ws://[::1]:8080/ws", 30, 8000, "ws://[::1]:8080/ws", 30, 8000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_of(save_settings(c.server, c.fps, c.bitrate)), "null") << c.server;
    // The stored file and the UI state are separate copies, so each is checked against the wanted
    // values.
    const Settings stored = stored_settings();
    EXPECT_EQ(stored.server, c.want_server);
    EXPECT_EQ(stored.fps, c.want_fps) << c.fps;
    EXPECT_EQ(stored.bitrate_kbps, c.want_bitrate) << c.bitrate;
    const UiState u = ui();
    EXPECT_EQ(u.server, c.want_server);
    EXPECT_EQ(u.fps, c.want_fps);
    EXPECT_EQ(u.bitrate_kbps, c.want_bitrate);
    // Link mode: exactly one Config line with the whole settings, no command.
    auto sent = link->take();
    // take() empties the queue, so the count covers this save alone.
    ASSERT_EQ(sent.size(), 1u);
    // get_if gives null for any other kind of message, which lets the test fail with a clear check
    // instead of an exception.
    const auto* config = std::get_if<link_message::Config>(&sent[0]);
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->config, host_config_from_settings(stored));
  }
}

TEST_F(SettingsCommandsTest, APlainWsServerMustBeOnThisComputer) {
  // The scheme is matched without regard to case, and an address on a private network does not
  // count as this computer.
  for (std::string server : {"ws://example.test/ws", "WS://example.test/ws", "ws://10.0.0.1:8080/ws"}) {
    EXPECT_EQ(error_of(save_settings(server, 30, 8000)),
              "Use a wss:// address: unencrypted ws:// is only allowed for a server on this computer (loopback)")
        << server;
  }
  // The address is refused before anything is written or sent, so valid values in the same request
  // are not saved either.
  EXPECT_FALSE(fs::exists(dir / "data" / "settings.json"));
  EXPECT_TRUE(link->take().empty());
}

TEST_F(SettingsCommandsTest, SaveSettingsInLocalModeSendsNothing) {
  // Only the route changes; the link from the fixture stays in place, so its empty queue shows
  // that nothing was sent that way.
  context.state = std::make_shared<AppState>(EngineRoute::local(EngineHandle{}), items, accept, autostart,
                                             initial_ui_state(Settings{}, UiStateStart{}), Settings{});
  EXPECT_EQ(json_of(save_settings("wss://a.test/ws", 10, 1000)), "null");
  EXPECT_EQ(stored_settings().fps, 10u);
  EXPECT_TRUE(link->take().empty());
}

TEST_F(SettingsCommandsTest, ThemeAndLanguageValues) {
  struct Case {
    std::string given, want;
  };
  // Values are matched exactly, in lower case. "Dark" is therefore unknown and becomes "system",
  // which differs from the "light" stored just before it.
  for (const Case& c : {Case{"dark", "dark"}, Case{"light", "light"}, Case{"Dark", "system"}, Case{"", "system"},
                        Case{"system", "system"}}) {
    EXPECT_EQ(json_of(call("set_theme", json(nlohmann::json{{"theme", c.given}}.dump()))), "null");
    EXPECT_EQ(stored_settings().theme, c.want) << c.given;
    EXPECT_EQ(ui().theme, c.want);
  }
  // "EN" follows "en", so the fall back to "system" is a visible change.
  for (const Case& c : {Case{"ms", "ms"}, Case{"zh", "zh"}, Case{"en", "en"}, Case{"EN", "system"}}) {
    EXPECT_EQ(json_of(call("set_language", json(nlohmann::json{{"language", c.given}, {"resolved", "en"}}.dump()))),
              "null");
    EXPECT_EQ(stored_settings().language, c.want) << c.given;
    EXPECT_EQ(ui().language, c.want);
  }
  // Theme and language concern only this side, so the engine hears nothing about either.
  EXPECT_TRUE(link->take().empty());
}

TEST_F(SettingsCommandsTest, SetLanguageRelabelsTheTray) {
  struct Case {
    std::string resolved, language_code, open, accept_label, autostart_label;
  };
  // The preference is "system" in all rows, so the labels can only follow the resolved language.
  // An empty or unknown one falls back to English. The empty row comes after the Chinese one,
  // which makes that fallback show as a change of labels.
  const Case cases[] = {
      {"ms", "ms", "Buka Kestro", "Terima sambungan secara automatik", "Mula semasa log masuk"},
      {"zh", "zh", "打开 Kestro", "自动接受连接", "登录时启动"},
      {"", "en", "Open Kestro", "Accept connections automatically", "Start at login"},
      {"fr", "en", "Open Kestro", "Accept connections automatically", "Start at login"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        json_of(call("set_language", json(nlohmann::json{{"language", "system"}, {"resolved", c.resolved}}.dump()))),
        "null");
    // Item 0 is the entry that opens the app and item 4, checked below, the one that quits it.
    EXPECT_EQ(tray_texts[0]->text(), c.open) << c.resolved;
    EXPECT_EQ(accept->text(), c.accept_label);
    EXPECT_EQ(autostart->text(), c.autostart_label);
    EXPECT_EQ(context.state->language.copy(), c.language_code);
  }
  EXPECT_EQ(tray_texts[4]->text(), "Quit Kestro");
}

TEST_F(SettingsCommandsTest, AnUnchangedLanguageIsNotWrittenButStillApplied) {
  break_settings_file();  // any write would fail now
  // "system" is already the stored preference.
  EXPECT_EQ(json_of(call("set_language", json(R"({"language":"whatever","resolved":"zh"})"))), "null");
  // "whatever" is turned into "system" before the comparison with the stored value, so it counts
  // as unchanged and no write is tried.
  EXPECT_EQ(ui().language, "system");
  EXPECT_EQ(context.state->language.copy(), "zh");
  EXPECT_EQ(tray_texts[1]->text(), "复制设备 ID");
  // A change must be written, and its failure changes nothing else.
  EXPECT_NE(error_of(call("set_language", json(R"({"language":"ms","resolved":"ms"})"))).find("(os error "),
            std::string::npos);
  EXPECT_EQ(ui().language, "system");
  // The tray language stays at the last one applied: the write comes before the relabelling, so a
  // failed write never reaches it.
  EXPECT_EQ(context.state->language.copy(), "zh");
}

TEST_F(SettingsCommandsTest, UnattendedPasswordLengthAndSecret) {
  // Seven characters between blanks are too short; the measure is UTF-8 bytes.
  EXPECT_EQ(error_of(call("set_unattended", json(R"({"password":"  1234567  "})"))), "Use at least 8 characters");
  EXPECT_FALSE(fs::exists(dir / "data" / "settings.json"));
  EXPECT_TRUE(link->commands().empty());

  // The three Chinese characters take 3 bytes each, 9 in all, and pass the minimum of 8. The last
  // password loses its outer blanks but keeps the space in the middle.
  for (std::string password : {"12345678", "\u4e2d\u6587\u5b57", " pass word \n"}) {
    EXPECT_EQ(json_of(call("set_unattended", json(nlohmann::json{{"password", password}}.dump()))), "null") << password;
    const Settings stored = stored_settings();
    ASSERT_TRUE(stored.unattended);
    EXPECT_EQ(stored.unattended->salt.size(), 32u);
    const std::string trimmed = password == " pass word \n" ? "pass word" : password;
    // Hashing again with the stored salt must give the stored hash; the test needs no fixed salt
    // for that.
    EXPECT_EQ(stored.unattended->hash, hash_unattended_password(stored.unattended->salt, trimmed));
    // The password itself is stored nowhere.
    EXPECT_EQ(read_file(dir / "data" / "settings.json").find(trimmed), std::string::npos);
    EXPECT_TRUE(ui().unattended_enabled);
    // The engine receives the salt and hash record, not the password.
    EXPECT_EQ(link->commands(), Commands{command::SetUnattended{stored.unattended}});
  }
  // A null password and a missing one both switch the feature off. The second round starts with it
  // already off, and the command is sent all the same.
  for (std::string off : {R"({"password":null})", "{}"}) {
    EXPECT_EQ(json_of(call("set_unattended", json(off))), "null");
    EXPECT_FALSE(stored_settings().unattended);
    EXPECT_FALSE(ui().unattended_enabled);
    EXPECT_EQ(link->commands(), Commands{command::SetUnattended{std::nullopt}});
  }
}

TEST_F(SettingsCommandsTest, AccountSignInAndOut) {
  {
    // The block ends the lock before the command runs; the command changes the same UI state and
    // would otherwise wait on this lock.
    auto u = context.state->ui.lock();
    u->computer_account = "owner@example.test";
    u->account_error = "expired";
  }
  EXPECT_EQ(json_of(call("set_account", json(R"({"token":"t1","email":"a@example.test"})"))), "null");
  EXPECT_EQ(stored_settings().account, (AccountLogin{"t1", "a@example.test"}));
  EXPECT_EQ(ui().account_email, "a@example.test");
  EXPECT_EQ(ui().account_token, "t1");
  // Signing in clears the error left by an earlier account state.
  EXPECT_EQ(ui().account_error, std::nullopt);
  EXPECT_EQ(ui().computer_account, "owner@example.test");  // kept while signed in
  EXPECT_EQ(link->commands(), Commands{command::SetAccount{"t1"}});

  // A token without an email, or an empty token, signs out.
  for (std::string out : {R"({"token":"t2","email":null})", R"({"token":"","email":"a@example.test"})", "{}"}) {
    EXPECT_EQ(json_of(call("set_account", json(out))), "null") << out;
    // The first round really signs out; the next two start signed out and must give the same
    // result, command included.
    EXPECT_EQ(stored_settings().account, std::nullopt);
    EXPECT_EQ(ui().account_email, std::nullopt);
    EXPECT_EQ(ui().account_token, std::nullopt);
    EXPECT_EQ(ui().computer_account, std::nullopt);
    EXPECT_EQ(link->commands(), Commands{command::SetAccount{std::nullopt}});
  }
}

TEST_F(SettingsCommandsTest, TheAccountSwitches) {
  EXPECT_EQ(json_of(call("set_account_link", json(R"({"enabled":false})"))), "null");
  EXPECT_FALSE(stored_settings().account_link);
  EXPECT_FALSE(ui().account_link);
  // No account is stored yet, but switching the link off still tells the engine that there is no
  // token.
  EXPECT_EQ(link->commands(), Commands{command::SetAccount{std::nullopt}});
  // Signed in while the link is off: stored, but the engine gets no token.
  EXPECT_EQ(json_of(call("set_account", json(R"({"token":"t1","email":"a@example.test"})"))), "null");
  EXPECT_EQ(link->commands(), Commands{command::SetAccount{std::nullopt}});
  EXPECT_EQ(json_of(call("set_account_link", json(R"({"enabled":true})"))), "null");
  // The token comes from the stored login, so switching the link on again needs no new sign-in.
  EXPECT_EQ(link->commands(), Commands{command::SetAccount{"t1"}});

  EXPECT_EQ(json_of(call("set_account_trust", json(R"({"enabled":false})"))), "null");
  EXPECT_FALSE(stored_settings().account_trust);
  EXPECT_FALSE(ui().account_trust);
  EXPECT_EQ(link->commands(), Commands{command::SetAccountTrust{false}});

  break_settings_file();
  // The switch is off at this point, so asking for true is a real change that has to be written.
  EXPECT_NE(error_of(call("set_account_trust", json(R"({"enabled":true})"))).find("(os error "), std::string::npos);
  EXPECT_FALSE(ui().account_trust);
  // The engine is told only after a successful write, so it cannot run with a value that the file
  // does not hold.
  EXPECT_TRUE(link->commands().empty());
}

TEST_F(SettingsCommandsTest, SupportCodes) {
  struct Case {
    std::string text, want;
  };
  // White space and closing slashes go first, then the text after the last "/s/" is taken,
  // lowered, and stripped of all but ASCII letters, digits and hyphens. In "abc/s/" the closing
  // slash is gone before the search, so no "/s/" is found and the code becomes "abcs". The letter
  // é is dropped, which leaves "xy".
  const Case cases[] = {
      {"  AB-12  ", "ab-12"},
      {"https://kestro.test/s/Ab-12/", "ab-12"},
      {"https://kestro.test/s/old/s/New-7", "new-7"},
      {"a b.c!d_e-1", "abcde-1"},
      {"abc/s/", "abcs"},
      {"////", ""},
      {"\u00a0x\u00e9y\u3000", "xy"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_support_code(c.text), c.want) << c.text;
}

TEST_F(SettingsCommandsTest, JoinSupport) {
  {
    // Leftovers of an earlier request, set so that the test can see the new one clear them.
    auto u = context.state->ui.lock();
    u->supporter = "Alice";
    u->support_error = "unknown code";
  }
  std::string note(100, 'n');
  // Three of the 100 letters give way to one two-byte character, which leaves 98 characters in 99
  // bytes, above the limit of 80 characters.
  note.replace(0, 3, "\u00e9");  // a two-byte character first: characters are counted, not bytes
  EXPECT_EQ(json_of(call("join_support",
                         json(nlohmann::json{{"code", "https://x.test/s/AB-12/"}, {"note", "  " + note}}.dump()))),
            "null");
  const UiState u = ui();
  EXPECT_EQ(u.support_code, "ab-12");
  EXPECT_EQ(u.supporter, std::nullopt);
  EXPECT_EQ(u.support_error, std::nullopt);
  auto sent = link->commands();
  ASSERT_EQ(sent.size(), 1u);
  // std::get throws if another command was sent, which also fails the test.
  const auto& join = std::get<command::JoinSupport>(sent[0]);
  EXPECT_EQ(join.code, "ab-12");
  EXPECT_EQ(join.note, note.substr(0, 2 + 79));  // "é" (2 bytes) and 79 more characters
  // A code that leaves nothing, or none: leave the support code; no note is empty.
  for (std::string payload : {R"({"code":"////"})", "{}"}) {
    EXPECT_EQ(json_of(call("join_support", json(payload))), "null");
    // The first round clears the code joined above; the second finds none and still sends the
    // command.
    EXPECT_EQ(ui().support_code, std::nullopt);
    EXPECT_EQ(link->commands(), (Commands{command::JoinSupport{std::nullopt, ""}}));
  }
  // Support codes and notes live in memory only, so no settings file appears.
  EXPECT_FALSE(fs::exists(dir / "data" / "settings.json"));
}

TEST_F(SettingsCommandsTest, AutostartEntry) {
  const fs::path entry = dir / "config" / "autostart" / "kestro.desktop";
  EXPECT_EQ(json_of(call("set_autostart", json(R"({"enabled":true})"))), "null");
  // The whole file is compared, so an added, missing or reordered line fails. The program path and
  // its argument are quoted separately.
  EXPECT_EQ(read_file(entry),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Kestro\n"
            "Comment=Keeps this computer reachable for remote support\n"
            "Icon=kestro\n"
            "Exec=\"/opt/kestro/kestro\" \"--minimized\"\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  EXPECT_TRUE(ui().autostart);
  EXPECT_EQ(autostart->checked(), true);
  EXPECT_EQ(json_of(call("set_autostart", json(R"({"enabled":false})"))), "null");
  // Switching off deletes the entry; it is not kept with a false value.
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(ui().autostart);
  EXPECT_EQ(autostart->checked(), false);
  // Off when already off is no error.
  EXPECT_EQ(json_of(call("set_autostart", json(R"({"enabled":false})"))), "null");

  // A failure of the service is its text; the state and the tray stay as they were.
  write_file(dir / "config" / "autostart-blocker", "");
  // A plain file takes the place of the autostart folder, so the entry cannot be created. The
  // folder has to go first, because a file cannot be renamed over a directory.
  fs::remove_all(dir / "config" / "autostart");
  fs::rename(dir / "config" / "autostart-blocker", dir / "config" / "autostart");
  EXPECT_NE(error_of(call("set_autostart", json(R"({"enabled":true})"))).find("(os error "), std::string::npos);
  EXPECT_FALSE(ui().autostart);
  EXPECT_EQ(autostart->checked(), false);
  // The autostart choice is not written to the settings file; the desktop entry itself is its
  // record on disk.
  EXPECT_FALSE(fs::exists(dir / "data" / "settings.json"));
}

// Escaping runs in two passes, and their order matters. A double quote first gets one backslash,
// which the second pass turns into two; a single backslash becomes two and then four.
TEST(AutostartTest, ExecArgumentsAreQuotedAndEscaped) {
  EXPECT_EQ(desktop_exec_argument("/usr/bin/kestro"), "\"/usr/bin/kestro\"");
  EXPECT_EQ(desktop_exec_argument("/opt/my apps/kestro"), "\"/opt/my apps/kestro\"");
  // Inside quotes " ` $ \ take a backslash; then the value's escapes double each backslash.
  EXPECT_EQ(desktop_exec_argument("/a\"b`c$d\\e"), "\"/a\\\\\"b\\\\`c\\\\$d\\\\\\\\e\"");
  // A percent sign starts a field code in an Exec line, so a literal one has to be doubled.
  EXPECT_EQ(desktop_exec_argument("/100%/k"), "\"/100%%/k\"");
  // The line break becomes a backslash and an n, with one backslash only: it belongs to the second
  // pass and is not doubled. A raw line break would end the Exec line early.
  EXPECT_EQ(desktop_exec_argument("/a\nb"), "\"/a\\nb\"");
}

}  // namespace
}  // namespace kestro::desktop::testing
