// Every engine command with and without a session, and every session event.

#include "request_rig.hpp"

namespace kestro::test {
namespace {

// Without a session these commands do nothing at all: no event, no log line, no message.
TEST(Commands, SessionCommandsWithoutASessionDoNothing) {
  Rig rig;
  rig.up(rig.cfg());
  rig.send(command::EndSession{});
  rig.send(command::SendChat{"hello"});
  rig.send(command::SetInputPaused{true});
  rig.send(command::SetPermissions{{true, true, true}});
  rig.send(command::Accept{"nobody", kDefaults});
  rig.send(command::Reject{"nobody"});
  // SetPermissions above comes too early to belong to any session, and the check on s1 at the end
  // proves it was not kept for a later one either.
  auto before = rig.log.logs().size();
  rig.probe();
  EXPECT_EQ(rig.log.logs().size(), before);
  rig.frame_probe();
  // pending_texts counts what the engine sent and the test has not yet taken, so zero rules out a
  // reply to the Accept and Reject of an unknown sid.
  EXPECT_EQ(rig.c->pending_texts(), 0u);
  // SetPermissions without a session left the defaults alone.
  rig.send(command::SetAutoAccept{true});
  rig.probe();  // commands and frames are not ordered between each other
  auto s = rig.session("s1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->params.perms, kDefaults);
}

TEST(Commands, SendFile) {
  Rig rig;
  rig.up(rig.cfg());
  // Unlike the commands of the test above, SendFile without a session is answered with a log line,
  // since the user picked a file and would otherwise hear nothing.
  rig.send(command::SendFile{"/tmp/a.txt"});
  EXPECT_TRUE(rig.log.wait_log("no active session to send the file to"));
  // The rights are listed as control, files and a third one. Only files is on here, so sending a
  // file must not depend on control.
  auto s = rig.accepted_session("s1", {false, true, false});
  ASSERT_TRUE(s);
  rig.send(command::SendFile{"/tmp/b.txt"});
  rig.probe();
  {
    // The engine's threads write to the fake session under this mutex. The block ends before the
    // next command because set_permissions and queue_file take the same lock and would stall
    // against it.
    std::lock_guard lock(s->m);
    EXPECT_EQ(s->files, (std::vector<std::filesystem::path>{"/tmp/b.txt"}));
  }
  rig.send(command::SetPermissions{{true, false, false}});
  rig.log.expect<event::PermissionsChanged>();
  rig.send(command::SendFile{"/tmp/d.txt"});  // the right is off
  rig.probe();
  {
    std::lock_guard lock(s->m);
    // files_closed is still false, so queue_file would have stored d.txt. A size of 1 therefore
    // means the engine refused the path before it called the session.
    EXPECT_EQ(s->files.size(), 1u);
  }
  auto logs = rig.log.logs();
  // Counted rather than awaited with wait_log: the same text is expected again further down, and
  // wait_log would be satisfied by the first one.
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "file transfer is off for this session"), 1);
  // The right back on, but the files channel has closed: the path does not vanish unsaid.
  rig.send(command::SetPermissions{{true, true, false}});
  rig.log.expect<event::PermissionsChanged>();
  {
    std::lock_guard lock(s->m);
    // From here queue_file returns false although the files right is on again, which is the second
    // way a path can be refused.
    s->files_closed = true;
  }
  rig.send(command::SendFile{"/tmp/e.txt"});
  rig.probe();
  {
    std::lock_guard lock(s->m);
    EXPECT_EQ(s->files.size(), 1u);
  }
  logs = rig.log.logs();
  // One line for d.txt, stopped by the missing right, and one for e.txt, turned down by
  // queue_file.
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "file transfer is off for this session"), 2);
}

