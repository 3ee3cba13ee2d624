/*
 * Checks the dispatcher from the command name to the reply: lookup in the table, decoding of
 * arguments with exact error texts, the thread a body runs on, and what reaches the body. Most
 * tests plug in the bodies they need, let make() add the state bodies, and send commands through
 * call(), which waits for the reply. A command without a body answers "<name> is not available
 * yet" after its arguments were decoded, so that text also serves as proof that a payload was
 * accepted. The last tests cover the session argument reader and the table of pending sessions on
 * their own.
 */
#include "desktop/commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "desktop/commands/json_text.hpp"
#include "desktop/commands/tests/command_test_support.hpp"

namespace kestro::desktop {
namespace {

using namespace std::chrono_literals;

// Does nothing and reports success; pick_file answers at once, inside the call, as if the user had
// cancelled.
class FakeShell : public Shell {
 public:
  void emit(std::string_view, std::string, std::optional<std::string>) override {}
  Result<void> write_clipboard_text(std::string_view) override { return {}; }
  void pick_file(std::function<void(std::optional<std::filesystem::path>)> chosen) override { chosen(std::nullopt); }
  void show_main_window() override {}
  void exit(int) override {}
  void restart() override {}
  void show_notification(std::string_view, std::string_view) override {}
  Result<void> set_autostart(bool) override { return {}; }
};

using testing::Answers;
using testing::error_of;
using testing::json;
using testing::json_of;

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    std::array<TrayItem, 5> items;
    // A default engine handle and null check items are enough here, as these tests do not look at
    // the engine or the tray.
    context.state = std::make_shared<AppState>(EngineRoute::local(EngineHandle{}), items, nullptr, nullptr,
                                               initial_ui_state(Settings{}, UiStateStart{}), Settings{});
    context.pending = std::make_shared<PendingSessions>();
    context.app = std::make_shared<FakeShell>();
    context.passwords = PasswordStore{dir / "data", dir / "keys" / "passwords.key"};
    context.runtime = pool.get_executor();
  }
  // Lets the pool finish before the context and the folder its tasks may use are destroyed.
  ~DispatcherTest() override { pool.join(); }

  // Takes the test's own bodies first and adds the state bodies to them. The tests plug in names
  // the state bodies do not cover, such as copy_text.
  Dispatcher make(CommandBodies bodies = {}) {
    add_state_bodies(bodies);
    return Dispatcher(context, std::move(bodies));
  }

  // One call answered on the spot or by its task.
  Reply call(const Dispatcher& d, std::string name, Payload payload = json("{}")) {
    Answers answers;
    // The name is copied, not moved, because the failure messages still print it.
    EXPECT_TRUE(d.invoke_handler(CommandCall{name, std::move(payload), {}, "main", answers.slot()})) << name;
    auto replies = answers.wait_for(1);
    EXPECT_EQ(replies.size(), 1u) << name;
    return replies.empty() ? Reply(ReplyError{"no answer"}) : replies.front();
  }

  testing::TempDir dir;
  asio::thread_pool pool{2};
  CommandContext context;
};

TEST_F(DispatcherTest, UnknownNamesAreLeftToTheShell) {
  Dispatcher d = make();
  // Near misses: a cut or lengthened name, other case, surrounding spaces, the empty name and a
  // bare prefix of quit_app. Lookup has to match the whole name exactly.
  for (std::string name : {"get_stat", "GET_STATE", "get_state_", "get_state ", " get_state", "abcdefghijklmnopqrstu",
                           "", "quit", "set_default_permissionsx", "check_for_updates2"}) {
    Answers answers;
    // False tells the caller that the name is not ours. The reply slot must stay unused then, or
    // the page could get two answers.
    EXPECT_FALSE(d.invoke_handler(CommandCall{name, json("{}"), {}, "main", answers.slot()})) << name;
    EXPECT_EQ(answers.count(), 0u) << name;
  }
  EXPECT_EQ(command_not_found_text("get_stat"), "Command get_stat not found");
}

