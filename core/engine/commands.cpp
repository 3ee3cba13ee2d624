// What each engine command and each session event does.

#include <fmt/format.h>

#include "engine/engine_state.hpp"

namespace kestro {

namespace {

// Null when there is no signalling connection or no session on it. The returned shared pointer
// keeps the session alive while a handler is suspended in one of its calls.
std::shared_ptr<PeerSession> active(Engine& e) { return e.conn ? e.conn->active_session : nullptr; }

// Tells events of the current session from late ones that were still queued when it ended or was
// replaced.
bool from_active(Engine& e, const std::string& sid) {
  auto session = active(e);
  return session && session->sid() == sid;
}

// Logs only these three outcomes; any other kind of file event passes without a line.
void log_file_event(Engine& e, const FileEvent& ev) {
  if (auto* r = std::get_if<file_event::Received>(&ev)) {
    engine_log(e, fmt::format("received {} -> {}", r->name, r->path));
  } else if (auto* s = std::get_if<file_event::Sent>(&ev)) {
    engine_log(e, fmt::format("sent {}", s->name));
  } else if (auto* f = std::get_if<file_event::Failed>(&ev)) {
    engine_log(e, fmt::format("file transfer failed: {}: {}", f->name, f->reason));
  }
}

}  // namespace

// Carries out one command at a time for the engine's loop. Commands that act on a session do
// nothing without one, apart from a log line for files, while settings go into the engine's state,
// which outlasts sessions and connections.
awaitable<void> handle_command(Engine& e, EngineCommand command) {
  auto& s = e.state;
  if (auto* c = std::get_if<command::Accept>(&command)) {
    co_await accept_request(e, c->sid, c->perms);
  } else if (auto* c = std::get_if<command::Reject>(&command)) {
    reject_request(e, c->sid);
  } else if (std::holds_alternative<command::EndSession>(command)) {
    co_await close_active_session(e, "Ended by remote user", true);
  } else if (auto* c = std::get_if<command::SendFile>(&command)) {
    auto session = active(e);
    if (!session) {
      // Tested before active_perms is read, since a null session can also mean that e.conn is
      // null.
      engine_log(e, "no active session to send the file to");
    } else if (!e.conn->active_perms.files || !session->queue_file(c->path)) {
      // The right is off, or the session's files channel has gone.
      engine_log(e, "file transfer is off for this session");
    }
  } else if (auto* c = std::get_if<command::SetUnattended>(&command)) {
    // The log line comes first because the next line moves the secret out of the command.
    engine_log(e, c->secret ? "unattended access enabled" : "unattended access disabled");
    s.unattended = std::move(c->secret);
  } else if (auto* c = std::get_if<command::SetAutoAccept>(&command)) {
    engine_log(e, c->enabled ? "auto-accept enabled" : "auto-accept disabled");
    s.auto_accept = c->enabled;
  } else if (auto* c = std::get_if<command::SendChat>(&command)) {
    if (auto session = active(e)) {
      auto sent = co_await session->send_chat(c->text);
      (void)sent;  // the local user sees the line either way
      emit_event(e, event::Chat{"me", c->text});
    }
  } else if (auto* c = std::get_if<command::SetInputPaused>(&command)) {
    if (auto session = active(e)) {
      const Permissions current = e.conn->active_perms;
      // Only input changes here; files and clipboard are carried over from the rights in force.
      Permissions perms{!c->paused, current.files, current.clipboard};
      e.conn->active_perms = perms;
      co_await session->set_permissions(perms);
      engine_log(e, c->paused ? "remote input paused" : "remote input resumed");
      emit_event(e, event::PermissionsChanged{perms});
    }
  } else if (auto* c = std::get_if<command::SetPermissions>(&command)) {
    if (auto session = active(e)) {
      // The engine's own copy is updated along with the session, because the SendFile branch
      // checks that copy and SetInputPaused builds on it.
      e.conn->active_perms = c->perms;
      co_await session->set_permissions(c->perms);
      engine_log(e, "session permissions: " + permissions_text(c->perms));
      emit_event(e, event::PermissionsChanged{c->perms});
    }
  } else if (auto* c = std::get_if<command::SetDefaultPermissions>(&command)) {
    // The active session keeps its present rights; this changes only the stored defaults.
    s.default_perms = c->perms;
  } else if (std::holds_alternative<command::RegeneratePassword>(command)) {
    // The event carries the new password out, so whatever displays it does not keep showing the
    // old one.
    s.password = new_session_password();
    emit_event(e, event::Password{s.password});
  } else if (auto* c = std::get_if<command::SetAccount>(&command)) {
    // Stored before it is sent: without a connection the message is dropped, and handle_registered
    // sends the stored token after the next registration.
    s.account_token = c->token;
    if (!s.account_token) s.linked_account.reset();
    send_signal(e, signalling::to_server::Account{s.account_token.value_or("")});
  } else if (auto* c = std::get_if<command::SetAccountTrust>(&command)) {
    s.account_trust = c->enabled;
  } else if (auto* c = std::get_if<command::JoinSupport>(&command)) {
    s.support_code = c->code;
    s.support_note = c->note;
    // Leaving support clears the supporter and reports it at once, without waiting for the
    // server's reply. A code set while offline stays in the state and is sent after the next
    // registration.
    if (!s.support_code) {
      s.supporter.reset();
      emit_event(e, event::Support{std::nullopt, std::nullopt});
    }
    send_signal(e, signalling::to_server::Support{s.support_code.value_or(""), s.support_note});
  }
}

// Handles what sessions report through the connection's queue. Events can arrive after their
// session has been replaced, so all but file outcomes are checked against the active session's sid
// first.
awaitable<void> handle_session_event(Engine& e, SessionEvent ev) {
  if (auto* closed = std::get_if<session_event::Closed>(&ev.body)) {
    // A session already ended or replaced is not the one that closed now.
    if (from_active(e, closed->sid)) co_await close_active_session(e, "Connection lost", true);
  } else if (auto* file = std::get_if<session_event::File>(&ev.body)) {
    // A transfer's outcome is reported even when its session has just been replaced:
    // the file was received or sent all the same.
    log_file_event(e, file->event);
    // The event is moved only after the log line above has read it.
    emit_event(e, event::File{std::move(file->event)});
  } else if (auto* stats = std::get_if<session_event::Stats>(&ev.body)) {
    // Figures from a replaced session are dropped, so they cannot show up as those of the new one.
    if (from_active(e, ev.sid)) emit_event(e, event::Stats{stats->rtt_ms, stats->sent_mb});
  } else if (auto* chat = std::get_if<session_event::Chat>(&ev.body)) {
    if (from_active(e, ev.sid)) emit_event(e, event::Chat{"viewer", std::move(chat->text)});
  }
}

}  // namespace kestro
