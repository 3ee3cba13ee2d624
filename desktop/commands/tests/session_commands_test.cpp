// Session control through the real dispatcher: the engine command each one sends, the
// two stored switches, and the shell requests.

#include <nlohmann/json.hpp>

#include "desktop/commands/tests/command_test_support.hpp"

namespace kestro::desktop::testing {
namespace {

using Commands = std::vector<EngineCommand>;

// The suite adds no members of its own; the subclass only gives these tests their own name over
// the shared CommandTest fixture.
class SessionCommandsTest : public CommandTest {};

TEST_F(SessionCommandsTest, ForwardingCommandsSendTheirEngineCommandUnchanged) {
  struct Case {
    std::string name, payload;
    EngineCommand want;
  };
  // The permission flags are mixed on purpose. Accept expects true, false, true and
  // set_permissions expects false, true, false, so a handler that swapped files with another flag
  // would fail.
  const Case cases[] = {
      // A sid that matches no pending request still goes out as given.
      {"accept_request", R"({"sid":"not-the-pending-one","input":true,"files":false,"clipboard":true})",
       command::Accept{"not-the-pending-one", {true, false, true}}},
      {"reject_request", R"({"sid":"s1"})", command::Reject{"s1"}},
      {"end_session", "{}", command::EndSession{}},
      {"set_input_paused", R"({"paused":true})", command::SetInputPaused{true}},
      {"set_permissions", R"({"input":false,"files":true,"clipboard":false})",
       command::SetPermissions{{false, true, false}}},
      {"regenerate_password", "{}", command::RegeneratePassword{}},
  };
  // Taken before the first call, so one comparison after the loop covers all six commands.
  const UiState before = ui();
  for (const Case& c : cases) {
    EXPECT_EQ(json_of(call(c.name, json(c.payload))), "null") << c.name;
    // A list of exactly one command can match in each round only because commands() also removes
    // what it returns.
    EXPECT_EQ(link->commands(), Commands{c.want}) << c.name;
  }
  // None of them stores anything or changes the state object by itself.
  EXPECT_EQ(ui(), before);
  // A missing settings.json shows that no write took place, not merely that the values stayed the
  // same.
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "settings.json"));
}

TEST_F(SessionCommandsTest, EndSessionAcceptsARawPayloadAndAnswersWithoutALink) {
  // The link queue's reader is gone: the command is dropped and the page still hears back.
  context.state = std::make_shared<AppState>(EngineRoute::link(nullptr), items, accept, autostart,
                                             initial_ui_state(Settings{}, UiStateStart{}), Settings{});
  // Three bytes that are not JSON still get the normal answer, because end_session takes no
  // arguments to parse.
  EXPECT_EQ(json_of(call("end_session", RawPayload{{1, 2, 3}})), "null");
}

TEST_F(SessionCommandsTest, SendChatTrimsUnicodeWhiteSpaceAndDropsBlankLines) {
  // The blanks are ASCII spaces, tabs with line ends, a no-break space with an ideographic space,
  // and no text at all.
  for (std::string blank : {"   ", "\t\n\r ", "\u00a0\u3000", ""}) {
    nlohmann::json payload = {{"text", blank}};
    EXPECT_EQ(json_of(call("send_chat", json(payload.dump()))), "null");
    EXPECT_EQ(link->commands(), Commands{}) << payload.dump();
  }
  EXPECT_EQ(json_of(call("send_chat", json(R"({"text":"  hello there \u2003\n"})"))), "null");
  EXPECT_EQ(link->commands(), Commands{command::SendChat{"hello there"}});
  // The chat list changes only when the engine reports the line back.
  EXPECT_TRUE(ui().chat.empty());
}

