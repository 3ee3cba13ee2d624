/*
 * Folds each engine event into the UI state and decides whether it calls for a desktop
 * notification. The event pump calls handle_engine_event while it holds the UI state's lock, so
 * nothing here takes that lock itself. Notifications leave as English texts with an unfilled
 * placeholder; after releasing the lock, the pump passes them to notification_texts with the
 * current language.
 */
#include "engine_events.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "desktop/state/app_log.hpp"
#include "desktop/state/localized_text.hpp"

namespace kestro::desktop {

namespace {

// Merges several lambdas into one visitor for std::visit. The visits below have no catch-all, so a
// new alternative in an event variant fails to compile until it is handled there.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// File events are matched to a row by name and direction among the rows still active. Once a row
// is done or failed it no longer matches, so sending the same file again starts a new row.
void transfer_update(UiState& state, const FileEvent& file) {
  std::string name;
  bool incoming = false;
  // Received and Sent imply their direction, while Progress and Failed carry it.
  std::visit(Overloaded{[&](const file_event::Progress& e) { name = e.name, incoming = e.incoming; },
                        [&](const file_event::Received& e) { name = e.name, incoming = true; },
                        [&](const file_event::Sent& e) { name = e.name, incoming = false; },
                        [&](const file_event::Failed& e) { name = e.name, incoming = e.incoming; }},
             file);
  TransferEntry* target = nullptr;
  // Searched from the back, so if two active rows share a name and direction, the newest takes the
  // update.
  for (auto it = state.transfers.rbegin(); it != state.transfers.rend(); ++it) {
    if (it->name == name && it->incoming == incoming && it->state == "active") {
      target = &*it;
      break;
    }
  }
  // The first event for a file may already be its last, so a row is made for any kind of event and
  // the visit below then sets its outcome. The pointer is taken after the push and relies on the
  // new row being at the back.
  if (!target) {
    push_transfer(state, TransferEntry{name, 0, 0, incoming, "active", "", now_ms()});
    target = &state.transfers.back();
  }
  std::visit(Overloaded{[&](const file_event::Progress& e) { target->done = e.done, target->total = e.total; },
                        [&](const file_event::Received& e) {
                          // Fills the row even if the last progress fell short: 900 of 1000
                          // becomes 1000 of 1000.
                          target->done = target->total = e.size;
                          target->state = "done";
                          target->detail = e.path;
                        },
                        [&](const file_event::Sent& e) {
                          target->done = target->total = e.size;
                          target->state = "done";
                          target->detail = "Sent to the viewer";
                        },
                        [&](const file_event::Failed& e) {
                          // done and total keep their last progress values, showing how far the
                          // transfer got.
                          target->state = "failed";
                          target->detail = e.reason;
                        }},
             file);
}

}  // namespace

std::string engine_event_log_line(const EngineEvent& event) {
  nlohmann::json value = engine_event_to_value(event);
  if (value.is_null() || value.is_discarded()) return "null";
  // Masks only this local copy. The pump converts the event again for the pages, which still get
  // the real value.
  if (value.is_object() && value.contains("password")) value["password"] = "***";
  // nlohmann's object keeps its keys sorted byte-wise.
  return value.dump();
}

std::optional<PendingNotification> handle_engine_event(UiState& state, const EngineEvent& event) {
  if (const auto* stats = std::get_if<event::Stats>(&event)) {
    state.rtt_ms = stats->rtt_ms;
    return std::nullopt;
  }
  // Progress returns before the log call, as Stats does above. The other file events are logged
  // and reach transfer_update through the visit below.
  if (const auto* file = std::get_if<event::File>(&event);
      file && std::holds_alternative<file_event::Progress>(file->event)) {
    transfer_update(state, file->event);
    return std::nullopt;
  }
  app_log(engine_event_log_line(event));

  std::optional<PendingNotification> notification;
  std::visit(Overloaded{
                 [&](const event::Online& e) {
                   state.online = true;
                   state.device_id = e.device_id;
                   state.password = e.password;
                   state.status = "Ready for connections";
                 },
                 [&](const event::Offline& e) {
                   state.online = false;
                   state.pending.reset();
                   state.in_session = false;
                   state.status = "Offline: " + e.reason;
                 },
                 [&](const event::Password& e) {
                   state.password = e.password;
                   push_activity_str(state, "One-time password rotated");
                 },
                 [&](const event::Request& e) {
                   state.pending = IncomingRequest{e.sid, e.from, now_ms()};
                   notification = PendingNotification{
                       "Incoming connection", "{who} wants to control this computer. Open Kestro to allow or deny.",
                       "{who}", e.from, false};
                 },
                 [&](const event::RequestWithdrawn&) { state.pending.reset(); },
                 [&](const event::SessionStarted& e) {
                   // Clears what the previous session left, so its chat, round-trip time and
                   // paused input don't show in the new one.
                   state.pending.reset();
                   state.in_session = true;
                   state.session_from = e.from;
                   state.session_started_ms = now_ms();
                   state.rtt_ms = 0;
                   state.chat.clear();
                   state.input_paused = false;
                   state.status = "Remote session active";
                 },
                 [&](const event::SessionEnded& e) {
                   state.in_session = false;
                   state.input_paused = false;
                   state.session_from.clear();
                   state.status = "Session ended: " + e.reason;
                 },
                 [&](const event::Stats&) {},
                 [&](const event::File& e) {
                   transfer_update(state, e.event);
                   if (const auto* received = std::get_if<file_event::Received>(&e.event)) {
                     notification = PendingNotification{
                         "File received", "{name} saved to Downloads/Kestro",
                         "{name}",        received->name,
                         false,           std::filesystem::path(received->path).parent_path().string()};
                   }
                 },
                 [&](const event::Chat& e) {
                   push_chat(state, ChatEntry{e.from, e.text, now_ms()});
                   // This side's own messages are added to the chat but raise no notification.
                   if (e.from != "me")
                     notification = PendingNotification{"Message from the viewer", e.text, "", "", true};
                 },
                 [&](const event::PermissionsChanged& e) {
                   state.perms = e.perms;
                   state.input_paused = !e.perms.input;
                 },
                 [&](const event::Account& e) {
                   state.computer_account = e.email;
                   state.account_error = e.error;
                 },
                 [&](const event::Support& e) {
                   state.supporter = e.supporter;
                   state.support_error = e.error;
                   if (!e.supporter)
                     state.support_code.reset();
                   else
                     push_activity(state, fmt::format("Waiting for {} to connect", *e.supporter));
                 },
                 [&](const event::Log& e) { push_activity(state, e.message); },
                 [&](const event::UpdateNow&) {},
             },
             event);
  return notification;
}

std::pair<std::string, std::string> notification_texts(const PendingNotification& n, const std::string& language) {
  std::string title(localized_text(language, n.title_key));
  // A chat body is the sender's own text, so it is neither looked up for translation nor searched
  // for placeholders.
  if (n.chat) return {title, n.body};
  // The value goes in last, so a file name that resembles the folder text is not rewritten. With
  // "a.txt", "{name} saved to" becomes "a.txt saved to" in the English text.
  std::string body = name_download_folder(localized_text(language, n.body), n.download_folder);
  return {title, fill_placeholder(std::move(body), n.placeholder, n.value)};
}

}  // namespace kestro::desktop
