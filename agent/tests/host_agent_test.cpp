/*
 * Drives a host agent through its Unix socket with a recording engine in place of the real one.
 * Commands go from a LineClient as JSON lines through the agent into engine_; events go the other
 * way, from emit() to the current client. sync() gives the order: its marker command shows that
 * the lines sent before it were handled, so host.json, host.log and engine_ can then be checked
 * without sleeping. The OtherUsers tests fork children under other uids, which needs root.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>

#include <csignal>

#include "agent/host_log.hpp"
#include "agent/kept_password.hpp"
#include "agent_test_support.hpp"
#include "common/file_io.hpp"

namespace kestro {
namespace {

using testing::AgentFixture;
using testing::LineClient;
using testing::read_file;

std::vector<std::string> kinds(const std::vector<EngineEvent>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.emplace_back(event_type(e));
  return out;
}

TEST(Replay, KeepsTheLatestOfEachRememberedKind) {
  std::vector<EngineEvent> r;
  remember_event(r, event::Online{"123456789", "pw"});
  remember_event(r, event::Password{"p1"});
  remember_event(r, event::Request{"s1", "f"});
  EXPECT_EQ(kinds(r), (std::vector<std::string>{"online", "password", "request"}));
  // The withdrawal carries the request's sid, removes that request and is not stored itself, so a
  // client that connects later has nothing left to answer.
  remember_event(r, event::RequestWithdrawn{"s1"});
  EXPECT_EQ(kinds(r), (std::vector<std::string>{"online", "password"}));
  remember_event(r, event::Offline{"down"});
  EXPECT_EQ(kinds(r), (std::vector<std::string>{"password", "offline"}));
  // p2 does not overwrite p1 where it stands: p1 is removed and p2 appended, which turns password,
  // offline into offline, password.
  remember_event(r, event::Password{"p2"});
  EXPECT_EQ(kinds(r), (std::vector<std::string>{"offline", "password"}));
  EXPECT_EQ(std::get<event::Password>(r.back()).password, "p2");

  for (EngineEvent e :
       {EngineEvent{event::Stats{}}, EngineEvent{event::File{file_event::Sent{"a", 1}}},
        EngineEvent{event::Chat{"a", "b"}}, EngineEvent{event::Log{"l"}}, EngineEvent{event::UpdateNow{}}}) {
    remember_event(r, e);
  }
  EXPECT_EQ(kinds(r), (std::vector<std::string>{"offline", "password"}));

  remember_event(r, event::Request{"s2", "f"});
  remember_event(r, event::SessionStarted{"s2", "f"});
  remember_event(r, event::PermissionsChanged{{true, false, true}});
  remember_event(r, event::Account{"e@x", std::nullopt});
  remember_event(r, event::Support{std::nullopt, std::nullopt});
  EXPECT_EQ(kinds(r), (std::vector<std::string>{"offline", "password", "request", "session_started", "permissions",
                                                "account", "support"}));
  // The end of the session removes request, session_started and permissions, which belonged to it,
  // and is not stored. Offline, password, account and support outlive a session.
  remember_event(r, event::SessionEnded{"bye"});
  EXPECT_EQ(kinds(r), (std::vector<std::string>{"offline", "password", "account", "support"}));
}

// Milliseconds on the clock that counts from boot and goes on during suspend; setting the wall
// clock does not move it. For example, 12 s and 345678901 ns give 12345. The count starts again at
// every boot, so it needs a boot id beside it.
std::int64_t boot_clock_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// The kernel ends boot_id with a newline, which has to go because the kept file puts the id on a
// line of its own.
std::string this_boot() {
  std::string id = read_file("/proc/sys/kernel/random/boot_id");
  while (!id.empty() && id.back() == '\n') id.pop_back();
  return id;
}

TEST(KeptPassword, TakenOnceWhileFreshAndOnlyFromTheCallersOwnPrivateFile) {
  const std::string pw = "k2m9pq7t";
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& file, const std::filesystem::path& dir)> make;
    bool taken;
    const char* why;  // part of the error when not taken; empty: no file, no error
  };
  // Writes the kept file by hand, so that boot and age can be chosen: a version line, boot id,
  // time in ms, password. The layout must match what take_kept_password reads. The inner lambda
  // captures by value because it runs later, in the loop, when at and boot no longer exist.
  const auto kept_by_hand = [&](std::int64_t at, const std::string& boot) {
    return [=](const std::filesystem::path& file, const std::filesystem::path&) {
      ASSERT_TRUE(write_file_atomically(file, fmt::format("kept-password 1\n{}\n{}\n{}\n", boot, at, pw), 0600));
    };
  };
  // With a limit of 300 s, an age of 200,000 ms is accepted and 301,000 ms refused. The ages are
  // fixed when this table is built and grow while earlier cases run, so the accepted one keeps 100
  // s in hand.
  const Case cases[] = {
      {"kept just now", [&](auto& file, auto&) { ASSERT_TRUE(keep_password(file, pw)); }, true, ""},
      {"none kept", [](auto&, auto&) {}, false, ""},
      {"kept 200 s ago", kept_by_hand(boot_clock_ms() - 200'000, this_boot()), true, ""},
      {"kept 301 s ago", kept_by_hand(boot_clock_ms() - 301'000, this_boot()), false, "longer than 300 s"},
      {"kept in another boot", kept_by_hand(boot_clock_ms(), "another-boot"), false,
       "before the computer last started"},
      {"readable by others",
       [&](auto& file, auto&) {
         ASSERT_TRUE(keep_password(file, pw));
         ::chmod(file.c_str(), 0644);
       },
       false, "not this user's private file"},
      {"a link to a kept file",
       [&](auto& file, auto& dir) {
         // The target is a good kept file, so the refusal has to come from the link; the expected
         // text shows that already the open fails.
         ASSERT_TRUE(keep_password(dir / "elsewhere", pw));
         std::filesystem::create_symlink(dir / "elsewhere", file);
       },
       false, "open "},
      {"something else", [](auto& file, auto&) { ASSERT_TRUE(write_file_atomically(file, "k2m9pq7t\n", 0600)); }, false,
       "does not read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = testing::make_temp_dir("kestro-kept");
    const auto file = dir / "kept-password";
    c.make(file, dir);
    // exists() follows a link and lstat() does not: the link case comes in here, and S_ISREG then
    // leaves it out of the mode check.
    if (std::filesystem::exists(file)) {
      struct stat st{};
      ASSERT_EQ(::lstat(file.c_str(), &st), 0);
      if (S_ISREG(st.st_mode) && std::string_view(c.name) != "readable by others") {
        EXPECT_EQ(st.st_mode & 0777, 0600u);
      }
    }
    auto taken = take_kept_password(file);
    if (c.taken) {
      ASSERT_TRUE(taken) << taken.error().to_string();
      EXPECT_EQ(*taken, pw);
    } else if (*c.why) {
      ASSERT_FALSE(taken);
      EXPECT_NE(taken.error().to_string().find(c.why), std::string::npos) << taken.error().to_string();
      EXPECT_EQ(taken.error().to_string().find(pw), std::string::npos);
    } else {
      ASSERT_TRUE(taken);
      EXPECT_EQ(*taken, std::nullopt);
    }
    // Taken once: whatever was there is gone (a link, not what it points to).
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file)));
    // This holds for refused files too: the first take removed them, so a bad file causes one
    // error and not one at each start.
    auto again = take_kept_password(file);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, std::nullopt);
    if (std::string_view(c.name) == "a link to a kept file") EXPECT_TRUE(std::filesystem::exists(dir / "elsewhere"));
    std::filesystem::remove_all(dir);
  }
}

TEST_F(AgentFixture, TheKeptPasswordStartsTheEngineAndThePasswordInForceIsKeptForTheNext) {
  HostOptions o = options();
  o.kept_password_file = base_ / "kept-password";
  ASSERT_TRUE(keep_password(o.kept_password_file, "k2m9pq7t"));
  start_agent(o);
  EXPECT_EQ(started_password_, "k2m9pq7t");
  EXPECT_FALSE(std::filesystem::exists(o.kept_password_file));
  EXPECT_NE(host_log_text().find("the one-time password kept by the agent of the previous login session is in force"),
            std::string::npos)
      << host_log_text();

  // The engine's events say which password is in force; the latest is kept.
  LineClient client(agent_->socket_path());
  ASSERT_TRUE(client.connected());
  sync(client);
  emit(event::Online{"123456789", "k2m9pq7t"});
  emit(event::Password{"n3w4pw5x"});
  // Two lines read mean that the agent has dealt with both events. Without this wait the keeping
  // could run ahead of the second event and store the older password.
  ASSERT_TRUE(client.read_line());
  ASSERT_TRUE(client.read_line());
  agent_->keep_password_for_next();
  struct stat st{};
  ASSERT_EQ(::stat(o.kept_password_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  auto taken = take_kept_password(o.kept_password_file);
  ASSERT_TRUE(taken) << taken.error().to_string();
  EXPECT_EQ(*taken, "n3w4pw5x");
  EXPECT_NE(host_log_text().find("one-time password kept for the agent of the next login session (300 s)"),
            std::string::npos);
  // The log never holds a password.
  EXPECT_EQ(host_log_text().find("k2m9pq7t"), std::string::npos);
  EXPECT_EQ(host_log_text().find("n3w4pw5x"), std::string::npos);
}

TEST_F(AgentFixture, ASigtermDuringTheStartStillKeepsTheTakenPasswordForTheNext) {
  // The service's stop can come at any moment; here it comes right after the start took
  // the kept password (while the engine starts), in a child that it ends.
  HostOptions o = options();
  o.kept_password_file = base_ / "kept-password";
  ASSERT_TRUE(keep_password(o.kept_password_file, "k2m9pq7t"));
  // No agent was started in the parent, so no runtime threads exist at the fork. The child makes
  // its own io_context and moves from its own copy of o.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    asio::io_context io;
    EngineStarter stopped_while_starting = [](const HostConfig&, std::shared_ptr<EngineEventQueue>,
                                              std::optional<std::string>) -> Result<EngineCommandSink> {
      ::raise(SIGTERM);
      return EngineCommandSink([](EngineCommand) {});
    };
    asio::co_spawn(io, host_main(io.get_executor(), std::move(o), stopped_while_starting), asio::detached);
    // Bounds the child's life when the signal does not end it. _exit(3) is then a normal exit,
    // which fails the WIFSIGNALED check, and it skips the test framework's cleanup in the child.
    io.run_for(std::chrono::seconds(20));
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended with " << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  auto taken = take_kept_password(o.kept_password_file);
  ASSERT_TRUE(taken) << taken.error().to_string();
  EXPECT_EQ(*taken, "k2m9pq7t") << host_log_text();
}

TEST_F(AgentFixture, WithoutAKeptPasswordFileNothingIsTakenOrKept) {
  // The file has the name used above, but options() leaves kept_password_file unset, so the agent
  // must neither take it nor write over it.
  ASSERT_TRUE(keep_password(base_ / "kept-password", "k2m9pq7t"));
  start_agent();
  EXPECT_EQ(started_password_, std::nullopt);
  emit(event::Password{"n3w4pw5x"});
  agent_->keep_password_for_next();
  auto taken = take_kept_password(base_ / "kept-password");
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, "k2m9pq7t");
}

TEST_F(AgentFixture, WithoutHostJsonTheDefaultsApplyAndNothingIsWritten) {
  start_agent();
  ASSERT_TRUE(started_config_);
  EXPECT_EQ(*started_config_, default_host_config());
  EXPECT_FALSE(std::filesystem::exists(data_dir_ / "host.json"));
}

TEST_F(AgentFixture, UnreadableHostJsonGivesTheDefaults) {
  std::ofstream(data_dir_ / "host.json") << R"({"server":"x","fps":1})";
  start_agent();
  EXPECT_EQ(*started_config_, default_host_config());
}

TEST_F(AgentFixture, NewClientGetsTheReplayFirstAndTheSecondClientTakesOver) {
  start_agent();
  LineClient first(agent_->socket_path());
  ASSERT_TRUE(first.connected());
  sync(first);  // the first client is current now

  emit(event::Online{"123456789", "pw1"});
  emit(event::Password{"pw2"});
  emit(event::Request{"s1", "viewer"});
  // Stats reaches the first client live but is not remembered: first reads four lines here, second
  // will read three before the chat.
  emit(event::Stats{12, 0.5f});
  EXPECT_EQ(first.read_line(), R"({"type":"online","device_id":"123456789","password":"pw1"})");
  EXPECT_EQ(first.read_line(), R"({"type":"password","password":"pw2"})");
  EXPECT_EQ(first.read_line(), R"({"type":"request","sid":"s1","from":"viewer"})");
  ASSERT_TRUE(first.read_line());  // stats

  LineClient second(agent_->socket_path());
  ASSERT_TRUE(second.connected());
  EXPECT_EQ(second.read_line(), R"({"type":"online","device_id":"123456789","password":"pw1"})");
  EXPECT_EQ(second.read_line(), R"({"type":"password","password":"pw2"})");
  EXPECT_EQ(second.read_line(), R"({"type":"request","sid":"s1","from":"viewer"})");
  emit(event::Chat{"viewer", "hi"});
  EXPECT_EQ(second.read_line(), R"({"type":"chat","from":"viewer","text":"hi"})");
  // nothing_pending() does not wait, so it comes after second has read the chat; by then the event
  // has been delivered.
  EXPECT_TRUE(first.nothing_pending());

  // The first client's lines still take effect.
  first.send_line(R"({"Command":{"cmd":"set_auto_accept","enabled":true}})");
  // wait_for() returns a copy and leaves the record in place, hence the take_all() below;
  // otherwise the later sync() would return this command again.
  auto commands = engine_.wait_for(1);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0], EngineCommand{command::SetAutoAccept{true}});
  engine_.take_all();

  // A later client gets the replay as it stands, and the first still nothing.
  second.close();
  LineClient third(agent_->socket_path());
  EXPECT_EQ(third.read_line(), R"({"type":"online","device_id":"123456789","password":"pw1"})");
  EXPECT_EQ(third.read_line(), R"({"type":"password","password":"pw2"})");
  EXPECT_EQ(third.read_line(), R"({"type":"request","sid":"s1","from":"viewer"})");
  emit(event::Log{"after"});
  // The new request replaces s1 in the replay, though s1 was never withdrawn, and the log line is
  // not kept. The fourth client therefore gets online, password and s2.
  emit(event::Request{"s2", "v2"});
  EXPECT_EQ(third.read_line(), R"({"type":"log","message":"after"})");
  EXPECT_EQ(third.read_line(), R"({"type":"request","sid":"s2","from":"v2"})");
  third.close();
  LineClient fourth(agent_->socket_path());
  EXPECT_EQ(fourth.read_line(), R"({"type":"online","device_id":"123456789","password":"pw1"})");
  EXPECT_EQ(fourth.read_line(), R"({"type":"password","password":"pw2"})");
  EXPECT_EQ(fourth.read_line(), R"({"type":"request","sid":"s2","from":"v2"})");
  sync(fourth);
  EXPECT_TRUE(fourth.nothing_pending());
  EXPECT_TRUE(first.nothing_pending());
}

TEST_F(AgentFixture, EqualConfigSendsNothingAndRewritesHostJson) {
  start_agent();
  LineClient client(agent_->socket_path());
  auto line = link_message_to_json(link_message::Config{default_host_config()});
  ASSERT_TRUE(line);
  client.send_line(*line);
  EXPECT_TRUE(sync(client).empty());
  auto stored = host_config_from_json(read_file(data_dir_ / "host.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, default_host_config());
}

TEST_F(AgentFixture, EachChangedFieldSendsItsCommandInOrder) {
  start_agent();
  LineClient client(agent_->socket_path());
  struct Case {
    const char* name;
    void (*change)(HostConfig&);
    std::vector<EngineCommand> expected;
  };
  // The cases share one config and build on each other, so their order matters. Clipboard goes
  // false in "perms" and stays so, which is why the later case that turns input off expects false,
  // true, false. That case also changes perms before auto_accept, yet SetAutoAccept is expected
  // first: the agent's order is fixed.
  const Case cases[] = {
      {"auto_accept", [](HostConfig& c) { c.auto_accept = true; }, {command::SetAutoAccept{true}}},
      {"unattended on",
       [](HostConfig& c) { c.unattended = UnattendedSecret{"s", "h"}; },
       {command::SetUnattended{UnattendedSecret{"s", "h"}}}},
      {"unattended other",
       [](HostConfig& c) { c.unattended = UnattendedSecret{"s", "h2"}; },
       {command::SetUnattended{UnattendedSecret{"s", "h2"}}}},
      {"unattended off", [](HostConfig& c) { c.unattended.reset(); }, {command::SetUnattended{std::nullopt}}},
      {"perms",
       [](HostConfig& c) { c.perms.clipboard = false; },
       {command::SetDefaultPermissions{{true, true, false}}}},
      {"account", [](HostConfig& c) { c.account_token = "tok"; }, {command::SetAccount{"tok"}}},
      {"account gone", [](HostConfig& c) { c.account_token.reset(); }, {command::SetAccount{std::nullopt}}},
      {"account_trust", [](HostConfig& c) { c.account_trust = false; }, {command::SetAccountTrust{false}}},
      {"perms and auto_accept",
       [](HostConfig& c) {
         c.perms.input = false;
         c.auto_accept = false;
       },
       {command::SetAutoAccept{false}, command::SetDefaultPermissions{{false, true, false}}}},
      {"all five",
       [](HostConfig& c) {
         // By now auto_accept, input, clipboard and account_trust are false and there is no secret
         // or token, so each of the five settings really changes here.
         c.auto_accept = true;
         c.unattended = UnattendedSecret{"a", "b"};
         c.perms = {true, true, true};
         c.account_token = "t2";
         c.account_trust = true;
       },
       {command::SetAutoAccept{true}, command::SetUnattended{UnattendedSecret{"a", "b"}},
        command::SetDefaultPermissions{{true, true, true}}, command::SetAccount{"t2"}, command::SetAccountTrust{true}}},
      {"nothing", [](HostConfig&) {}, {}},
  };
  HostConfig config = default_host_config();
  for (const Case& c : cases) {
    c.change(config);
    client.send_line(*link_message_to_json(link_message::Config{config}));
    EXPECT_EQ(sync(client), c.expected) << c.name;
    EXPECT_EQ(host_config_from_json(read_file(data_dir_ / "host.json")), config) << c.name;
  }
  EXPECT_FALSE(exit_code_);
}

TEST_F(AgentFixture, StoredCommandsReachHostJsonBeforeTheEngine) {
  start_agent();
  LineClient client(agent_->socket_path());
  client.send_line(R"({"Command":{"cmd":"set_auto_accept","enabled":true}})");
  client.send_line(R"({"Command":{"cmd":"set_account","token":"tk"}})");
  client.send_line(R"({"Command":{"cmd":"end_session"}})");
  auto got = sync(client);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2], EngineCommand{command::EndSession{}});
  HostConfig expected = default_host_config();
  expected.auto_accept = true;
  expected.account_token = "tk";
  // sync() waits for the engine alone, so finding the values here needs the agent to write
  // host.json before it passes the commands on. EndSession leaves no trace in the file.
  EXPECT_EQ(host_config_from_json(read_file(data_dir_ / "host.json")), expected);
  // A Config with the same values now sends nothing.
  client.send_line(*link_message_to_json(link_message::Config{expected}));
  EXPECT_TRUE(sync(client).empty());
}

TEST_F(AgentFixture, ServerFpsOrBitrateChangeRestarts) {
  start_agent();
  LineClient client(agent_->socket_path());
  HostConfig changed = default_host_config();
  // Of the settings that need a restart, this changes the server. auto_accept changes with it to
  // show that its new value goes to host.json and not to the engine, which is about to end.
  changed.server = "ws://127.0.0.1:9/ws";
  changed.auto_accept = true;  // no command for this either
  client.send_line(*link_message_to_json(link_message::Config{changed}));
  EXPECT_EQ(wait_exit(), std::optional<int>(0));
  EXPECT_EQ(host_config_from_json(read_file(data_dir_ / "host.json")), changed);
  EXPECT_NE(host_log_text().find(" restarting for new settings\n"), std::string::npos);
  EXPECT_TRUE(engine_.take_all().empty());
}

TEST_F(AgentFixture, RestartedAgentReadsTheNewHostJson) {
  HostConfig stored = default_host_config();
  stored.fps = 15;
  stored.bitrate_kbps = 2000;
  ASSERT_TRUE(write_host_config(stored, data_dir_ / "host.json"));
  start_agent();
  EXPECT_EQ(*started_config_, stored);
  LineClient client(agent_->socket_path());
  // The agent must compare with the settings read from host.json. Were it to compare with the
  // defaults, this config would count as a change and each reconnect could restart it again.
  client.send_line(*link_message_to_json(link_message::Config{stored}));
  EXPECT_TRUE(sync(client).empty());
  EXPECT_FALSE(exit_code_);
}

TEST_F(AgentFixture, BadLinesAreSkippedAndNonUtf8EndsTheConnection) {
  start_agent();
  LineClient client(agent_->socket_path());
  client.send_line("not json");
  client.send_line(R"({"Command":{"cmd":"nope"}})");
  client.send_line(R"({"Command":{"cmd":"end_session"}})"
                   "\r");
  auto got = sync(client);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], EngineCommand{command::EndSession{}});

  // The byte ff cannot occur in UTF-8. The valid end_session after it must be dropped with the
  // connection, which the empty sync() of the next client confirms.
  client.send_line("{\"Command\":{\"cmd\":\"send_chat\",\"text\":\"\xff\"}}");
  client.send_line(R"({"Command":{"cmd":"end_session"}})");
  EXPECT_TRUE(client.sees_end());
  // The agent keeps serving others.
  LineClient next(agent_->socket_path());
  EXPECT_TRUE(sync(next).empty());
}

TEST_F(AgentFixture, ALastLineWithoutLineEndIsRead) {
  start_agent();
  LineClient client(agent_->socket_path());
  // No newline follows, so the close is what tells the agent that the line is complete. A closed
  // client cannot send the marker, so the test waits for the first command instead.
  client.send_raw(R"({"Command":{"cmd":"end_session"}})");
  client.close();
  auto got = engine_.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], EngineCommand{command::EndSession{}});
}

TEST_F(AgentFixture, ALineOverTheLimitEndsTheConnectionWithALogLine) {
  HostOptions o = options();
  o.max_line = 100;
  start_agent(std::move(o));
  LineClient client(agent_->socket_path());
  // The line is 241 bytes, 38 before the text, 200 of text and 3 after it, against the limit of
  // 100. It is otherwise a well-formed command, so its length is what stops it.
  client.send_line(R"({"Command":{"cmd":"send_chat","text":")" + std::string(200, 'x') + "\"}}");
  EXPECT_TRUE(client.sees_end());
  EXPECT_NE(host_log_text().find(" link line longer than 100 bytes, connection closed\n"), std::string::npos);
  EXPECT_TRUE(engine_.take_all().empty());
}

TEST_F(AgentFixture, ASecondAgentForTheSessionRefusesToStartAndAStaleSocketIsReplaced) {
  std::filesystem::create_directory(pipe_dir_);
  // An ordinary file blocks the socket's path. The uid given here is 0 whatever the session's uid
  // is, so the path has to depend on the session's name for the file to be in the way.
  std::ofstream(host_socket_path(pipe_dir_, LoginSession{"test", 0})) << "stale";
  start_agent();
  struct stat st{};
  ASSERT_EQ(::stat(agent_->socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The refusal must leave the first agent's socket in place; the sync() at the end shows that it
  // can still be reached there.
  auto second = HostAgent::start(io_.get_executor(), options(), starter());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "another host agent already serves this login session");
  LineClient client(agent_->socket_path());
  EXPECT_TRUE(sync(client).empty());
}

TEST_F(AgentFixture, ASocketFolderOthersCanWriteIsRefused) {
  std::filesystem::create_directory(pipe_dir_);
  ::chmod(pipe_dir_.c_str(), 0777);
  auto agent = HostAgent::start(io_.get_executor(), options(), starter());
  ASSERT_FALSE(agent);
  EXPECT_NE(agent.error().to_string().find("writable by it alone"), std::string::npos);
}

TEST_F(AgentFixture, HostLogLineFormat) {
  const auto before = std::time(nullptr);
  host_log(data_dir_, "one");
  host_log(data_dir_, "two");
  const std::string text = host_log_text();
  long long t1 = 0, t2 = 0;
  char w1[8] = {}, w2[8] = {};
  ASSERT_EQ(std::sscanf(text.c_str(), "%lld %7s\n%lld %7s\n", &t1, w1, &t2, w2), 4);
  EXPECT_GE(t1, before);
  EXPECT_EQ(std::string(w1), "one");
  EXPECT_EQ(std::string(w2), "two");
  EXPECT_EQ(text.back(), '\n');
  host_log(base_ / "missing", "ignored");  // no folder: nothing happens
}

// ---- Other users (the tests run as root; helpers drop to unprivileged ids) ----

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// In a forked child: become uid (keeping the right to reach files of others when
// keep_dac is set, so only the agent's own peer check stands in the way), connect,
// send lines, then report by exit code: 0 the agent closed without sending anything,
// 1 data arrived, 2 no answer at all, 3 could not connect, 4 could not change ids.
int client_child(const char* socket_path, uid_t uid, bool keep_dac, const char* lines) {
  // Without this the change from root to another uid would clear the permitted capabilities too,
  // and capset below would have nothing to raise.
  if (keep_dac && ::prctl(PR_SET_KEEPCAPS, 1) != 0) return 4;
  // Groups first, then gid, then uid: once the uid is no longer root, the process may not change
  // its groups.
  if (::setgroups(0, nullptr) != 0 || ::setresgid(kNogroup, kNogroup, kNogroup) != 0 ||
      ::setresuid(uid, uid, uid) != 0) {
    return 4;
  }
  if (keep_dac) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    // The uid change clears the effective set even with KEEPCAPS, so the one right needed is
    // switched on again and the others are dropped. Capability 1 is bit 1 of the first word, the
    // value 2.
    data[0].effective = data[0].permitted = 1u << CAP_DAC_OVERRIDE;
    if (::syscall(SYS_capset, &header, data) != 0) return 4;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 3;
  // Closing just the sending side gives the agent an end of input after the last line while this
  // end can still read, so the child can tell whether something came back.
  if (lines && *lines) {
    (void)!::send(fd, lines, std::strlen(lines), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
  }
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, testing::kWaitMs) <= 0) return 2;
  char c;
  return ::recv(fd, &c, 1, 0) == 0 ? 0 : 1;
}

int run_client_as(const std::filesystem::path& socket, uid_t uid, bool keep_dac, const std::string& lines) {
  // Built before the fork: the agent's threads do not exist in the child, and an allocator lock
  // that one of them held would stay locked there.
  const std::string path = socket.string();
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(client_child(path.c_str(), uid, keep_dac, lines.c_str()));
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class OtherUsers : public AgentFixture {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    // options() reads this when a test starts its agent, so it is set first. The agent then runs
    // as root for a session that belongs to somebody else.
    session_uid_ = kNobody;
    AgentFixture::SetUp();
  }
};

TEST_F(OtherUsers, AClientOfAnotherUserIsRefusedAndTheSessionUserAccepted) {
  start_agent();
  emit(event::Password{"pw"});  // an accepted client would receive this at once
  {
    // Once root has read the password it is in the replay. From here on a client that gets nothing
    // was refused, not merely early.
    LineClient root(agent_->socket_path());
    EXPECT_EQ(root.read_line(), R"({"type":"password","password":"pw"})");
  }
  // 65533 is neither root nor the session's user. Keeping the capability gets it past the 0600
  // socket file, so the agent itself has to turn it away.
  const int other = run_client_as(agent_->socket_path(), kNobody - 1, true, "");
  if (other == 4) GTEST_SKIP() << "cannot keep CAP_DAC_OVERRIDE across a change of user here";
  EXPECT_EQ(other, 0) << "the other user's client was not disconnected at once";
  // The session's own user gets the replay.
  EXPECT_EQ(run_client_as(agent_->socket_path(), kNobody, false, ""), 1);
  LineClient root(agent_->socket_path());
  EXPECT_TRUE(sync(root).empty());
}

TEST_F(OtherUsers, SendFileIsPassedOnOnlyWhenTheClientCanReadTheFile) {
  const auto secret = base_ / "secret.txt";
  const auto shared = base_ / "shared.txt";
  std::ofstream(secret) << "root only";
  std::ofstream(shared) << "anyone";
  ::chmod(secret.c_str(), 0600);
  ::chmod(shared.c_str(), 0644);
  start_agent();
  // Three paths the user cannot send, a private file, a missing one and a folder, come before the
  // readable file. Lines are handled in order, so the arrival of the last shows that the three
  // refusals are done.
  const std::string lines = R"({"Command":{"cmd":"send_file","path":")" + secret.string() + "\"}}\n" +
                            R"({"Command":{"cmd":"send_file","path":")" + (base_ / "missing").string() + "\"}}\n" +
                            R"({"Command":{"cmd":"send_file","path":")" + base_.string() + "\"}}\n" +
                            R"({"Command":{"cmd":"send_file","path":")" + shared.string() + "\"}}\n";
  EXPECT_EQ(run_client_as(agent_->socket_path(), kNobody, false, lines), 0);
  auto got = engine_.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], EngineCommand{command::SendFile{shared}});
  engine_.take_all();
  const std::string log = host_log_text();
  std::size_t refusals = 0;
  for (auto pos = log.find("refused to send a file the signed-in user can't read"); pos != std::string::npos;
       pos = log.find("refused to send a file the signed-in user can't read", pos + 1)) {
    ++refusals;
  }
  EXPECT_EQ(refusals, 3u);

  // The file sender gets the file that was opened as the user.
  EXPECT_TRUE(FileHandoff::instance().required());
  auto fd = FileHandoff::instance().take(shared);
  ASSERT_TRUE(fd);
  char buf[16] = {};
  EXPECT_EQ(::pread(fd->get(), buf, sizeof buf, 0), 6);
  EXPECT_EQ(std::string(buf), "anyone");
  EXPECT_FALSE(FileHandoff::instance().take(secret));

  // Root's own client may send what root can read.
  LineClient root(agent_->socket_path());
  root.send_line(R"({"Command":{"cmd":"send_file","path":")" + secret.string() + "\"}}");
  auto sent = sync(root);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], EngineCommand{command::SendFile{secret}});
  EXPECT_TRUE(FileHandoff::instance().take(secret));
}

}  // namespace
}  // namespace kestro

namespace kestro {
namespace {

TEST_F(AgentFixture, UpdateNowAsksTheServiceForAnUpdateCheck) {
  const std::filesystem::path control = base_ / "control.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, control.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  HostOptions o = options();
  o.control_socket = control;
  start_agent(std::move(o));
  emit(event::UpdateNow{});
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, testing::kWaitMs), 1);
  int peer = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  std::string got;
  char buffer[64];
  // Reads until the end of the stream, so the agent has to close its side after the word for the
  // test to go on.
  for (ssize_t n; (n = ::read(peer, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  EXPECT_EQ(got, "update\n");
  ::close(peer);
  ::close(listener);
}

TEST_F(OtherUsers, AnAgentForASessionWhoseUserIsUnknownServesRootOnlyAndSaysWhy) {
  HostOptions o = options();
  // The session still carries the uid of kNobody, but with unknown_user set the agent must not act
  // on it.
  o.session.unknown_user = Error("no login session shows display :5");
  start_agent(std::move(o));
  struct stat st{};
  ASSERT_EQ(::stat(agent_->socket_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid()) << "the socket was handed to a user nobody could name";
  EXPECT_NE(host_log_text().find("the user of this login session is not known, so file transfer is off: "
                                 "no login session shows display :5"),
            std::string::npos);
  emit(event::Password{"pw"});
  // The uid the session was started with is not let in; root is.
  const int user = run_client_as(agent_->socket_path(), kNobody, true, "");
  // Code 4 skips just this check: the capability could not be kept, and the root check below is
  // still worth making.
  if (user != 4) EXPECT_EQ(user, 0) << "the session's uid was let in";
  LineClient root(agent_->socket_path());
  EXPECT_EQ(root.read_line(), R"({"type":"password","password":"pw"})");
}

}  // namespace
}  // namespace kestro