TEST(Commands, UnattendedAndAutoAccept) {
  Rig rig;
  rig.up(rig.cfg());
  // The password is right but auto-accept is off, so the engine asks with a Request event instead
  // of starting a session.
  rig.c->send(connect_msg("w", {{"from", "a"}, {"password", rig.password}}));
  rig.log.expect<event::Request>();
  // A new secret does not re-check the waiting request; auto-accept does not start it.
  rig.send(command::SetUnattended{UnattendedSecret{"ab", hash_unattended_password("ab", "secret")}});
  EXPECT_TRUE(rig.log.wait_log("unattended access enabled"));
  rig.send(command::SetAutoAccept{true});
  EXPECT_TRUE(rig.log.wait_log("auto-accept enabled"));
  rig.probe();
  EXPECT_EQ(rig.sessions->count(), 0u);
  rig.send(command::Reject{"w"});
  // Taking this reject now matters later: next_of_type returns the oldest match, so a leftover one
  // for w would be read as the answer to x.
  ASSERT_TRUE(rig.c->next_of_type("reject"));
  // The secret opens the next request unattended.
  rig.c->send(connect_msg("u", {{"from", "b"}, {"password", "secret"}}));
  EXPECT_EQ(rig.log.expect<event::SessionStarted>().sid, "u");
  rig.log.expect<event::PermissionsChanged>();
  // Auto-accept is still on, so the start of a session does not by itself name the path taken;
  // this log line does.
  EXPECT_TRUE(rig.log.wait_log("unattended access from b"));
  rig.send(command::EndSession{});
  rig.log.expect<event::SessionEnded>();
  // The end of a session brings a new password. It is stored because request y below has to
  // present the current one.
  rig.password = rig.log.expect<event::Password>().password;
  rig.send(command::SetUnattended{std::nullopt});
  // Waiting for the log line makes sure the secret is gone before x arrives, as a frame could
  // otherwise overtake the command.
  EXPECT_TRUE(rig.log.wait_log("unattended access disabled"));
  rig.send(command::SetAutoAccept{false});
  EXPECT_TRUE(rig.log.wait_log("auto-accept disabled"));
  rig.c->send(connect_msg("x", {{"from", "c"}, {"password", "secret"}}));
  EXPECT_EQ((*rig.c->next_of_type("reject"))["reason"], "Invalid ID or password");
  rig.c->send(connect_msg("y", {{"from", "c"}, {"password", rig.password}}));
  // The right password with auto-accept off again leads to a question, which shows that
  // SetAutoAccept{false} took effect.
  EXPECT_EQ(rig.log.expect<event::Request>().sid, "y");
}

TEST(Commands, ChatWithASession) {
  Rig rig;
  rig.up(rig.cfg());
  auto s = rig.accepted_session("s1", kDefaults);
  ASSERT_TRUE(s);
  rig.send(command::SendChat{"hi there"});
  EXPECT_EQ(rig.log.expect<event::Chat>(), (event::Chat{"me", "hi there"}));
  {
    std::lock_guard lock(s->m);
    // send_chat records the text first and only then returns the error, so "lost" still appears in
    // chats at the end.
    s->chat_fails = true;
  }
  rig.send(command::SendChat{"lost"});
  EXPECT_EQ(rig.log.expect<event::Chat>(), (event::Chat{"me", "lost"}));  // shown either way
  std::lock_guard lock(s->m);
  EXPECT_EQ(s->chats, (std::vector<std::string>{"hi there", "lost"}));
}

TEST(Commands, InputPauseKeepsTheOtherRights) {
  Rig rig;
  rig.up(rig.cfg());
  // The files right starts off on purpose: a resume that simply switched everything on would show
  // up as {true, true, true}.
  auto s = rig.accepted_session("s1", {true, false, true});
  ASSERT_TRUE(s);
  rig.send(command::SetInputPaused{true});
  EXPECT_EQ(rig.log.expect<event::PermissionsChanged>().perms, (Permissions{false, false, true}));
  EXPECT_TRUE(rig.log.wait_log("remote input paused"));
  rig.send(command::SetInputPaused{false});
  EXPECT_EQ(rig.log.expect<event::PermissionsChanged>().perms, (Permissions{true, false, true}));
  EXPECT_TRUE(rig.log.wait_log("remote input resumed"));
  std::lock_guard lock(s->m);
  // applied_perms holds only what set_permissions was called with. The rights given at creation
  // are not in it, so one pause and one resume make exactly two entries.
  EXPECT_EQ(s->applied_perms, (std::vector<Permissions>{{false, false, true}, {true, false, true}}));
}

TEST(Commands, PermissionsOfTheSessionAndTheDefaults) {
  Rig rig;
  auto config = rig.cfg();
  rig.up(std::move(config));
  auto s = rig.accepted_session("s1", kDefaults);
  ASSERT_TRUE(s);
  rig.send(command::SetPermissions{{true, true, false}});
  EXPECT_EQ(rig.log.expect<event::PermissionsChanged>().perms, (Permissions{true, true, false}));
  // {true, true, false} is logged as "control, files": rights that are off are left out of the
  // line.
  EXPECT_TRUE(rig.log.wait_log("session permissions: control, files"));
  // New defaults leave the running session alone and apply to the next one.
  const Permissions next{false, false, false};
  rig.send(command::SetDefaultPermissions{next});
  rig.probe();
  {
    std::lock_guard lock(s->m);
    // The single entry comes from SetPermissions above. A second one would mean that the new
    // defaults had been pushed into the running session.
    EXPECT_EQ(s->applied_perms.size(), 1u);
  }
  rig.send(command::SetAutoAccept{true});
  rig.probe();
  rig.c->send(connect_msg("s2", {{"from", "v"}, {"password", rig.password}}));
  // expect takes the next event that is not a log line and fails on another type, so these calls
  // also fix the order: the old session ends, the password changes, then s2 starts and reports its
  // rights.
  rig.log.expect<event::SessionEnded>();  // s1 replaced
  rig.log.expect<event::Password>();
  EXPECT_EQ(rig.log.expect<event::SessionStarted>().sid, "s2");
  EXPECT_EQ(rig.log.expect<event::PermissionsChanged>().perms, next);
  // With all three rights off the log says "view only" instead of an empty list.
  EXPECT_TRUE(rig.log.wait_log("session started (view only)"));
}

