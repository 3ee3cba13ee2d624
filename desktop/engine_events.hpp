#pragma once
// The desktop's handling of engine events: each one changes the state object the pages
// read, may call for a desktop notification, and is logged (passwords masked).

#include <optional>
#include <string>

#include "desktop/state/ui_state.hpp"
#include "messages/messages.hpp"

namespace kestro::desktop {

// A notification an event calls for: English keys of the native text table, translated
// when shown; the chat text is shown as it is.
struct PendingNotification {
  std::string title_key;
  std::string body;  // a body key, or the chat text when chat is set
  std::string placeholder;
  std::string value;
  bool chat = false;            // shown only while the main window is not focused
  std::string download_folder;  // where a received file went; named in the body
};

// Applies the event to the state (the caller holds the UI-state lock) and writes its log line.
std::optional<PendingNotification> handle_engine_event(UiState& state, const EngineEvent& event);

// The log line of an event: its JSON with sorted keys, a top-level "password" shown as "***".
std::string engine_event_log_line(const EngineEvent& event);

// The translated title and body of a notification in the language code.
std::pair<std::string, std::string> notification_texts(const PendingNotification& n, const std::string& language);

}  // namespace kestro::desktop