TEST_F(DispatcherTest, TheTableHasEveryCommandOnce) {
  // Written out by hand so that an added, removed or renamed row fails the test; a new command
  // needs its name here, and in the task list below if it runs as a task.
  const std::set<std::string_view> want = {"accept_request",     "reject_request",      "end_session",
                                           "set_input_paused",   "set_permissions",     "set_default_permissions",
                                           "set_auto_accept",    "regenerate_password", "send_chat",
                                           "open_chat",          "get_state",           "copy_text",
                                           "quit_app",           "open_session",        "take_session",
                                           "open_sessions",      "set_host_bar",        "send_file_path",
                                           "pick_and_send_file", "file_meta",           "read_chunk",
                                           "save_download",      "open_folder",         "save_settings",
                                           "set_theme",          "set_language",        "set_unattended",
                                           "set_autostart",      "set_account",         "set_account_link",
                                           "set_account_trust",  "join_support",        "set_full_control",
                                           "set_admin_mode",     "save_password",       "get_saved_password",
                                           "forget_password",    "saved_password_ids",  "check_for_updates",
                                           "download_begin",     "download_write",      "download_finish",
                                           "download_abort"};
  std::set<std::string_view> got;
  std::set<std::string_view> tasks;
  for (const CommandRow& row : command_table()) {
    // insert reports false for a name already seen, which is how a duplicate row shows up.
    EXPECT_TRUE(got.insert(row.name).second) << row.name;
    // Compares addresses: find_command must return the row inside the table itself, not a copy of
    // it.
    EXPECT_EQ(find_command(row.name), &row);
    if (row.runs == RunsOn::Task) tasks.insert(row.name);
  }
  EXPECT_EQ(got, want);
  // Every other command runs inside the call, so moving one to or from a task has to be repeated
  // here.
  EXPECT_EQ(tasks, (std::set<std::string_view>{"open_session", "set_host_bar", "set_full_control", "set_admin_mode",
                                               "pick_and_send_file", "check_for_updates"}));
}

// Every command answers exactly once; those whose bodies come later say so.
TEST_F(DispatcherTest, EveryCommandAnswers) {
  Dispatcher d = make();
  // The names for which make() supplies a body. A command that gains one in add_state_bodies must
  // be added, since the else branch below expects the "not available yet" text from the rest.
  const std::set<std::string_view> built = {"get_state", "save_password", "get_saved_password", "forget_password",
                                            "saved_password_ids"};
  for (const CommandRow& row : command_table()) {
    // Arguments of the right types for every row.
    std::string payload = "{";
    for (const ArgSpec& a : row.args) {
      // A size above 1 means something already follows the opening brace, so a comma is due. With
      // two arguments the text grows from { to {"id":"123456789" and then takes the comma; with
      // none it ends as {}.
      if (payload.size() > 1) payload += ",";
      payload += "\"" + std::string(a.key) + "\":";
      switch (a.type) {
        case ArgType::String:
        case ArgType::OptionalString:
          // Nine digits, because save_password is among the commands that really run and refuses
          // an id of eight.
          payload += "\"123456789\"";
          break;
        case ArgType::Bool:
          payload += "true";
          break;
        case ArgType::U32:
        case ArgType::U64:
          payload += "1";
          break;
        case ArgType::SessionArgs:
          payload += R"({"id":"123456789"})";
          break;
      }
    }
    payload += "}";
    Reply r = call(d, std::string(row.name), json(payload));
    if (built.contains(row.name)) {
      EXPECT_FALSE(std::holds_alternative<ReplyError>(r)) << row.name << ": " << error_of(r);
    } else {
      // Reaching this text shows that the generated arguments passed decoding.
      EXPECT_EQ(error_of(r), std::string(row.name) + " is not available yet");
    }
  }
}