TEST(Commands, RegeneratePasswordDuringASession) {
  Rig rig;
  rig.up(rig.cfg());
  auto s = rig.accepted_session("s1", kDefaults);
  ASSERT_TRUE(s);
  // A copy, so the comparison still has the earlier value whatever the probe does to the rig's
  // own.
  const auto old = rig.password;
  EXPECT_NE(rig.probe(), old);
  EXPECT_FALSE(s->is_closed());
}

TEST(Commands, AccountAndTrust) {
  Rig rig;
  rig.up(rig.cfg(), json{{"type", "registered"}, {"account", "me@x"}});
  // With a token the linked account stays until the server answers.
  rig.send(command::SetAccount{"tok"});
  // The raw text is compared, key order included: nlohmann::json writes object keys
  // alphabetically, so token comes before type.
  EXPECT_EQ(rig.c->next_text(), R"({"token":"tok","type":"account"})");
  rig.send(command::SetAccountTrust{true});
  rig.probe();
  rig.c->send(connect_msg("a", {{"account", "me@x"}, {"from", "pc"}}));
  // The request carries no password. The linked account together with the trust setting is enough
  // to start the session, and the device name is added in brackets.
  EXPECT_EQ(rig.log.expect<event::SessionStarted>(), (event::SessionStarted{"a", "me@x (pc)"}));
  rig.log.expect<event::PermissionsChanged>();
  rig.send(command::EndSession{});
  rig.log.expect<event::SessionEnded>();
  rig.password = rig.log.expect<event::Password>().password;
  rig.send(command::SetAccountTrust{false});
  rig.probe();
  rig.c->send(connect_msg("b", {{"account", "me@x"}, {"from", "pc"}}));
  // The same request with trust off is still valid, because the account is still linked, but now
  // the user has to decide.
  EXPECT_EQ(rig.log.expect<event::Request>(), (event::Request{"b", "me@x (pc)"}));
  rig.send(command::Reject{"b"});
  // Signing out forgets the linked account at once.
  rig.send(command::SetAccount{std::nullopt});
  rig.probe();
  rig.c->send(connect_msg("c", {{"account", "me@x"}, {"from", "pc"}}));
  EXPECT_EQ((*rig.c->next_of_type("reject"))["reason"], "Declined by remote user");
  // next_text skips nothing, so this pins the order on the wire: the reject of b, then the empty
  // token, then the reject of c.
  EXPECT_EQ(rig.c->next_text(), R"({"token":"","type":"account"})");
  EXPECT_EQ(*rig.c->next_of_type("reject"),
            (json{{"type", "reject"}, {"sid", "c"}, {"reason", "Invalid ID or password"}}));
  rig.frame_probe();
  // untaken ignores log lines, and the probe before it gives a stray event time to arrive.
  EXPECT_EQ(rig.log.untaken(), 0u);  // no account event of our own
}

