/*
 * Pins the exact JSON text of the UI state and of its records, along with how the state is first
 * filled from settings and start values. States come from initial_ui_state or a bare UiState, are
 * changed directly or through the push functions, and are then checked either as fields or through
 * the serialized text. Whole-text comparisons fix key order and number format, while the parsed
 * ones look at values only.
 */
#include "desktop/state/ui_state.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kestro::desktop {
namespace {

// Sets just the server, version and download folder; everything else stays at its default, so the
// expected text below also pins those defaults.
UiState fresh() {
  Settings s;
  s.server = "wss://example.test/ws";
  UiStateStart start;
  start.version = "0.13.0";
  start.download_dir = "/home/u/Downloads/Kestro";
  return initial_ui_state(s, start);
}

TEST(UiState, FreshStateJsonExactText) {
  // The adjacent raw literals join into one string without line breaks. Absent optionals must
  // appear as null, whereas plain strings that are empty appear as "", and no key is left out.
  EXPECT_EQ(serialize_ui_state(fresh()),
            R"({"online":false,"device_id":"","password":"","pending":null,"in_session":false,)"
            R"("session_from":"","session_started_ms":0,"rtt_ms":0,"status":"Connecting to server...",)"
            R"("server":"wss://example.test/ws","fps":30,"bitrate_kbps":8000,"unattended_enabled":false,)"
            R"("auto_accept":false,"autostart":false,"theme":"system","version":"0.13.0","update_status":"",)"
            R"("download_dir":"/home/u/Downloads/Kestro","transfers":[],"log":[],"chat":[],"input_paused":false,)"
            R"("perms":{"input":true,"files":true,"clipboard":true},)"
            R"("default_perms":{"input":true,"files":true,"clipboard":true},"host_bar":false,)"
            R"("account_email":null,"account_token":null,"account_link":true,"account_trust":true,)"
            R"("computer_account":null,"account_error":null,"quick":false,"language":"system",)"
            R"("support_code":null,"supporter":null,"support_error":null,"service":false,"admin_mode":false,)"
            R"("elevated":false,"can_elevate":false})");
  // Parsing merges repeated keys, so the size counts distinct top-level names; the keys nested
  // inside perms and default_perms don't add to it. A new field changes both this number and the
  // text above.
  auto keys = nlohmann::ordered_json::parse(serialize_ui_state(fresh()));
  EXPECT_EQ(keys.size(), 41u);
}

// The settings differ from the defaults seen in the fresh state, so a field that initial_ui_state
// forgot to copy would show up here.
TEST(UiState, InitialValuesMirrorTheSettings) {
  Settings s;
  s.fps = 15;
  s.bitrate_kbps = 900;
  s.unattended = UnattendedSecret{"a", "b"};
  s.auto_accept = true;
  s.theme = "dark";
  s.perms = Permissions{false, false, true};
  s.host_bar = true;
  s.account = AccountLogin{"tok", "me@example.test"};
  s.account_link = false;  // the token is shown whatever the link says
  s.language = "ms";
  s.admin_mode = true;
  UiStateStart start{true, "0.13.0", "/d", true, std::string("abc"), true, true, true};
  const UiState u = initial_ui_state(s, start);
  EXPECT_EQ(u.fps, 15u);
  EXPECT_EQ(u.bitrate_kbps, 900u);
  EXPECT_TRUE(u.unattended_enabled);
  EXPECT_TRUE(u.auto_accept);
  EXPECT_TRUE(u.autostart);
  EXPECT_EQ(u.theme, "dark");
  EXPECT_EQ(u.default_perms, (Permissions{false, false, true}));
  // The settings' permissions go to default_perms alone; perms keeps the all-true value that
  // UiState starts with.
  EXPECT_EQ(u.perms, (Permissions{true, true, true}));
  EXPECT_TRUE(u.host_bar);
  EXPECT_EQ(u.account_email, "me@example.test");
  EXPECT_EQ(u.account_token, "tok");
  EXPECT_FALSE(u.account_link);
  EXPECT_TRUE(u.quick);
  EXPECT_EQ(u.language, "ms");
  EXPECT_EQ(u.support_code, "abc");
  EXPECT_TRUE(u.service);
  EXPECT_TRUE(u.admin_mode);
  EXPECT_TRUE(u.elevated);
  EXPECT_TRUE(u.can_elevate);
  EXPECT_EQ(u.status, "Connecting to server...");
}

TEST(UiState, RecordWritersExactText) {
  // Quotes inside a name must come out escaped, or the record would end its string early; the chat
  // case below checks the same for a newline.
  EXPECT_EQ(incoming_request_to_json({"s1", "Ann \"A\"", 12}), R"({"sid":"s1","from":"Ann \"A\"","since_ms":12})");
  EXPECT_EQ(transfer_to_json({"a.txt", 5, 10, true, "active", "", 7}),
            R"({"name":"a.txt","done":5,"total":10,"incoming":true,"state":"active","detail":"","at_ms":7})");
  EXPECT_EQ(chat_entry_to_json({"me", "hi\n", 3}), R"({"from":"me","text":"hi\n","at_ms":3})");
  // This is 2^64 - 1, the largest std::uint64_t, so a detour through a signed or floating-point
  // type would change the digits.
  EXPECT_EQ(log_entry_to_json({18446744073709551615ull, "x"}), R"({"at_ms":18446744073709551615,"message":"x"})");
}