// Decoding stops at the first bad argument in the command's own order: with just input given,
// accept_request complains about sid, though clipboard and files are missing too. The key in the
// message is the one the page sends, so bitrate_kbps does not count as bitrateKbps. A payload that
// is an array or a plain string has no keys, and a required argument is then reported as missing.
TEST_F(DispatcherTest, ArgumentErrorTexts) {
  Dispatcher d = make();
  struct Case {
    std::string name, payload, want;
  };
  // The wording depends on how the number was read. A whole number out of range is an "invalid
  // value": -1, or 4294967296, one above the largest u32. A number with a fraction or exponent is
  // a floating point and an "invalid type", even 30.0. 18446744073709551616 is one above the
  // largest u64, so it is read as floating point too and printed with the shortest digits that
  // identify the double, 18446744073709552000.0. Rows ending in "not available yet" hold strings
  // with escapes that must decode.
  const Case cases[] = {
      {"accept_request", R"({"sid":"s","input":true,"clipboard":true})",
       "invalid args `files` for command `accept_request`: command accept_request missing required key files"},
      {"accept_request", R"({"input":true})",
       "invalid args `sid` for command `accept_request`: command accept_request missing required key sid"},
      {"set_auto_accept", R"({"enabled":"true"})",
       "invalid args `enabled` for command `set_auto_accept`: invalid type: string \"true\", expected a boolean"},
      {"set_auto_accept", R"({"enabled":1})",
       "invalid args `enabled` for command `set_auto_accept`: invalid type: integer `1`, expected a boolean"},
      {"set_auto_accept", R"({"enabled":null})",
       "invalid args `enabled` for command `set_auto_accept`: invalid type: unit value, expected a boolean"},
      {"set_auto_accept", R"({"enabled":[true]})",
       "invalid args `enabled` for command `set_auto_accept`: invalid type: sequence, expected a boolean"},
      {"send_chat", R"({"text":{"a":1}})",
       "invalid args `text` for command `send_chat`: invalid type: map, expected a string"},
      {"send_chat", R"({"text":false})",
       "invalid args `text` for command `send_chat`: invalid type: boolean `false`, expected a string"},
      {"save_settings", R"({"server":"s","fps":30.5,"bitrateKbps":8000})",
       "invalid args `fps` for command `save_settings`: invalid type: floating point `30.5`, expected u32"},
      {"save_settings", R"({"server":"s","fps":-1,"bitrateKbps":8000})",
       "invalid args `fps` for command `save_settings`: invalid value: integer `-1`, expected u32"},
      {"save_settings", R"({"server":"s","fps":30.0,"bitrateKbps":8000})",
       "invalid args `fps` for command `save_settings`: invalid type: floating point `30.0`, expected u32"},
      {"save_settings", R"({"server":"s","fps":30,"bitrate_kbps":8000})",
       "invalid args `bitrateKbps` for command `save_settings`: command save_settings missing required key "
       "bitrateKbps"},
      {"save_settings", R"({"server":"s","fps":1e20,"bitrateKbps":8000})",
       "invalid args `fps` for command `save_settings`: invalid type: floating point `100000000000000000000.0`, "
       "expected u32"},
      {"read_chunk", R"({"path":"p","offset":0,"len":4294967296})",
       "invalid args `len` for command `read_chunk`: invalid value: integer `4294967296`, expected u32"},
      {"read_chunk", R"({"path":"p","offset":18446744073709551616,"len":1})",
       "invalid args `offset` for command `read_chunk`: invalid type: floating point `18446744073709552000.0`, "
       "expected u64"},
      {"read_chunk", R"({"path":"p","offset":-5,"len":1})",
       "invalid args `offset` for command `read_chunk`: invalid value: integer `-5`, expected u64"},
      {"open_folder", R"({"path":7})",
       "invalid args `path` for command `open_folder`: invalid type: integer `7`, expected a string"},
      {"set_account", R"({"token":"t","email":true})",
       "invalid args `email` for command `set_account`: invalid type: boolean `true`, expected a string"},
      {"send_chat", R"({"text":"a\"b\\c\nd"})", "send_chat is not available yet"},
      {"reject_request", R"([1,2])",
       "invalid args `sid` for command `reject_request`: command reject_request missing required key sid"},
      {"reject_request", R"("sid")",
       "invalid args `sid` for command `reject_request`: command reject_request missing required key sid"},
      {"send_chat", R"({"text":1.5e-7})",
       "invalid args `text` for command `send_chat`: invalid type: floating point `0.00000015`, expected a string"},
      {"send_chat", R"({"text":"tab\tquote\"ctl\u0001"})", "send_chat is not available yet"},
      {"save_password", R"({"id":"123456789","password":12})",
       "invalid args `password` for command `save_password`: invalid type: integer `12`, expected a string"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of(call(d, c.name, json(c.payload))), c.want) << c.name << " " << c.payload;
}

