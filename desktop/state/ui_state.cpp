/*
 * Builds the UI state, appends to its bounded lists and turns it into JSON text. initial_ui_state
 * fills a state from settings and start values, the push functions then add activity, transfers
 * and chat, and serialize_ui_state writes the whole as one object. The text is put together by
 * hand through a small writer, which keeps keys in the order of the calls. Nothing here locks, so
 * callers that share a state between threads must guard it themselves.
 */
#include "desktop/state/ui_state.hpp"

#include <fmt/format.h>

#include "common/json_dump.hpp"

namespace kestro::desktop {

// Fields not assigned here, such as status, perms and the three lists, keep the initial values of
// UiState.
UiState initial_ui_state(const Settings& s, const UiStateStart& start) {
  UiState u;
  u.server = s.server;
  u.fps = s.fps;
  u.bitrate_kbps = s.bitrate_kbps;
  // Only the presence of the secret is passed on, not its contents.
  u.unattended_enabled = s.unattended.has_value();
  u.auto_accept = s.auto_accept;
  u.autostart = start.autostart;
  u.theme = s.theme;
  u.version = start.version;
  u.download_dir = start.download_dir;
  u.default_perms = s.perms;
  u.host_bar = s.host_bar;
  // Email and token are set together or both stay empty, in which case they serialize as null.
  if (s.account) {
    u.account_email = s.account->email;
    u.account_token = s.account->token;
  }
  u.account_link = s.account_link;
  u.account_trust = s.account_trust;
  u.quick = start.quick;
  u.language = s.language;
  u.support_code = start.support_code;
  u.service = start.service;
  u.admin_mode = s.admin_mode;
  u.elevated = start.elevated;
  u.can_elevate = start.can_elevate;
  return u;
}

std::uint64_t unix_ms(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Negative counts must be caught before the cast: -1 would turn into 18446744073709551615.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t now_ms() { return unix_ms(std::chrono::system_clock::now()); }

namespace {

// Appends first and trims afterwards, so the entry dropped is the oldest, at the front. The loop
// also shortens a list that was already over its limit by more than one.
template <class T>
void push_bounded(std::deque<T>& list, T entry, std::size_t limit) {
  list.push_back(std::move(entry));
  while (list.size() > limit) list.pop_front();
}

const char* bool_text(bool b) { return b ? "true" : "false"; }

// Writes one JSON object into a string owned by the caller, which must outlive the writer. The
// opening brace comes from the constructor, then each key() must be followed by exactly one value
// call, and close() has to be called explicitly before the string is used. None of this order is
// checked.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) { out_ += '{'; }
  void close() { out_ += '}'; }

  // Puts the comma before every key except the first, so no trailing comma needs removing.
  // Returning *this lets the value call follow on the same line.
  Writer& key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    append_json_string(out_, k);
    out_ += ':';
    return *this;
  }
  void str(std::string_view v) { append_json_string(out_, v); }
  // Keeps absent and empty apart: no value gives a bare null, an empty string gives "".
  void opt(const std::optional<std::string>& v) {
    if (v) {
      str(*v);
    } else {
      out_ += "null";
    }
  }
  void boolean(bool v) { out_ += bool_text(v); }
  void number(std::uint64_t v) { out_ += fmt::format("{}", v); }
  // Inserted without quoting or escaping, so the argument must already be a complete JSON value.
  void raw(std::string_view json) { out_ += json; }
  // Separates items with its own flag, independent of first_, which tracks keys. Whatever write
  // returns goes in unescaped and must be valid JSON; an empty deque gives [].
  template <class T, class F>
  void list(const std::deque<T>& items, F write) {
    out_ += '[';
    bool first = true;
    for (const T& item : items) {
      if (!first) out_ += ',';
      first = false;
      out_ += write(item);
    }
    out_ += ']';
  }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace

void push_activity(UiState& state, std::string message) {
  // Activity is stamped here, at the moment of the push, while transfers and chat entries arrive
  // with their at_ms already set.
  push_bounded(state.log, LogEntry{now_ms(), std::move(message)}, kMaxActivity);
}

void push_activity_str(UiState& state, std::string_view message) { push_activity(state, std::string(message)); }

void push_transfer(UiState& state, TransferEntry entry) {
  push_bounded(state.transfers, std::move(entry), kMaxTransfers);
}

void push_chat(UiState& state, ChatEntry entry) { push_bounded(state.chat, std::move(entry), kMaxChat); }

// Also supplies the nested pending object in serialize_ui_state, so a change here alters that text
// too.
std::string incoming_request_to_json(const IncomingRequest& r) {
  std::string out;
  Writer w(out);
  w.key("sid").str(r.sid);
  w.key("from").str(r.from);
  w.key("since_ms").number(r.since_ms);
  w.close();
  return out;
}

std::string transfer_to_json(const TransferEntry& e) {
  std::string out;
  Writer w(out);
  w.key("name").str(e.name);
  w.key("done").number(e.done);
  w.key("total").number(e.total);
  w.key("incoming").boolean(e.incoming);
  w.key("state").str(e.state);
  w.key("detail").str(e.detail);
  w.key("at_ms").number(e.at_ms);
  w.close();
  return out;
}

std::string chat_entry_to_json(const ChatEntry& e) {
  std::string out;
  Writer w(out);
  w.key("from").str(e.from);
  w.key("text").str(e.text);
  w.key("at_ms").number(e.at_ms);
  w.close();
  return out;
}

std::string log_entry_to_json(const LogEntry& e) {
  std::string out;
  Writer w(out);
  w.key("at_ms").number(e.at_ms);
  w.key("message").str(e.message);
  w.close();
  return out;
}

// The order of these calls is the order of the keys in the text, which the tests compare character
// by character. Adding, moving or renaming a key therefore means updating the expected text as
// well.
std::string serialize_ui_state(const UiState& u) {
  std::string out;
  Writer w(out);
  w.key("online").boolean(u.online);
  w.key("device_id").str(u.device_id);
  w.key("password").str(u.password);
  // Both branches become a std::string, and that temporary lives until the end of the statement,
  // long enough for the view raw() takes.
  w.key("pending").raw(u.pending ? incoming_request_to_json(*u.pending) : "null");
  w.key("in_session").boolean(u.in_session);
  w.key("session_from").str(u.session_from);
  w.key("session_started_ms").number(u.session_started_ms);
  w.key("rtt_ms").number(u.rtt_ms);
  w.key("status").str(u.status);
  w.key("server").str(u.server);
  w.key("fps").number(u.fps);
  w.key("bitrate_kbps").number(u.bitrate_kbps);
  w.key("unattended_enabled").boolean(u.unattended_enabled);
  w.key("auto_accept").boolean(u.auto_accept);
  w.key("autostart").boolean(u.autostart);
  w.key("theme").str(u.theme);
  w.key("version").str(u.version);
  w.key("update_status").str(u.update_status);
  w.key("download_dir").str(u.download_dir);
  // Each list is written front to back, so the oldest entry comes first in the array.
  w.key("transfers").list(u.transfers, transfer_to_json);
  w.key("log").list(u.log, log_entry_to_json);
  w.key("chat").list(u.chat, chat_entry_to_json);
  w.key("input_paused").boolean(u.input_paused);
  w.key("perms").raw(permissions_to_json(u.perms));
  w.key("default_perms").raw(permissions_to_json(u.default_perms));
  w.key("host_bar").boolean(u.host_bar);
  w.key("account_email").opt(u.account_email);
  w.key("account_token").opt(u.account_token);
  w.key("account_link").boolean(u.account_link);
  w.key("account_trust").boolean(u.account_trust);
  w.key("computer_account").opt(u.computer_account);
  w.key("account_error").opt(u.account_error);
  w.key("quick").boolean(u.quick);
  w.key("language").str(u.language);
  w.key("support_code").opt(u.support_code);
  w.key("supporter").opt(u.supporter);
  w.key("support_error").opt(u.support_error);
  w.key("service").boolean(u.service);
  w.key("admin_mode").boolean(u.admin_mode);
  w.key("elevated").boolean(u.elevated);
  w.key("can_elevate").boolean(u.can_elevate);
  w.close();
  return out;
}

}  // namespace kestro::desktop
