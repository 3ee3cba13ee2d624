// The road of a remote-control request: classification, refusal, displacement, the
// waiting request, and the session's start and end.

#include <fmt/format.h>

#include "engine/engine_state.hpp"

namespace kestro {

using json = nlohmann::json;

namespace {

// Both the accepted and the automatic path end here. On failure the viewer is told only "Agent
// error" and the cause goes to the log. The local conn keeps the connection alive while the
// factory runs, and the session is stored in the connection it was created for.
awaitable<void> start_session(Engine& e, const std::string& sid, const std::string& label, Permissions perms) {
  auto conn = e.conn;
  // Starting as a failure lets an absent factory share the error path below.
  Result<std::shared_ptr<PeerSession>> created = fail("no remote-session support in this program");
  if (e.config.sessions) {
    PeerSessionParams params{sid,   conn->signal_sender, conn->session_event_sender, conn->ice_servers,
                             perms, e.config.video};
    created = co_await e.config.sessions->create_peer_session(std::move(params));
    // A null session counts as a failure, so a set active_session can be used without another
    // check.
    if (created && !*created) created = fail("the session factory returned no session");
  }
  if (!created) {
    engine_log(e, "failed to start session: " + created.error().to_string());
    send_reject(e, sid, "Agent error");
    co_return;
  }
  engine_log(e, "session started (" + permissions_text(perms) + ")");
  conn->active_session = std::move(*created);
  conn->active_perms = perms;
  emit_event(e, event::SessionStarted{sid, label});
  emit_event(e, event::PermissionsChanged{perms});
}

// Unattended access starts at once, and auto_accept does so unless must_ask is set. Otherwise the
// request waits for accept_request, reject_request, a timeout, a withdrawal or a newer request.
awaitable<void> handle_incoming_request(Engine& e, const std::string& sid, const std::string& label, bool unattended,
                                        bool must_ask) {
  if (unattended) {
    engine_log(e, "unattended access from " + label);
    co_await start_session(e, sid, label, e.state.default_perms);
  } else if (!must_ask && e.state.auto_accept) {
    engine_log(e, "auto-accepted connection from " + label);
    co_await start_session(e, sid, label, e.state.default_perms);
  } else {
    engine_log(e, "remote control requested from " + label);
    e.conn->pending_request = PendingRequest{sid, label, e.now()};
    emit_event(e, event::Request{sid, label});
  }
}

// Removes the request only when the sid matches, so each request is settled once and a late reply
// to an older one changes nothing.
std::optional<PendingRequest> take_pending(Engine& e, const std::string& sid) {
  auto& pending = e.conn->pending_request;
  if (!pending || pending->sid != sid) return std::nullopt;
  auto out = std::move(*pending);
  pending.reset();
  return out;
}

bool is_active(Engine& e, const std::string& sid) {
  return e.conn->active_session && e.conn->active_session->sid() == sid;
}

// An optional text member of a candidate: absent or null is none, a string is kept.
Result<json> optional_text(const json& value, const char* name) {
  if (value.is_null() || value.is_string()) return value;
  return fail(fmt::format("invalid type for `{}`: expected a string or null", name));
}

}  // namespace

// A connection holds at most one active session and one waiting request, and an admitted request
// displaces both. A refused one returns before that point, so a wrong password cannot disturb a
// running session.
awaitable<void> handle_connect(Engine& e, const signalling::to_host::Connect& msg) {
  auto conn = e.conn;
  auto& s = e.state;
  const std::string& sid = msg.sid;
  // A message without a server list leaves the earlier one in use.
  if (msg.ice_servers.is_array()) conn->ice_servers = msg.ice_servers;
  std::string label = msg.from.value_or("?");
  const auto& support = msg.support;
  const auto& account = msg.account;
  bool unattended = false;
  bool must_ask = false;
  // Both sides must be present and equal. This path skips the password, leaves the failure count
  // alone and has the user asked even when auto_accept is on.
  if (s.supporter && support && *support == *s.supporter) {
    label = *support + " (support)";
    must_ask = true;
  } else if (s.linked_account && account && *account == *s.linked_account) {
    label = *account + " (" + label + ")";
    // Without account_trust the request is still admitted without a password, but it then waits
    // for the user unless auto_accept is on.
    unattended = s.account_trust;
  } else {
    const std::string shown_password = s.password;
    AuthOutcome outcome = authenticate(s, msg.password, e.now(), e.config.timers.lockout);
    // The lock-out replaced the password: the pages must not keep showing the dead one.
    if (s.password != shown_password) emit_event(e, event::Password{s.password});
    if (auto* refused = std::get_if<auth::Refused>(&outcome)) {
      engine_log(e, "rejected request from " + label + ": " + refused->message);
      send_reject(e, sid, refused->message);
      co_return;
    }
    unattended = std::get<auth::Accepted>(outcome).unattended;
  }
  // Closing also draws a new one-time password, so the one that admitted this viewer no longer
  // works once it has displaced a session.
  if (conn->active_session) co_await close_active_session(e, "Replaced by a new connection", true);
  if (conn->pending_request) {
    // The sid is moved out first because the reset destroys the request that holds it.
    std::string old_sid = std::move(conn->pending_request->sid);
    conn->pending_request.reset();
    send_reject(e, old_sid, "Replaced by a new request");
    emit_event(e, event::RequestWithdrawn{old_sid});
  }
  co_await handle_incoming_request(e, sid, label, unattended, must_ask);
}

awaitable<void> accept_request(Engine& e, const std::string& sid, Permissions perms) {
  // A sid that has timed out, been withdrawn or been replaced finds nothing and is ignored. The
  // request now lives in this coroutine, so the references given to start_session stay valid while
  // it waits.
  auto request = take_pending(e, sid);
  if (!request) co_return;
  co_await start_session(e, request->sid, request->from, perms);
}

void reject_request(Engine& e, const std::string& sid) {
  auto request = take_pending(e, sid);
  if (!request) return;
  send_reject(e, sid, "Declined by remote user");
  engine_log(e, "request declined");
}

// Needs a current connection. The limit is checked only when this is called: with 30 s, a request
// exactly 30 s old stays and the first later call withdraws it.
void check_request_timeout(Engine& e) {
  auto& pending = e.conn->pending_request;
  if (!pending || !(e.now() - pending->since > e.config.timers.answer_limit)) return;
  std::string sid = std::move(pending->sid);
  pending.reset();
  send_reject(e, sid, "No answer from the remote user");
  engine_log(e, "request timed out without an answer");
  emit_event(e, event::RequestWithdrawn{sid});
}

awaitable<void> handle_answer(Engine& e, const signalling::to_host::Answer& msg) {
  if (!is_active(e, msg.sid)) co_return;
  // This copy keeps the session alive if active_session is cleared during the wait. A bad answer
  // is logged and does not end the session.
  auto session = e.conn->active_session;
  auto applied = co_await session->apply_answer(msg.sdp);
  if (!applied) engine_log(e, "bad answer: " + applied.error().to_string());
}

// The array order is candidate, sdpMid, sdpMLineIndex, usernameFragment, url. So ["c", "0", 0,
// null, null] becomes an object with those first four keys and no url.
Result<json> read_candidate_init(const json& value) {
  json candidate, mid, line, ufrag, url;
  if (value.is_object()) {
    // A missing key reads as null, so absent and explicit null are treated alike from here on.
    auto get = [&](const char* key) { return value.contains(key) ? value.at(key) : json(nullptr); };
    if (!value.contains("candidate")) return fail("missing field `candidate`");
    candidate = value.at("candidate");
    mid = get("sdpMid");
    line = get("sdpMLineIndex");
    ufrag = get("usernameFragment");
    url = get("url");
  } else if (value.is_array()) {
    if (value.size() != 5) return fail(fmt::format("invalid length {}, expected 5 candidate values", value.size()));
    candidate = value[0], mid = value[1], line = value[2], ufrag = value[3], url = value[4];
  } else {
    return fail(fmt::format("invalid type: {}, expected a candidate record", value.type_name()));
  }
  if (!candidate.is_string()) return fail("invalid type for `candidate`: expected a string");
  for (auto [v, name] : {std::pair{&mid, "sdpMid"}, {&ufrag, "usernameFragment"}, {&url, "url"}}) {
    if (auto r = optional_text(*v, name); !r) return fail(r.error());
  }
  // The JSON library stores integers as signed or unsigned, so both are tested. 65535 passes;
  // 65536, -1 and 1.0 fail.
  const bool line_ok = line.is_null() || (line.is_number_unsigned() && line.get<std::uint64_t>() <= 65535) ||
                       (line.is_number_integer() && line.get<std::int64_t>() >= 0 && line.get<std::int64_t>() <= 65535);
  if (!line_ok) return fail("invalid value for `sdpMLineIndex`: expected an integer from 0 to 65535 or null");
  json out{{"candidate", candidate}, {"sdpMid", mid}, {"sdpMLineIndex", line}, {"usernameFragment", ufrag}};
  if (!url.is_null()) out["url"] = url;
  return out;
}

awaitable<void> handle_ice(Engine& e, const signalling::to_host::Ice& msg) {
  if (!is_active(e, msg.sid)) co_return;
  auto session = e.conn->active_session;
  auto candidate = read_candidate_init(msg.candidate);
  if (!candidate) {
    engine_log(e, "bad ICE candidate: " + candidate.error().to_string());
    co_return;
  }
  // In trickle ICE an empty candidate marks the end of the list; it is dropped, not handed to the
  // session.
  if (candidate->at("candidate").get_ref<const std::string&>().empty()) co_return;
  auto added = co_await session->add_ice_candidate(std::move(*candidate));
  if (!added) engine_log(e, "bad ICE candidate: " + added.error().to_string());
}

awaitable<void> handle_end(Engine& e, const std::string& sid) {
  if (auto request = take_pending(e, sid)) {
    engine_log(e, "request withdrawn by viewer");
    emit_event(e, event::RequestWithdrawn{sid});
  }
  // The end came from the signalling side, so no End message is sent back.
  if (is_active(e, sid)) co_await close_active_session(e, "Viewer disconnected", false);
}

// Does nothing without a connection or session, so callers need not check first.
awaitable<void> close_active_session(Engine& e, std::string_view reason, bool tell_server) {
  auto conn = e.conn;
  if (!conn || !conn->active_session) co_return;
  // The session leaves the connection before the wait below, so a handler that runs meanwhile sees
  // no active session and cannot close it twice.
  auto session = std::move(conn->active_session);
  conn->active_session.reset();
  if (tell_server) send_signal(e, signalling::to_server::End{session->sid(), std::string(reason)});
  co_await session->close();
  engine_log(e, fmt::format("session ended: {}", reason));
  // Each session's end retires the one-time password, so a viewer cannot return with the old one.
  // The event below carries the new one out.
  e.state.password = new_session_password();
  emit_event(e, event::SessionEnded{std::string(reason)});
  emit_event(e, event::Password{e.state.password});
}

}  // namespace kestro