TEST_F(DispatcherTest, StringsAreQuotedTheReaderWay) {
  EXPECT_EQ(invalid_type(json(R"("a\"b\\c\nd\te\u0001")"), "a boolean"),
            "invalid type: string \"a\\\"b\\\\c\\nd\\te\\u{1}\", expected a boolean");
  EXPECT_EQ(invalid_type(json(R"("ünï")"), "a boolean"), "invalid type: string \"ünï\", expected a boolean");
  // A whole value keeps its ".0", so an error text cannot make a floating point look like an
  // integer; 1e-3 is written out as 0.001, without an exponent.
  EXPECT_EQ(float_text(1.0), "1.0");
  EXPECT_EQ(float_text(-0.5), "-0.5");
  EXPECT_EQ(float_text(123.25), "123.25");
  EXPECT_EQ(float_text(1e-3), "0.001");
}

TEST_F(DispatcherTest, DecodedArgumentsReachTheBody) {
  CommandBodies bodies;
  // Filled by the body through a reference. The three commands used here run inside the call on
  // the test's own thread, so no lock is needed.
  std::optional<std::tuple<std::string, std::uint32_t, std::uint32_t>> settings;
  bodies.set("save_settings", [&](const CommandInput& in) -> BodyResult {
    settings.emplace(in.args.string("server"), in.args.u32("fps"), in.args.u32("bitrateKbps"));
    return reply_null();
  });
  std::vector<std::optional<std::string>> paths;
  bodies.set("open_folder", [&](const CommandInput& in) -> BodyResult {
    paths.push_back(in.args.optional_string("path"));
    return reply_null();
  });
  std::optional<std::pair<std::string, std::uint64_t>> chunk;
  bodies.set("read_chunk", [&](const CommandInput& in) -> BodyResult {
    chunk.emplace(in.args.string("path"), in.args.u64("offset"));
    return ReplyBytes{{1, 2, 3}};
  });
  Dispatcher d = make(std::move(bodies));

  // The server text keeps its spaces, 0 and 4294967295 are both ends of the u32 range, and the
  // unknown key x is ignored.
  EXPECT_EQ(json_of(call(d, "save_settings", json(R"({"server":" s ","fps":0,"bitrateKbps":4294967295,"x":[1]})"))),
            "null");
  EXPECT_EQ(settings, (std::tuple<std::string, std::uint32_t, std::uint32_t>{" s ", 0, 4294967295u}));

  // An absent key, a null and a payload that is not an object all reach the body as none; only the
  // third call carries a path.
  call(d, "open_folder", json("{}"));
  call(d, "open_folder", json(R"({"path":null})"));
  call(d, "open_folder", json(R"({"path":"/tmp"})"));
  call(d, "open_folder", json("[]"));
  EXPECT_EQ(paths, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, "/tmp", std::nullopt}));

  // The offset is 2 to the power of 32, which needs more than 32 bits: cut to a u32 it would
  // arrive as 0. The len is the largest u32 and must still be accepted.
  Reply bytes = call(d, "read_chunk", json(R"({"path":"f","offset":4294967296,"len":4294967295})"));
  // ASSERT, because the std::get below would throw on another kind of reply.
  ASSERT_TRUE(std::holds_alternative<ReplyBytes>(bytes));
  EXPECT_EQ(std::get<ReplyBytes>(bytes).bytes, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(chunk, (std::pair<std::string, std::uint64_t>{"f", 4294967296ull}));
}

TEST_F(DispatcherTest, OptionalStringsOfEveryCommandTakeAbsentAndNull) {
  Dispatcher d = make();
  // One payload with every key set to null serves all four commands, as keys a command does not
  // know are ignored. A required argument, by contrast, refuses null, as ArgumentErrorTexts shows
  // for enabled.
  for (const char* name : {"set_unattended", "open_folder", "set_account", "join_support"})
    for (const char* payload :
         {"{}", R"({"password":null,"path":null,"token":null,"email":null,"code":null,"note":null})"})
      EXPECT_EQ(error_of(call(d, name, json(payload))), std::string(name) + " is not available yet") << name << payload;
}

TEST_F(DispatcherTest, BytesPayloads) {
  Dispatcher d = make();
  // Raw bytes have no keys to look up, so decoding any argument from them fails with a text of its
  // own. That holds for an optional one too: open_folder accepts {} and [] but not a bytes
  // payload, even an empty one.
  EXPECT_EQ(error_of(call(d, "reject_request", RawPayload{{1, 2}})),
            "invalid args `sid` for command `reject_request`: command reject_request expected a value for key sid but "
            "the IPC call used a bytes payload");
  EXPECT_EQ(error_of(call(d, "open_folder", RawPayload{{}})),
            "invalid args `path` for command `open_folder`: command open_folder expected a value for key path but the "
            "IPC call used a bytes payload");
  // No page argument, nothing to refuse.
  EXPECT_EQ(error_of(call(d, "end_session", RawPayload{{1}})), "end_session is not available yet");
  // The command runs normally and its body ignores the bytes.
  EXPECT_EQ(json_of(call(d, "saved_password_ids", RawPayload{{1}})), "[]");
}