// Each list keeps its newest entries up to its limit, oldest first.
TEST(UiState, ListLimits) {
  struct Case {
    const char* list;
    std::size_t limit;
  };
  for (const Case c : {Case{"log", kMaxActivity}, Case{"transfers", kMaxTransfers}, Case{"chat", kMaxChat}}) {
    UiState u = fresh();
    // Pushes one entry more than fits, numbered from 1. With a limit of 3, entries 1 to 4 go in
    // and 2, 3, 4 remain, which is why the front must be "2" and the back limit + 1.
    for (std::size_t i = 1; i <= c.limit + 1; ++i) {
      const std::string text = std::to_string(i);
      // Comparing through string_view compares characters; two const char* would compare
      // addresses.
      if (c.list == std::string_view("log")) push_activity(u, text);
      if (c.list == std::string_view("transfers")) push_transfer(u, TransferEntry{text, 0, 1, false, "active", "", i});
      if (c.list == std::string_view("chat")) push_chat(u, ChatEntry{"viewer", text, i});
    }
    auto state = nlohmann::json::parse(serialize_ui_state(u));
    const auto& list = state[c.list];
    // Must be an ASSERT, since front() and back() below need a list that isn't empty.
    ASSERT_EQ(list.size(), c.limit) << c.list;
    const char* field = c.list == std::string_view("log")    ? "message"
                        : c.list == std::string_view("chat") ? "text"
                                                             : "name";
    EXPECT_EQ(list.front()[field], "2") << c.list << ": the oldest went first";
    EXPECT_EQ(list.back()[field], std::to_string(c.limit + 1)) << c.list;
  }
}

TEST(UiState, ActivityIsStampedNow) {
  UiState u;
  // Reading the clock before and after the push brackets the stamp without needing a fake clock.
  // It is wall time, so the check relies on the clock not being set back in between.
  const std::uint64_t before = now_ms();
  push_activity_str(u, "hello");
  ASSERT_EQ(u.log.size(), 1u);
  EXPECT_GE(u.log[0].at_ms, before);
  EXPECT_LE(u.log[0].at_ms, now_ms());
  EXPECT_EQ(u.log[0].message, "hello");
}

TEST(UiState, TimesBefore1970AreZero) {
  using namespace std::chrono;
  // A day before the epoch is -86,400,000 ms, which would wrap to a huge number if it were cast to
  // unsigned unchecked.
  EXPECT_EQ(unix_ms(system_clock::time_point{} - hours(24)), 0u);
  EXPECT_EQ(unix_ms(system_clock::time_point{} - milliseconds(1)), 0u);
  EXPECT_EQ(unix_ms(system_clock::time_point{}), 0u);
  EXPECT_EQ(unix_ms(system_clock::time_point{} + milliseconds(1234)), 1234u);
}

TEST(UiState, OptionalValuesAndPendingInTheStateJson) {
  UiState u = fresh();
  u.pending = IncomingRequest{"sid", "Bob (support)", 99};
  u.computer_account = "acc@example.test";
  u.account_error = "bad";
  u.supporter = "Sam";
  u.support_error = "gone";
  auto state = nlohmann::json::parse(serialize_ui_state(u));
  // nlohmann::json builds an object from a list of string-led pairs and compares it without regard
  // to key order, so this checks content only.
  EXPECT_EQ(state["pending"], (nlohmann::json{{"sid", "sid"}, {"from", "Bob (support)"}, {"since_ms", 99}}));
  EXPECT_EQ(state["computer_account"], "acc@example.test");
  EXPECT_EQ(state["account_error"], "bad");
  EXPECT_EQ(state["supporter"], "Sam");
  EXPECT_EQ(state["support_error"], "gone");
}

}  // namespace
}  // namespace kestro::desktop
