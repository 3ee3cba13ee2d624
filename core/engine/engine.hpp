#pragma once
// The host engine: device identity, one-time password, authentication, the signalling
// connection and the loop that decides requests and drives the session.
//
// start_engine spawns one engine task that owns all engine state; callers talk to it
// only through EngineHandle (commands in) and their EngineEvent channel (events out).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/async.hpp"
#include "common/data_dir.hpp"
#include "common/error.hpp"
#include "messages/messages.hpp"
#include "session_types/capture_types.hpp"
#include "session_types/peer_session.hpp"

namespace kestro {

using MonotonicClock = std::chrono::steady_clock;
using MonotonicTime = MonotonicClock::time_point;

// Every time limit of the engine. The defaults are the product's; tests shorten them.
struct EngineTimers {
  std::chrono::nanoseconds tick = std::chrono::seconds(10);
  std::chrono::nanoseconds ping = std::chrono::seconds(20);
  std::chrono::nanoseconds silence_limit = std::chrono::seconds(60);  // strictly more ends the connection
  std::chrono::nanoseconds answer_limit = std::chrono::seconds(30);   // strictly more withdraws the request
  std::chrono::nanoseconds reconnect_pause = std::chrono::seconds(3);
  std::chrono::nanoseconds lockout = std::chrono::seconds(60);
  // Limits on opening the connection, so a black-holed server ends in a retry.
  std::chrono::nanoseconds connect_limit = std::chrono::seconds(10);  // name lookup and TCP connect
  std::chrono::nanoseconds tls_handshake_limit = std::chrono::seconds(10);
  std::chrono::nanoseconds websocket_handshake_limit = std::chrono::seconds(10);
};

struct EngineConfig {
  std::string server;   // signalling server URL, used exactly as given (wss://, or ws:// to a loopback host)
  std::string version;  // program version sent in register
  std::optional<UnattendedSecret> unattended;
  std::optional<std::string> account_token;
  std::optional<std::string> support_code;
  // The one-time password to start with: the one the agent of the previous login session
  // had, so its viewer can come back. A fresh one when absent or not a password.
  std::optional<std::string> password;
  VideoConfig video;  // handed unchanged to every session
  bool auto_accept = false;
  Permissions default_perms;
  bool account_trust = false;

  // Starts remote sessions; the WebRTC session in the product, a fake in tests.
  std::shared_ptr<SessionFactory> sessions;
  EngineTimers timers;
  // The monotonic clock behind every time limit; empty = the system's steady clock.
  std::function<MonotonicTime()> clock;
  // Trust anchors for wss:// in place of the system store (a private CA, tests).
  std::optional<std::filesystem::path> tls_ca_file;
};

// The sending end of the engine's command queue. Copies share it; sending never blocks,
// and a command sent after the engine is gone is dropped. When every copy has been
// dropped the engine goes on without commands.
class EngineHandle {
 public:
  struct Link;
  EngineHandle() = default;
  explicit EngineHandle(std::shared_ptr<Link> link) : link_(std::move(link)) {}
  void send(EngineCommand command) const;

 private:
  std::shared_ptr<Link> link_;
};

using EngineEventChannel = Channel<EngineEvent>;

// Starts the engine on executor (a multi-threaded runtime; the engine serialises itself
// on a strand of it). Reads or creates the device identity on the calling thread; on an
// I/O error nothing is started. The engine keeps only a weak reference to events: when
// the caller drops or closes its channel, events are dropped silently.
Result<EngineHandle> start_engine(EngineConfig config, std::shared_ptr<EngineEventChannel> events,
                                  asio::any_io_executor executor);

// ---- Identity and randomness ----

struct DeviceIdentity {
  std::string device_id;   // nine ASCII digits
  std::string device_key;  // 64 bytes of text
};

// Reads device_id and device_key from dir, drawing and writing (0600, in a 0700 folder,
// atomically) whatever is missing or invalid.
Result<DeviceIdentity> load_or_create_identity(const std::filesystem::path& dir);

// 2n lowercase hex digits from n random bytes.
std::string random_hex(std::size_t n);
// length characters of the one-time-password alphabet.
std::string random_password(std::size_t length);
// A fresh eight-character one-time password.
std::string new_session_password();
// True for text new_session_password could have drawn.
bool is_session_password(std::string_view text);
// A new device number, uniform over 100000000..999999999, as nine digits.
std::string random_device_id();

inline constexpr std::string_view kPasswordAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";

// ---- Authentication ----

// The engine's identity and access state; survives reconnections.
struct AccessState {
  std::string device_id;
  std::string device_key;
  std::string password;  // the current one-time password
  std::string support_note;
  std::optional<UnattendedSecret> unattended;
  std::optional<std::string> account_token;
  std::optional<std::string> linked_account;
  std::optional<std::string> support_code;
  std::optional<std::string> supporter;
  std::optional<MonotonicTime> locked_until;
  std::uint32_t failed_attempts = 0;
  bool auto_accept = false;
  Permissions default_perms;
  bool account_trust = false;
};

namespace auth {
struct Accepted {
  bool unattended = false;
  bool operator==(const Accepted&) const = default;
};
struct Refused {
  std::string message;
  bool operator==(const Refused&) const = default;
};
}  // namespace auth
using AuthOutcome = std::variant<auth::Accepted, auth::Refused>;

inline constexpr std::string_view kInvalidPassword = "Invalid ID or password";
inline constexpr std::string_view kLockedOut = "Too many failed attempts, try again later";

// Checks a request's password against the unattended secret and the one-time password,
// locking for lock_length (and replacing the one-time password) after the fifth
// consecutive failure.
AuthOutcome authenticate(AccessState& state, std::string_view password, MonotonicTime now,
                         std::chrono::nanoseconds lock_length = std::chrono::seconds(60));

// SHA-256 of salt bytes followed by password bytes, as 64 lowercase hex digits.
std::string hash_unattended_password(std::string_view salt, std::string_view password);

// "control"/"view only", then "files", then "clipboard", joined by ", ".
std::string permissions_text(const Permissions& perms);

}  // namespace kestro