TEST_F(DispatcherTest, MainCommandsRunInsideTheCallAndTasksOnTheRuntime) {
  CommandBodies bodies;
  // A plain variable is enough for the body that runs on this thread; the task body runs on a pool
  // thread and hands its id over through a promise.
  std::thread::id main_thread;
  std::promise<std::thread::id> task_thread;
  bodies.set("copy_text", [&](const CommandInput&) -> BodyResult {
    main_thread = std::this_thread::get_id();
    return reply_null();
  });
  bodies.set("set_host_bar", [&](const CommandInput& in) -> BodyResult {
    task_thread.set_value(std::this_thread::get_id());
    return ReplyJson{in.args.boolean("enabled") ? "true" : "false"};
  });
  Dispatcher d = make(std::move(bodies));
  Answers answers;
  ASSERT_TRUE(d.invoke_handler(CommandCall{"copy_text", json(R"({"text":""})"), {}, "main", answers.slot()}));
  // Checked without waiting, so the reply must have been given during invoke_handler itself.
  EXPECT_EQ(answers.count(), 1u) << "answered before invoke_handler returned";
  EXPECT_EQ(main_thread, std::this_thread::get_id());

  EXPECT_EQ(json_of(call(d, "set_host_bar", json(R"({"enabled":true})"))), "true");
  auto id = task_thread.get_future();
  ASSERT_EQ(id.wait_for(20s), std::future_status::ready);
  // The id has to differ from this thread's, which shows that the body was moved to the pool.
  EXPECT_NE(id.get(), std::this_thread::get_id());
}

TEST_F(DispatcherTest, TaskWithABadArgumentIsAnsweredByItsTaskAndNeverStarts) {
  CommandBodies bodies;
  // Atomic, because the body of a task command would set it from a pool thread.
  std::atomic<bool> started{false};
  bodies.set("set_admin_mode", [&](const CommandInput&) -> BodyResult {
    started = true;
    return reply_null();
  });
  Dispatcher d = make(std::move(bodies));
  // A task command reports a bad argument with the same text as one that runs inside the call.
  EXPECT_EQ(error_of(call(d, "set_admin_mode", json(R"({"enabled":"yes"})"))),
            "invalid args `enabled` for command `set_admin_mode`: invalid type: string \"yes\", expected a boolean");
  // The error reply has arrived by now, and the body must not have run before it.
  EXPECT_FALSE(started);
}

TEST_F(DispatcherTest, ABodyMayLeaveTheCallUnansweredWhenTheApplicationEnds) {
  CommandBodies bodies;
  std::promise<void> ran;
  bodies.set("check_for_updates", [&](const CommandInput&) -> BodyResult {
    ran.set_value();
    // An empty result means that no reply is sent at all; invoke_handler still returns true, as
    // the command was found.
    return std::nullopt;
  });
  Dispatcher d = make(std::move(bodies));
  Answers answers;
  ASSERT_TRUE(d.invoke_handler(CommandCall{"check_for_updates", json("{}"), {}, "main", answers.slot()}));
  ASSERT_EQ(ran.get_future().wait_for(20s), std::future_status::ready);
  // The promise is set before the body returns, so it does not prove that the task is over.
  // Joining the pool does, and a reply sent after the body would be counted below.
  pool.join();
  EXPECT_EQ(answers.count(), 0u);
}

