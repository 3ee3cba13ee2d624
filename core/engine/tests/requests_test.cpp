// The road of a request against the scripted server: classes, refusal, displacement,
// the answer limit, accept and reject, answer/ice/end routing and every session end.

#include "request_rig.hpp"

namespace kestro::test {
namespace {

// One row of the table below: how the engine is set up, what the server and the viewer send, and
// what must come of it. Rows are filled by position, so the order of the fields matters, and {} in
// an optional field means that outcome is not expected.
struct ClassCase {
  const char* name;
  // Runs on the config before the engine starts, since the config is moved into the engine
  // afterwards.
  std::function<void(EngineConfig&)> configure;
  // The frame that completes registration; its account, when present, is the one that a request's
  // own account is compared with.
  json registered;
  // Only the fields that differ between rows; connect_msg adds type and sid.
  json request;
  // Exactly one of these outcomes.
  std::optional<std::string> asks;     // Request with this label
  std::optional<std::string> starts;   // SessionStarted with this label
  // Must be set when neither asks nor starts is, because the last branch of the test reads it
  // without looking.
  std::optional<std::string> refused;  // reject reason
  // Left empty, the log is not checked for that row.
  std::optional<std::string> log_line;
};

// Runs the rows through one set of steps: configure, register, send one connect as s1, then check
// for a waiting request, a started session or a reject. A failed ASSERT leaves the whole test, so
// the rows after it do not run.
TEST(Requests, ClassesWithAutoAcceptOnAndOff) {
  auto plain_registered = json{{"type", "registered"}};
  auto linked = json{{"type", "registered"}, {"account", "me@x"}};
  auto auto_on = [](EngineConfig& c) { c.auto_accept = true; };
  auto trust = [](EngineConfig& c) { c.account_trust = true; };
  auto trust_auto = [](EngineConfig& c) { c.account_trust = true, c.auto_accept = true; };
  auto none = [](EngineConfig&) {};
  auto unattended = [](EngineConfig& c) {
    // The salt stored in the secret has to be the one the hash was made with, or the engine could
    // not match the password "let me in".
    c.unattended = UnattendedSecret{"a1b2", hash_unattended_password("a1b2", "let me in")};
  };
  // The one-time password exists only once an engine runs, so rows carry this marker and the loop
  // puts the real password in its place.
  const std::string PW = "<password>";
  // Labels show how the class was chosen. A matching account gives "me@x (laptop)", or "me@x (?)"
  // without a from, and needs no password. An account that does not match, or has no linked
  // account to match, counts for nothing: the request falls back to its password and is labelled
  // by from alone, as "v". A from that is not a string, such as 5, becomes "?".
  const std::vector<ClassCase> cases = {
      {"password, asks",
       none,
       plain_registered,
       {{"from", "v"}, {"password", PW}},
       "v",
       {},
       {},
       "remote control requested from v"},
      {"password, auto-accepted",
       auto_on,
       plain_registered,
       {{"from", "v"}, {"password", PW}},
       {},
       "v",
       {},
       "auto-accepted connection from v"},
      {"password, no from", auto_on, plain_registered, {{"password", PW}, {"from", 5}}, {}, "?", {}, {}},
      {"password, wrong",
       auto_on,
       plain_registered,
       {{"from", "v"}, {"password", "nope"}},
       {},
       {},
       "Invalid ID or password",
       "rejected request from v: Invalid ID or password"},
      {"unattended password, auto off",
       unattended,
       plain_registered,
       {{"from", "v"}, {"password", "let me in"}},
       {},
       "v",
       {},
       "unattended access from v"},
      {"account with trust",
       trust,
       linked,
       {{"account", "me@x"}},
       {},
       "me@x (?)",
       {},
       "unattended access from me@x (?)"},
      {"account with trust and auto",
       trust_auto,
       linked,
       {{"account", "me@x"}, {"from", "laptop"}},
       {},
       "me@x (laptop)",
       {},
       {}},
      {"account without trust", none, linked, {{"account", "me@x"}, {"from", "laptop"}}, "me@x (laptop)", {}, {}, {}},
      {"account without trust, auto",
       auto_on,
       linked,
       {{"account", "me@x"}, {"from", "laptop"}},
       {},
       "me@x (laptop)",
       {},
       "auto-accepted connection from me@x (laptop)"},
      {"account differs in case",
       auto_on,
       linked,
       {{"account", "Me@x"}, {"password", "nope"}},
       {},
       {},
       "Invalid ID or password",
       {}},
      {"no linked account",
       auto_on,
       plain_registered,
       {{"account", "me@x"}, {"from", "v"}, {"password", PW}},
       {},
       "v",
       {},
       {}},
      {"support without a supporter",
       auto_on,
       plain_registered,
       {{"support", "Alice"}, {"from", "v"}, {"password", PW}},
       {},
       "v",
       {},
       {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh engine for every row, so that no session, request or count of wrong passwords
    // carries over.
    Rig rig;
    auto config = rig.cfg();
    k.configure(config);
    rig.up(std::move(config), k.registered);
    auto msg = k.request;
    // The contains check comes first because operator[] on a non-const json object adds a missing
    // key as null, which would put a password field into the account rows that have none.
    if (msg.contains("password") && msg["password"] == PW) msg["password"] = rig.password;
    rig.c->send(connect_msg("s1", msg));
    if (k.asks) {
      EXPECT_EQ(rig.log.expect<event::Request>(), (event::Request{"s1", *k.asks}));
      // Asking the local user must not build a session yet; that waits for an Accept.
      EXPECT_EQ(rig.sessions->count(), 0u);
    } else if (k.starts) {
      EXPECT_EQ(rig.log.expect<event::SessionStarted>(), (event::SessionStarted{"s1", *k.starts}));
      // Nobody chose permissions here, so the session gets the configured defaults, and both the
      // event and the session's own parameters must show them.
      EXPECT_EQ(rig.log.expect<event::PermissionsChanged>().perms, kDefaults);
      ASSERT_TRUE(rig.sessions->last());
      EXPECT_EQ(rig.sessions->last()->params.perms, kDefaults);
      EXPECT_TRUE(rig.log.wait_log("session started (control, clipboard)"));
      // The session's offer goes out through the connection.
      auto offer = rig.c->next_of_type("offer");
      ASSERT_TRUE(offer);
      EXPECT_EQ((*offer)["sid"], "s1");
    } else {
      auto reject = rig.c->next_of_type("reject");
      ASSERT_TRUE(reject);
      // The whole frame is compared, so an extra field would fail as well as a wrong reason.
      EXPECT_EQ(*reject, (json{{"type", "reject"}, {"sid", "s1"}, {"reason", *k.refused}}));
    }
    if (k.log_line) {
      EXPECT_TRUE(rig.log.wait_log(*k.log_line));
    }
  }
}

// Support requests skip both the password check and auto-accept, which is why auto-accept is
// turned on here and the request is still expected to wait. The support frame naming the supporter
// has to come first: without it the table above shows the same request treated as a plain password
// request.
TEST(Requests, SupportAlwaysAsksAndChecksNoPassword) {
  Rig rig;
  auto config = rig.cfg();
  config.auto_accept = true;
  config.support_code = "123";
  rig.up(std::move(config));
  rig.c->send(json{{"type", "support"}, {"supporter", "Alice"}});
  rig.log.expect<event::Support>();
  for (int i = 0; i < 6; ++i) {  // a wrong password, even many times, is never checked
    rig.c->send(connect_msg(fmt::format("s{}", i), {{"support", "Alice"}, {"from", "v"}, {"password", "wrong"}}));
    // The first pass has nothing to replace. From then on each request pushes out the one before
    // it: s1 brings a reject and a withdrawal for s0, and so on until only s5 waits.
    if (i > 0) {
      EXPECT_EQ(
          *rig.c->next_of_type("reject"),
          (json{{"type", "reject"}, {"sid", fmt::format("s{}", i - 1)}, {"reason", "Replaced by a new request"}}));
      EXPECT_EQ(rig.log.expect<event::RequestWithdrawn>().sid, fmt::format("s{}", i - 1));
    }
    EXPECT_EQ(rig.log.expect<event::Request>(), (event::Request{fmt::format("s{}", i), "Alice (support)"}));
  }
  EXPECT_TRUE(rig.log.wait_log("remote control requested from Alice (support)"));
  // No lock-out: the one-time password still works.
  rig.send(command::Reject{"s5"});
  // Waiting for this reject makes sure s5 is gone before the next connect is sent, as commands and
  // frames reach the engine by different ways.
  ASSERT_TRUE(rig.c->next_of_type("reject"));
  // Six wrong passwords came before this, one more than the five in a row that lock a host, so a
  // start here shows that none of them was counted.
  rig.c->send(connect_msg("p", {{"from", "v"}, {"password", rig.password}}));
  EXPECT_EQ(rig.log.expect<event::SessionStarted>().sid, "p");
}

// A request that fails the password check must change nothing: first with a session running, then
// with a request waiting.
TEST(Requests, RefusedRequestLeavesSessionAndWaitingRequestAlone) {
  Rig rig;
  rig.up(rig.cfg());
  auto s = rig.accepted_session("s1", kDefaults);
  ASSERT_TRUE(s);
  rig.c->send(connect_msg("bad", {{"from", "m"}, {"password", "nope"}}));
  EXPECT_EQ((*rig.c->next_of_type("reject"))["sid"], "bad");
  // Once the probe's event is back, the refused frame has been handled completely, so a session
  // still open now was really left alone.
  rig.frame_probe();
  EXPECT_FALSE(s->is_closed());
  // And with a waiting request (after the session ends).
  rig.send(command::EndSession{});
  rig.log.expect<event::SessionEnded>();
  // The end of a session replaces the one-time password, and the rig's copy is not updated by
  // itself; with the old one the next request would be refused.
  rig.password = rig.log.expect<event::Password>().password;
  rig.c->send(connect_msg("w", {{"from", "v"}, {"password", rig.password}}));
  rig.log.expect<event::Request>();
  rig.c->send(connect_msg("bad2", {{"from", "m"}, {"password", "nope"}}));
  EXPECT_EQ((*rig.c->next_of_type("reject"))["sid"], "bad2");
  // The accept can only work if "w" is still the waiting request after "bad2" was refused.
  rig.send(command::Accept{"w", kDefaults});
  EXPECT_EQ(rig.log.expect<event::SessionStarted>().sid, "w");
}

// With auto-accept on, a second valid request takes over from the running session. The test checks
// the order in which the server hears of it and the order of the engine's own events.
TEST(Requests, AdmittedRequestDisplacesTheSessionInOrder) {
  Rig rig;
  auto config = rig.cfg();
  config.auto_accept = true;
  rig.up(std::move(config));
  auto first = rig.session("s1");
  ASSERT_TRUE(first);
  // Takes the offer of s1 out of the queue, so that the next frame read is the first one caused by
  // s2.
  ASSERT_TRUE(rig.c->next_of_type("offer"));
  const std::string old_password = rig.password;
  rig.c->send(connect_msg("s2", {{"from", "other"}, {"password", old_password}}));
  // The server hears of the old session's end first, then the new session's offer.
  EXPECT_EQ(rig.c->next_json(), (json{{"type", "end"}, {"sid", "s1"}, {"reason", "Replaced by a new connection"}}));
  // Read with next_json, not next_of_type, so that a frame in the wrong place is noticed.
  auto offer = rig.c->next_json();
  ASSERT_TRUE(offer);
  EXPECT_EQ((*offer)["type"], "offer");
  EXPECT_EQ((*offer)["sid"], "s2");
  EXPECT_EQ(rig.log.expect<event::SessionEnded>().reason, "Replaced by a new connection");
  // The password that admitted s2 is already spent when s2 starts: the end of s1 replaces it, and
  // that event comes between SessionEnded and SessionStarted.
  auto fresh = rig.log.expect<event::Password>().password;
  EXPECT_NE(fresh, old_password);
  EXPECT_EQ(rig.log.expect<event::SessionStarted>(), (event::SessionStarted{"s2", "other"}));
  EXPECT_TRUE(first->is_closed());
  EXPECT_TRUE(rig.log.wait_log("session ended: Replaced by a new connection"));
}

TEST(Requests, AdmittedRequestReplacesAWaitingOne) {
  Rig rig;
  rig.up(rig.cfg());
  rig.c->send(connect_msg("s1", {{"from", "a"}, {"password", rig.password}}));
  rig.log.expect<event::Request>();
  // The same password works twice because a waiting request does not use it up; only the end of a
  // session replaces it.
  rig.c->send(connect_msg("s2", {{"from", "b"}, {"password", rig.password}}));
  EXPECT_EQ(rig.c->next_json(), (json{{"type", "reject"}, {"sid", "s1"}, {"reason", "Replaced by a new request"}}));
  EXPECT_EQ(rig.log.expect<event::RequestWithdrawn>().sid, "s1");
  EXPECT_EQ(rig.log.expect<event::Request>(), (event::Request{"s2", "b"}));
  // The replaced request can no longer be accepted.
  rig.send(command::Accept{"s1", kDefaults});
  // The probe's password event comes after the Accept has been handled, so a count of zero means
  // it was ignored and not merely still on its way.
  rig.probe();
  EXPECT_EQ(rig.sessions->count(), 0u);
}

// The limit is passed only when more than 30 s have gone by. The clock is moved by hand: 29 s,
// then 30 s with nothing expected, then 30.001 s, when the request is withdrawn and the server
// gets a reject.
TEST(Requests, AnswerLimitIsStrictlyThirtySeconds) {
  Rig rig;
  rig.up(rig.cfg());
  rig.c->send(connect_msg("s1", {{"from", "a"}, {"password", rig.password}}));
  rig.log.expect<event::Request>();
  rig.clock.advance(29s);
  // The engine has to look at the clock again after each step; otherwise an empty event log would
  // only show that it had not yet noticed the new time.
  ASSERT_TRUE(rig.clock.wait_reads(5));
  rig.clock.advance(1s);  // exactly 30 s: not yet
  ASSERT_TRUE(rig.clock.wait_reads(5));
  EXPECT_EQ(rig.log.untaken(), 0u);
  rig.clock.advance(1ms);
  EXPECT_EQ(rig.log.expect<event::RequestWithdrawn>().sid, "s1");
  EXPECT_EQ(rig.c->next_json(),
            (json{{"type", "reject"}, {"sid", "s1"}, {"reason", "No answer from the remote user"}}));
  EXPECT_TRUE(rig.log.wait_log("request timed out without an answer"));
  // Too late to accept.
  rig.send(command::Accept{"s1", kDefaults});
  rig.probe();
  EXPECT_EQ(rig.sessions->count(), 0u);
  rig.c->send(json{{"type", "ping"}});  // the connection itself is fine (30 s < 60 s of silence)
  rig.frame_probe();
}

// Accept and Reject act only when their sid is that of the waiting request, and an answered
// request cannot be answered again.
TEST(Requests, AcceptAndRejectGoByTheSid) {
  Rig rig;
  rig.up(rig.cfg());
  rig.c->send(connect_msg("s1", {{"from", "a"}, {"password", rig.password}}));
  rig.log.expect<event::Request>();
  rig.send(command::Accept{"s2", kDefaults});
  rig.send(command::Reject{"s2"});
  // Both commands named s2 while s1 waits; after the probe they have been handled, and s1 must
  // still be there for the Accept below.
  rig.probe();
  EXPECT_EQ(rig.sessions->count(), 0u);
  // The opposite of kDefaults in every field, so defaults used by mistake would show up.
  const Permissions chosen{false, true, false};
  rig.send(command::Accept{"s1", chosen});
  EXPECT_EQ(rig.log.expect<event::SessionStarted>(), (event::SessionStarted{"s1", "a"}));
  EXPECT_EQ(rig.log.expect<event::PermissionsChanged>().perms, chosen);
  EXPECT_EQ(rig.sessions->last()->params.perms, chosen);
  // The log names what is granted: {false, true, false} reads "view only, files", while the
  // defaults {true, false, true} read "control, clipboard".
  EXPECT_TRUE(rig.log.wait_log("session started (view only, files)"));
  rig.send(command::EndSession{});
  rig.log.expect<event::SessionEnded>();
  rig.password = rig.log.expect<event::Password>().password;

  rig.c->send(connect_msg("s3", {{"from", "b"}, {"password", rig.password}}));
  rig.log.expect<event::Request>();
  rig.send(command::Reject{"s3"});
  EXPECT_EQ(*rig.c->next_of_type("reject"),
            (json{{"type", "reject"}, {"sid", "s3"}, {"reason", "Declined by remote user"}}));
  EXPECT_TRUE(rig.log.wait_log("request declined"));
  rig.send(command::Accept{"s3", chosen});
  rig.probe();  // no withdrawal event came before the probe's password
  // The count includes sessions that have ended: this one is s1, and the late Accept of s3 added
  // none.
  EXPECT_EQ(rig.sessions->count(), 1u);
}

// When a session cannot start, the viewer is told only "Agent error"; the detailed cause goes to
// the local log.
TEST(Requests, FailedStartIsReportedAndRejected) {
  Rig rig;
  rig.up(rig.cfg());
  // Set before the Accept, since that is when the session is created.
  rig.sessions->fail_next = true;
  rig.c->send(connect_msg("s1", {{"from", "a"}, {"password", rig.password}}));
  rig.log.expect<event::Request>();
  rig.send(command::Accept{"s1", kDefaults});
  EXPECT_EQ(*rig.c->next_of_type("reject"), (json{{"type", "reject"}, {"sid", "s1"}, {"reason", "Agent error"}}));
  EXPECT_TRUE(rig.log.wait_log("failed to start session: cannot start capture: no screen to capture"));
  rig.probe();
  EXPECT_EQ(rig.sessions->count(), 0u);
}

// Sends good, foreign and malformed frames in one go, then checks what reached the session. Frames
// for another sid are dropped, and bad ones for s1 are logged without ending the session.
TEST(Requests, AnswerAndIceReachOnlyTheActiveSession) {
  Rig rig;
  rig.up(rig.cfg());
  auto s = rig.accepted_session("s1", kDefaults);
  ASSERT_TRUE(s);
  rig.c->send(json{{"type", "answer"}, {"sid", "other"}, {"sdp", "v=0"}});
  rig.c->send(json{{"type", "ice"}, {"sid", "other"}, {"candidate", {{"candidate", "c0"}}}});
  rig.c->send(json{{"type", "answer"}, {"sid", "s1"}, {"sdp", "v=0 answer"}});
  rig.c->send(json{{"type", "answer"}, {"sid", "s1"}, {"sdp", "bad"}});
  rig.c->send(json{{"type", "answer"}, {"sid", "s1"}});
  rig.c->send(json{{"type", "ice"}, {"sid", "s1"}, {"candidate", {{"candidate", ""}}}});
  rig.c->send(json{{"type", "ice"}, {"sid", "s1"}, {"candidate", {{"sdpMid", "0"}}}});
  rig.c->send(json{{"type", "ice"}, {"sid", "s1"}, {"candidate", {{"candidate", "c1"}, {"sdpMLineIndex", 0}}}});
  rig.c->send(json{{"type", "ice"}, {"sid", "s1"}, {"candidate", json::array({"c2", "0", 0, nullptr, nullptr})}});
  rig.c->send(json{{"type", "ice"}, {"sid", "s1"}, {"candidate", {{"candidate", "bad"}}}});
  rig.frame_probe();
  {
    // The engine writes these lists from its own thread, so they are read under the session's
    // mutex.
    std::lock_guard lock(s->m);
    // An answer without sdp is passed on as an empty string, and one that the session cannot read
    // does not stop the next.
    EXPECT_EQ(s->answers, (std::vector<std::string>{"v=0 answer", "bad", ""}));
    // Of five candidates for s1, three arrive: c1, c2 and "bad". The empty one is skipped silently
    // and the one without a candidate field is refused before it reaches the session.
    ASSERT_EQ(s->candidates.size(), 3u);
    // Fields the viewer left out are filled in as null. The array form is read by position, so "0"
    // in its second place becomes sdpMid in the check below.
    EXPECT_EQ(s->candidates[0],
              (json{{"candidate", "c1"}, {"sdpMid", nullptr}, {"sdpMLineIndex", 0}, {"usernameFragment", nullptr}}));
    EXPECT_EQ(s->candidates[1]["sdpMid"], "0");
  }
  // One look at the log is enough, because frame_probe has shown that the earlier frames were
  // handled.
  auto logs = rig.log.logs();
  EXPECT_NE(std::find(logs.begin(), logs.end(), "bad answer: cannot read the answer: no media section"), logs.end());
  EXPECT_NE(std::find(logs.begin(), logs.end(), "bad ICE candidate: missing field `candidate`"), logs.end());
  EXPECT_NE(std::find(logs.begin(), logs.end(), "bad ICE candidate: cannot add candidate"), logs.end());
  EXPECT_FALSE(s->is_closed());
}

// The viewer has left by itself, so the local user is told but no reject is sent. An end for an
// unknown sid comes first and must not touch the waiting request.
TEST(Requests, ViewerEndWithdrawsAWaitingRequestWithoutReject) {
  Rig rig;
  rig.up(rig.cfg());
  rig.c->send(connect_msg("s1", {{"from", "a"}, {"password", rig.password}}));
  rig.log.expect<event::Request>();
  rig.c->send(json{{"type", "end"}, {"sid", "nope"}});
  rig.c->send(json{{"type", "end"}, {"sid", "s1"}, {"reason", "gone"}});
  EXPECT_EQ(rig.log.expect<event::RequestWithdrawn>().sid, "s1");
  EXPECT_TRUE(rig.log.wait_log("request withdrawn by viewer"));
  // Without this wait an empty queue could just mean that a reject had not been sent yet.
  rig.frame_probe();
  EXPECT_EQ(rig.c->pending_texts(), 0u);  // no reject went back
}

// One way for a session to end, with the reason expected in the event and the log.
struct EndCase {
  const char* name;
  // Gets the session too, so that a row can report a closed peer connection through the session's
  // own event channel.
  std::function<void(Rig&, FakeSession&)> end;
  std::string reason;
  // Whether the engine sends an end frame itself; it does not when the end came from the viewer
  // through the server.
  bool server_told;
};

// However a session ends, its password must stop working and the end must be reported once, even
// if the session reports its closing again afterwards.
TEST(Requests, EverySessionEndReplacesThePassword) {
  const std::vector<EndCase> cases = {
      {"viewer end", [](Rig& r, FakeSession&) { r.c->send(json{{"type", "end"}, {"sid", "s1"}}); },
       "Viewer disconnected", false},
      {"end_session", [](Rig& r, FakeSession&) { r.send(command::EndSession{}); }, "Ended by remote user", true},
      {"peer connection closed",
       [](Rig&, FakeSession& s) { s.params.session_events.send(SessionEvent{"s1", session_event::Closed{"s1"}}); },
       "Connection lost", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Rig rig;
    rig.up(rig.cfg());
    auto s = rig.accepted_session("s1", kDefaults);
    ASSERT_TRUE(s);
    // Takes the offer away first, since the frames after the end are read strictly one by one.
    ASSERT_TRUE(rig.c->next_of_type("offer"));
    const std::string old_password = rig.password;
    k.end(rig, *s);
    EXPECT_EQ(rig.log.expect<event::SessionEnded>().reason, k.reason);
    auto fresh = rig.log.expect<event::Password>().password;
    EXPECT_NE(fresh, old_password);
    EXPECT_TRUE(s->is_closed());
    EXPECT_TRUE(rig.log.wait_log("session ended: " + k.reason));
    // A second close report of the same session is ignored.
    s->params.session_events.send(SessionEvent{"s1", session_event::Closed{"s1"}});
    // The old password no longer opens the host.
    rig.c->send(connect_msg("s2", {{"from", "v"}, {"password", old_password}}));
    // If the server is to be told, the end frame comes before the reject of s2. If not, the first
    // frame must already be that reject, which also proves that no end was sent.
    auto next = rig.c->next_json();
    ASSERT_TRUE(next);
    if (k.server_told) {
      EXPECT_EQ(*next, (json{{"type", "end"}, {"sid", "s1"}, {"reason", k.reason}}));
      next = rig.c->next_json();
      ASSERT_TRUE(next);
    }
    EXPECT_EQ(*next, (json{{"type", "reject"}, {"sid", "s2"}, {"reason", "Invalid ID or password"}}));
    rig.frame_probe();
    // Frames and commands are both flushed before the count, so that a late second event would be
    // seen.
    rig.probe();
    EXPECT_EQ(rig.log.untaken(), 0u);  // no second session_ended
  }
}

// Losing the server connection ends whatever depends on it: a running session in the first block,
// a waiting request in the second. Each block has its own rig, and the connection goes by close in
// one and by reset in the other.
TEST(Requests, SignallingLossEndsTheSessionAndWithdrawsTheRequest) {
  {
    Rig rig;
    rig.up(rig.cfg());
    auto s = rig.accepted_session("s1", kDefaults);
    ASSERT_TRUE(s);
    const std::string old_password = rig.password;
    rig.c->close();
    EXPECT_EQ(rig.log.expect<event::SessionEnded>().reason, "Connection lost");
    // The password is replaced here as well, before Offline is reported, although the server can
    // no longer be told of the end.
    EXPECT_NE(rig.log.expect<event::Password>().password, old_password);
    EXPECT_EQ(rig.log.expect<event::Offline>().reason, "signaling connection closed");
    EXPECT_TRUE(s->is_closed());
  }
  {
    Rig rig;
    rig.up(rig.cfg());
    rig.c->send(connect_msg("s1", {{"from", "a"}, {"password", rig.password}}));
    rig.log.expect<event::Request>();
    rig.c->reset();
    EXPECT_EQ(rig.log.expect<event::RequestWithdrawn>().sid, "s1");
    rig.log.expect<event::Offline>();
    // The user's late answer finds nothing.
    rig.c = rig.connect();
    // The request belonged to the lost connection, so registering again does not bring it back,
    // even under the same sid.
    rig.send(command::Accept{"s1", kDefaults});
    rig.probe();
    EXPECT_EQ(rig.sessions->count(), 0u);
  }
}

}  // namespace
}  // namespace kestro::test
