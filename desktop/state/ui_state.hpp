#pragma once
// UiState: everything the pages show, read whole as one JSON object through get_state.
// Engine events, commands, the tray and the update checks change it, always under
// AppState's UI-state lock.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/state/settings.hpp"
#include "messages/messages.hpp"

namespace kestro::desktop {

// The request waiting for the local user's answer.
struct IncomingRequest {
  std::string sid;
  std::string from;  // the label the engine gave the request
  std::uint64_t since_ms = 0;
  bool operator==(const IncomingRequest&) const = default;
};

// One file transfer of the current or an earlier session.
struct TransferEntry {
  std::string name;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool incoming = false;
  std::string state;   // "active", "done" or "failed"
  std::string detail;  // empty while active; then the saved path, "Sent to the viewer" or the reason
  std::uint64_t at_ms = 0;
  bool operator==(const TransferEntry&) const = default;
};

struct ChatEntry {
  std::string from;  // "me" for lines sent from this computer
  std::string text;
  std::uint64_t at_ms = 0;
  bool operator==(const ChatEntry&) const = default;
};

// One line of the activity log.
struct LogEntry {
  std::uint64_t at_ms = 0;
  std::string message;
  bool operator==(const LogEntry&) const = default;
};

inline constexpr std::size_t kMaxTransfers = 12;
inline constexpr std::size_t kMaxChat = 200;
inline constexpr std::size_t kMaxActivity = 60;

inline constexpr std::string_view kStatusConnecting = "Connecting to server...";

// Field order is the key order of the state JSON (41 keys).
struct UiState {
  bool online = false;
  std::string device_id;
  std::string password;
  std::optional<IncomingRequest> pending;
  bool in_session = false;
  std::string session_from;
  std::uint64_t session_started_ms = 0;
  std::uint32_t rtt_ms = 0;
  std::string status{kStatusConnecting};
  std::string server;
  std::uint32_t fps = 0;
  std::uint32_t bitrate_kbps = 0;
  bool unattended_enabled = false;
  bool auto_accept = false;
  bool autostart = false;
  std::string theme;
  std::string version;
  std::string update_status;
  std::string download_dir;
  std::deque<TransferEntry> transfers;  // oldest first
  std::deque<LogEntry> log;             // oldest first
  std::deque<ChatEntry> chat;           // oldest first
  bool input_paused = false;
  Permissions perms{true, true, true};
  Permissions default_perms{true, true, true};
  bool host_bar = false;
  std::optional<std::string> account_email;
  std::optional<std::string> account_token;
  bool account_link = true;
  bool account_trust = true;
  std::optional<std::string> computer_account;
  std::optional<std::string> account_error;
  // The support edition. Written "quick", the key the pages read.
  bool quick = false;
  std::string language;
  std::optional<std::string> support_code;
  std::optional<std::string> supporter;
  std::optional<std::string> support_error;
  bool service = false;  // link mode: the engine runs in the host agent
  bool admin_mode = false;
  bool elevated = false;
  bool can_elevate = false;
  bool operator==(const UiState&) const = default;
};

// What set-up knows besides the settings when it builds the first UiState.
struct UiStateStart {
  bool autostart = false;  // start at sign-in is registered (false when the query fails)
  std::string version;
  std::string download_dir;
  bool quick = false;
  std::optional<std::string> support_code;
  bool service = false;
  bool elevated = false;
  bool can_elevate = false;
};

// The state of a freshly started desktop: the settings mirrored, everything else empty.
UiState initial_ui_state(const Settings& settings, const UiStateStart& start);

// Unix milliseconds of a clock reading; 0 for a time before 1970.
std::uint64_t unix_ms(std::chrono::system_clock::time_point t);
std::uint64_t now_ms();

// Appends an activity line stamped now; the oldest goes once there are more than 60.
void push_activity(UiState& state, std::string message);
void push_activity_str(UiState& state, std::string_view message);
// Appends a record, dropping the oldest beyond the list's limit.
void push_transfer(UiState& state, TransferEntry entry);
void push_chat(UiState& state, ChatEntry entry);

// The state JSON: one compact object, the 41 keys in order.
std::string serialize_ui_state(const UiState& state);

// One record each, compact, keys in the record's order.
std::string incoming_request_to_json(const IncomingRequest& request);
std::string transfer_to_json(const TransferEntry& entry);
std::string chat_entry_to_json(const ChatEntry& entry);
std::string log_entry_to_json(const LogEntry& entry);

}  // namespace kestro::desktop