TEST_F(DispatcherTest, TheCallerAndItsHeadersReachTheBody) {
  CommandBodies bodies;
  bodies.set("save_download", [](const CommandInput& in) -> BodyResult {
    std::string name;
    // Headers are a list of pairs; with a repeated name the last one would win here, since the
    // loop does not stop at a match.
    for (const auto& [k, v] : in.call.headers)
      if (k == "x-name") name = v;
    // The command decodes no arguments, so the bytes arrive untouched and the body reads them from
    // the call itself. std::get would throw on a JSON payload.
    const auto& raw = std::get<RawPayload>(in.call.payload);
    return reply_string(in.call.window_label + ":" + name + ":" + std::to_string(raw.bytes.size()));
  });
  Dispatcher d = make(std::move(bodies));
  Answers answers;
  // Sent by hand, because call() fixes the window label to "main" and passes no headers.
  ASSERT_TRUE(d.invoke_handler(
      CommandCall{"save_download", RawPayload{{1, 2, 3}}, {{"x-name", "a.txt"}}, "session-123456789", answers.slot()}));
  // The reply is JSON text, so the quotes belong to the expected value. at(0) throws if the wait
  // timed out with no reply, rather than reading past the end.
  EXPECT_EQ(json_of(answers.wait_for(1).at(0)), R"("session-123456789:a.txt:3")");
}