TEST(Commands, JoinAndLeaveSupport) {
  Rig rig;
  rig.up(rig.cfg());
  rig.send(command::JoinSupport{"111", "printer broken"});
  EXPECT_EQ(rig.c->next_text(), R"({"code":"111","note":"printer broken","type":"support"})");
  rig.c->send(json{{"type", "support"}, {"supporter", "Alice"}});
  EXPECT_EQ(rig.log.expect<event::Support>(), (event::Support{"Alice", std::nullopt}));
  // A new code keeps the old supporter until the server answers.
  rig.send(command::JoinSupport{"222", ""});
  EXPECT_EQ(rig.c->next_text(), R"({"code":"222","note":"","type":"support"})");
  // Code 222 has not been answered yet, so a request in the name of the first supporter must still
  // reach the user.
  rig.c->send(connect_msg("s", {{"support", "Alice"}}));
  EXPECT_EQ(rig.log.expect<event::Request>().from, "Alice (support)");
  rig.send(command::Reject{"s"});
  ASSERT_TRUE(rig.c->next_of_type("reject"));
  // Leaving clears the supporter at once.
  rig.send(command::JoinSupport{std::nullopt, "bye"});
  // No server message precedes this event; the engine clears the supporter by itself, and the
  // missing code goes out as an empty string with the note kept.
  EXPECT_EQ(rig.log.expect<event::Support>(), (event::Support{std::nullopt, std::nullopt}));
  EXPECT_EQ(rig.c->next_text(), R"({"code":"","note":"bye","type":"support"})");
  rig.c->send(connect_msg("t", {{"support", "Alice"}, {"password", "x"}}));
  EXPECT_EQ((*rig.c->next_of_type("reject"))["reason"], "Invalid ID or password");
  // After a reconnection no support message is sent any more.
  rig.c->close();
  rig.log.wait_for<event::Offline>();
  // connect takes the register message of the new connection, so whatever is left in the queue
  // would be something the engine sent on top of it.
  rig.c = rig.connect();
  ASSERT_TRUE(rig.c);
  EXPECT_EQ(rig.c->pending_texts(), 0u);
}

TEST(SessionEvents, StatsChatAndFilesOfTheActiveSession) {
  Rig rig;
  rig.up(rig.cfg());
  auto s = rig.accepted_session("s1", kDefaults);
  ASSERT_TRUE(s);
  // The test plays the session here: it sends into the channel that the engine handed over in the
  // session's parameters.
  auto& out = s->params.session_events;
  out.send(SessionEvent{"s1", session_event::Stats{42, 1.5f}});
  EXPECT_EQ(rig.log.expect<event::Stats>(), (event::Stats{42, 1.5f}));
  out.send(SessionEvent{"s1", session_event::Chat{"hello host"}});
  EXPECT_EQ(rig.log.expect<event::Chat>(), (event::Chat{"viewer", "hello host"}));
  const FileEvent files[] = {file_event::Progress{"a.bin", 10, 100, true},
                             file_event::Received{"a.bin", "/home/u/Downloads/Kestro/a.bin", 100},
                             file_event::Sent{"b.txt", 5}, file_event::Failed{"c.txt", "disk full", false}};
  for (const auto& f : files) {
    out.send(SessionEvent{"s1", session_event::File{f}});
    EXPECT_EQ(rig.log.expect<event::File>().event, f);
  }
  auto logs = rig.log.logs();
  for (auto line :
       {"received a.bin -> /home/u/Downloads/Kestro/a.bin", "sent b.txt", "file transfer failed: c.txt: disk full"})
    EXPECT_NE(std::find(logs.begin(), logs.end(), line), logs.end()) << line;
  // Two events name a.bin but only one line may: Received is logged, Progress is passed on as an
  // event without a log line.
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(), [](auto& l) { return l.find("a.bin") != std::string::npos; }), 1);
}

TEST(SessionEvents, LateEventsOfAReplacedSessionAreNotCreditedToItsSuccessor) {
  Rig rig;
  auto config = rig.cfg();
  config.auto_accept = true;
  rig.up(std::move(config));
  auto first = rig.session("s1");
  ASSERT_TRUE(first);
  rig.c->send(connect_msg("s2", {{"from", "v"}, {"password", rig.password}}));
  rig.log.expect<event::SessionEnded>();
  rig.log.expect<event::Password>();
  rig.log.expect<event::SessionStarted>();
  rig.log.expect<event::PermissionsChanged>();
  // first still owns the parameters of s1, so its channel can be used after the replacement. The
  // sid in each event is what tells the two sessions apart.
  auto& late = first->params.session_events;
  late.send(SessionEvent{"s1", session_event::Stats{1, 1}});
  late.send(SessionEvent{"s1", session_event::Chat{"old"}});
  late.send(SessionEvent{"s1", session_event::Closed{"s1"}});
  // A file outcome is still reported: the file was saved all the same.
  late.send(SessionEvent{"s1", session_event::File{file_event::Sent{"x", 1}}});
  rig.log.expect<event::File>();
  rig.sessions->last()->params.session_events.send(SessionEvent{"s2", session_event::Chat{"new"}});
  // This also proves the silence about s1: had its Stats or Chat been passed on earlier, one of
  // the two expect calls would have met that event instead.
  EXPECT_EQ(rig.log.expect<event::Chat>(), (event::Chat{"viewer", "new"}));
  // The late Closed names s1 and must not take down the session that is active now.
  EXPECT_FALSE(rig.sessions->last()->is_closed());
}

}  // namespace
}  // namespace kestro::test