TEST_F(SessionCommandsTest, DefaultPermissionsAreStoredMirroredAndSent) {
  // The defaults start as all true, so all false changes each of the three flags.
  EXPECT_EQ(json_of(call("set_default_permissions", json(R"({"input":false,"files":false,"clipboard":false})"))),
            "null");
  EXPECT_EQ(stored_settings().perms, (Permissions{false, false, false}));
  EXPECT_EQ(ui().default_perms, (Permissions{false, false, false}));
  // The extra parentheses keep the commas inside the braces from being read as separate macro
  // arguments.
  EXPECT_EQ(link->commands(), (Commands{command::SetDefaultPermissions{{false, false, false}}}));
}

TEST_F(SessionCommandsTest, AutoAcceptIsStoredMirroredCheckedAndSent) {
  EXPECT_EQ(json_of(call("set_auto_accept", json(R"({"enabled":true})"))), "null");
  EXPECT_TRUE(stored_settings().auto_accept);
  EXPECT_TRUE(ui().auto_accept);
  // checked() is empty until something sets the tick, so true proves that the tray item was
  // updated by this command.
  EXPECT_EQ(accept->checked(), true);
  EXPECT_EQ(link->commands(), Commands{command::SetAutoAccept{true}});
}

TEST_F(SessionCommandsTest, AFailedSettingsWriteChangesNothingButTheRecord) {
  // This has to come before the calls, as both of them must meet the failing write.
  break_settings_file();
  for (std::string name : {"set_auto_accept", "set_default_permissions"}) {
    const std::string payload =
        name == "set_auto_accept" ? R"({"enabled":true})" : R"({"input":false,"files":false,"clipboard":true})";
    const std::string error = error_of(call(name, json(payload)));
    // The wording and number of a system error depend on the platform, so only the fixed start of
    // the suffix is compared.
    EXPECT_NE(error.find("(os error "), std::string::npos) << name << ": " << error;
  }
  EXPECT_FALSE(ui().auto_accept);
  EXPECT_EQ(ui().default_perms, (Permissions{true, true, true}));
  // Still empty rather than false: the tray tick was not touched at all.
  EXPECT_EQ(accept->checked(), std::nullopt);
  EXPECT_EQ(link->commands(), Commands{});
  // The in-memory record holds the new values for the next write that succeeds.
  auto settings = context.state->settings.lock();
  EXPECT_TRUE(settings->auto_accept);
  EXPECT_EQ(settings->perms, (Permissions{false, false, true}));
}

TEST_F(SessionCommandsTest, CopyTextGoesToTheClipboardAndReportsItsError) {
  EXPECT_EQ(json_of(call("copy_text", json(R"({"text":""})"))), "null");
  // An optional holding an empty string differs from an empty optional, so this shows that empty
  // text is really copied.
  EXPECT_EQ(shell->clipboard, std::optional<std::string>(""));
  EXPECT_EQ(json_of(call("copy_text", json(R"({"text":"123 456 789"})"))), "null");
  EXPECT_EQ(shell->clipboard, std::optional<std::string>("123 456 789"));
  shell->clipboard_error = "the clipboard is owned by nobody";
  EXPECT_EQ(error_of(call("copy_text", json(R"({"text":"x"})"))), "the clipboard is owned by nobody");
}

TEST_F(SessionCommandsTest, OpenChatShowsTheMainWindowThenNavigates) {
  EXPECT_EQ(json_of(call("open_chat")), "null");
  // The order is part of the contract: the window is shown first and the page is told to navigate
  // second.
  EXPECT_EQ(shell->steps, (std::vector<std::string>{"show_main_window", "emit navigate"}));
  ASSERT_EQ(shell->emitted.size(), 1u);
  // The payload is JSON text, which is why the quotes belong to the expected value.
  EXPECT_EQ(shell->emitted[0].payload, "\"chat\"");
  EXPECT_EQ(shell->emitted[0].to, std::nullopt);
}

TEST_F(SessionCommandsTest, QuitAppEndsWithCodeZero) {
  EXPECT_EQ(json_of(call("quit_app")), "null");
  // The fake shell records the code and the process goes on, so the whole list can be compared and
  // a second exit would show.
  EXPECT_EQ(shell->exits, std::vector<int>{0});
}

}  // namespace
}  // namespace kestro::desktop::testing