TEST_F(DispatcherTest, SavedPasswordCommands) {
  // The steps build on one another: the saved id must be listed before it is forgotten, and the
  // list must be empty afterwards.
  Dispatcher d = make();
  // Eight digits are one too few for an id, so nothing is stored and the final list stays free of
  // it.
  EXPECT_EQ(error_of(call(d, "save_password", json(R"({"id":"12345678","password":"pw"})"))), "Nothing to save");
  // The password holds a quote character, which has to survive storage and come back escaped in
  // the JSON reply.
  EXPECT_EQ(json_of(call(d, "save_password", json(R"({"id":"123456789","password":"p\"w"})"))), "null");
  EXPECT_EQ(json_of(call(d, "get_saved_password", json(R"({"id":"123456789"})"))), R"("p\"w")");
  // An id without a saved password answers null, not an error.
  EXPECT_EQ(json_of(call(d, "get_saved_password", json(R"({"id":"999999999"})"))), "null");
  EXPECT_EQ(json_of(call(d, "saved_password_ids", json("{}"))), R"(["123456789"])");
  EXPECT_EQ(json_of(call(d, "forget_password", json(R"({"id":"123456789"})"))), "null");
  EXPECT_EQ(json_of(call(d, "saved_password_ids", json("{}"))), "[]");
}

TEST_F(DispatcherTest, GetStateAnswersTheStateObject) {
  Dispatcher d = make();
  // The lock is a temporary that ends with this statement, so it is no longer held when get_state
  // reads the same state.
  context.state->ui.lock()->device_id = "123456789";
  const std::string state = json_of(call(d, "get_state"));
  EXPECT_EQ(state, serialize_ui_state(context.state->ui.copy()));
  // The comparison above would still hold if both sides lacked the field, so the value set here is
  // looked for as well.
  EXPECT_NE(state.find(R"("device_id":"123456789")"), std::string::npos);
}

TEST_F(DispatcherTest, PluggingABodyOutsideTheTablePanics) {
  CommandBodies bodies;
  // EXPECT_EXIT runs the statement in a child process, so the exit with code 101 ends just the
  // child. A new command therefore needs its table row before a body can be plugged in.
  EXPECT_EXIT(bodies.set("no_such_command", [](const CommandInput&) -> BodyResult { return reply_null(); }),
              ::testing::ExitedWithCode(101), "");
}

TEST_F(DispatcherTest, PayloadsFromTheDocumentModel) {
  Dispatcher d = make();
  struct Case {
    std::string text, want;
  };
  // Number kinds must survive the conversion from the other JSON library: 30.0 stays a floating
  // point, -3 a signed integer, and 18446744073709551615, the largest u64, an integer rather than
  // a rounded double.
  const Case cases[] = {
      {R"({"enabled":30.0})",
       "invalid args `enabled` for command `set_auto_accept`: invalid type: floating point `30.0`, expected a boolean"},
      {R"({"enabled":-3})",
       "invalid args `enabled` for command `set_auto_accept`: invalid type: integer `-3`, expected a boolean"},
      {R"({"enabled":18446744073709551615})",
       "invalid args `enabled` for command `set_auto_accept`: invalid type: integer `18446744073709551615`, expected a "
       "boolean"},
      {R"({"enabled":{"a":[null,"x"]}})",
       "invalid args `enabled` for command `set_auto_accept`: invalid type: map, expected a boolean"},
      {R"({"enabled":true})", "set_auto_accept is not available yet"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of(call(d, "set_auto_accept", strict_value_from_json(nlohmann::json::parse(c.text)))), c.want)
        << c.text;
  // Converting a parsed document and reading the same text directly must give equal values, nested
  // array included.
  EXPECT_EQ(strict_value_from_json(nlohmann::json::parse(R"({"a":[1,-1,1.5,"s",null,false]})")),
            *parse_strict(R"({"a":[1,-1,1.5,"s",null,false]})"));
}

// ---- SessionArgs ----

TEST(SessionArgsReader, Accepted) {
  struct Case {
    std::string text;
    SessionArgs want;
  };
  // The arguments may come as an object or as an array in the order id, password, account, name,
  // view_only, fullscreen. Only the id is needed; fields left out, or cut off at the end of the
  // array, keep their defaults, so ["1","pw",true] sets three. An unknown key such as x is
  // ignored.
  const Case cases[] = {
      {R"({"id":"123456789"})", {"123456789"}},
      {R"({"id":"1","password":"pw","account":true,"name":"Office","view_only":true,"fullscreen":true,"x":null})",
       {"1", "pw", true, "Office", true, true}},
      {R"(["1"])", {"1"}},
      {R"(["1","pw",true])", {"1", "pw", true}},
      {R"(["1","pw",false,"n",true,true])", {"1", "pw", false, "n", true, true}},
  };
  for (const Case& c : cases) {
    auto v = parse_strict(c.text);
    // Stops the test here, because *v must not be read when parsing failed.
    ASSERT_TRUE(v);
    auto args = session_args_from_value(*v);
    ASSERT_TRUE(args) << c.text << ": " << args.error();
    EXPECT_EQ(*args, c.want) << c.text;
  }
}

TEST(SessionArgsReader, RefusedWithTheArgumentError) {
  struct Case {
    std::string text, reason;
  };
  // Null is refused for name, unlike for the optional string arguments of a command: a field is
  // either left out or has its proper type. Arrays must hold one to six elements, so [] fails for
  // its length and a seventh element is refused. These are the bare reasons; the dispatcher puts
  // the argument and command names in front.
  const Case cases[] = {
      {R"({"password":"pw"})", "missing field `id`"},
      {R"({"id":5})", "invalid type: integer `5`, expected a string"},
      {R"({"id":"1","account":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"id":"1","name":null})", "invalid type: unit value, expected a string"},
      {R"([])", "invalid length 0, expected struct SessionArgs with 6 elements"},
      {R"(["1","",false,"",false,false,1])", "invalid length 7, expected fewer elements in array"},
      {R"(["1",2])", "invalid type: integer `2`, expected a string"},
      {R"("123456789")", "invalid type: string \"123456789\", expected struct SessionArgs"},
      {R"(null)", "invalid type: unit value, expected struct SessionArgs"},
  };
  for (const Case& c : cases) {
    auto v = parse_strict(c.text);
    ASSERT_TRUE(v);
    auto args = session_args_from_value(*v);
    ASSERT_FALSE(args) << c.text;
    EXPECT_EQ(args.error(), c.reason) << c.text;
  }
}

TEST_F(DispatcherTest, OpenSessionArgumentErrorComesFromItsTask) {
  Dispatcher d = make();
  // The reader's reason is wrapped in the usual argument text under the key args, not under the
  // inner id. As open_session runs as a task, the reply comes through the pool and call() waits
  // for it.
  EXPECT_EQ(error_of(call(d, "open_session", json(R"({"args":{"id":7}})"))),
            "invalid args `args` for command `open_session`: invalid type: integer `7`, expected a string");
  EXPECT_EQ(error_of(call(d, "open_session", json(R"({})"))),
            "invalid args `args` for command `open_session`: command open_session missing required key args");
}

TEST(PendingSessionsTable, PutReplacesAndTakeRemoves) {
  PendingSessions pending;
  pending.put("session-1", SessionArgs{"1", "a"});
  // The second put under the same label overwrites the first, so take() gives password "b" and no
  // trace of "a" is left.
  pending.put("session-1", SessionArgs{"1", "b"});
  EXPECT_EQ(pending.take("session-1"), (SessionArgs{"1", "b"}));
  // A label can be taken once; after that it gives none, as if nothing had been put.
  EXPECT_EQ(pending.take("session-1"), std::nullopt);
}

}  // namespace
}  // namespace kestro::desktop
