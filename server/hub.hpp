#pragma once
// The signalling hub: which hosts are online, which viewer sockets belong to which host
// session (by sid), and the relay between them. Transport-free: a connection is a Peer
// that can queue a text frame and close; everything runs on the server's one thread, and
// the store's answers come back to it.

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bus.hpp"
#include "hub_texts.hpp"
#include "limits.hpp"
#include "settings.hpp"
#include "signalling/signalling.hpp"
#include "storage.hpp"
#include "store_workers.hpp"

namespace kestro::server {

namespace account {
class AccountService;
}

class Peer {
 public:
  // relayed: a viewer whose host is on another node; its messages go there.
  // registering: a host whose register the store has not answered yet.
  enum class Role { unknown, host, viewer, presence, relayed, registering };
  Peer() : serial(next_serial()) {}
  virtual ~Peer() = default;
  // Queues one text frame.
  virtual void send(std::string text) = 0;
  // Sends what is queued, then closes the socket; later sends are dropped.
  virtual void close_after_send() = 0;
  // Bytes queued for this socket that it has not yet read.
  virtual std::size_t queued_bytes() const = 0;

  Role role = Role::unknown;
  std::string address;         // the source address (after a trusted proxy, the client's)
  std::string device_id;       // a host's own ID; the ID a viewer asked for
  std::string sid;             // a viewer's session ID
  const std::uint64_t serial;  // this socket's own number, never reused while the server runs

 private:
  static std::uint64_t next_serial() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
  }
};

class Hub {
 public:
  // The most sessions a host may have pending or running at once.
  static constexpr std::size_t kMaxViewersPerHost = 32;
  // The most requests one address may have waiting for the same host's answer (a person
  // has one; a reconnecting page briefly two).
  static constexpr std::size_t kMaxWaitingPerAddress = 4;
  // Host candidates held until the host's offer is relayed: per session, by count and in
  // bytes, and in bytes for all sessions of one host. A real host sends a few hundred bytes.
  static constexpr std::size_t kMaxEarlyCandidates = 64;
  static constexpr std::size_t kMaxEarlyCandidateBytes = 64 * 1024;
  static constexpr std::size_t kMaxEarlyBytesPerHost = 256 * 1024;
  // Containers may nest this deep in a message (the message, a candidate, one more for
  // good measure); deeper messages are dropped unread.
  static constexpr int kMaxMessageNesting = 3;
  static constexpr std::size_t kMaxPresenceIds = 100;
  // IDs one presence socket, and one address over all its sockets, may ask about a minute:
  // a client asks for its own few hundred devices every half minute, a scanner for millions.
  static constexpr Rate kPresencePerSocket{"presence-socket", 1000, std::chrono::minutes(1)};
  static constexpr Rate kPresencePerAddress{"presence-address", 2000, std::chrono::minutes(1)};
  // What viewers may have queued at their host: beyond it the viewer that put the most of
  // it there since the host last had nothing queued, who sends faster than its host reads,
  // is dropped, whichever viewer's message finds the queue full. When no viewer put a share
  // of it there (it is the host's own, or that of viewers already gone) none is dropped;
  // the host's own limit is far above it.
  static constexpr std::size_t kMaxViewerBytesQueuedAtHost = 512 * 1024;
  static constexpr std::size_t kViewerShareOfHostQueue = kMaxViewerBytesQueuedAtHost / kMaxViewersPerHost;
  // Wrong passwords one address may try on one device: fewer than the host's lock-out
  // needs, and one more every few minutes, so a viewer who knows an ID cannot keep the
  // host locked for the others. A request the host takes in gives the whole budget back.
  static constexpr unsigned kWrongPasswordsPerDevice = 4;
  static constexpr std::chrono::minutes kWrongPasswordRefill{5};
  static constexpr Rate kWrongPasswords{"wrong-passwords", kWrongPasswordsPerDevice,
                                        kWrongPasswordRefill* kWrongPasswordsPerDevice};  // by device and address
  // New device IDs one address may claim: every installation claims one, once.
  static constexpr unsigned kNewDevicesPerAddress = 20;
  static constexpr std::chrono::hours kNewDeviceRefill{1};
  static constexpr Rate kNewDevices{"new-devices", kNewDevicesPerAddress, kNewDeviceRefill};  // by address
  // Messages a relayed viewer may send before its host's node is known.
  static constexpr std::size_t kMaxRelayPending = 16;
  // What a relayed viewer may send to its host's node: a session's start (an answer and
  // its candidates, a few KiB), then a trickle. Every relayed socket of a node shares that
  // node's channel on the bus, in order, so a viewer that floods it holds up all the
  // others' messages: past its budget it is dropped, as a viewer on its host's node is when
  // it sends faster than its host reads. A host has the same budget for each of its viewers
  // on other nodes; past it that viewer's session is ended, the host and its other viewers
  // stay.
  static constexpr std::size_t kRelayBurstBytes = 64 * 1024;
  static constexpr std::size_t kRelayBytesPerSecond = 16 * 1024;

  // Device registrations go to devices' workers; their answers come back on executor,
  // the thread every other call of the hub runs on.
  Hub(const Settings& settings, StoreWorkers<DeviceStore>& devices, asio::any_io_executor executor, RateLimits& limits);

  // The bus to the other nodes; without it this node is alone.
  void set_bus(Bus* bus);
  void on_bus_message(const nlohmann::json& message);
  // For the bus: the directory entries of one slice of this node's hosts (renewed in
  // turn), all of them announced anew when Redis comes back; the nodes this one relays
  // to; nodes found gone.
  std::vector<std::pair<std::string, std::string>> claims(std::size_t slice) const;
  void announce_hosts();
  std::vector<std::string> relay_nodes();
  void nodes_gone(const std::vector<std::string>& nodes);

  // The account and support legs; without it they are answered with nulls.
  void set_accounts(account::AccountService* accounts) { accounts_ = accounts; }
  bool online(const std::string& device_id) const { return hosts_.contains(device_id); }
  void send_to_host(const std::string& device_id, const signalling::ToHost& message);

  void on_message(const std::shared_ptr<Peer>& peer, std::string_view text);
  void on_closed(const std::shared_ptr<Peer>& peer);
  // Tells every online host whose version differs from version to check its update feed.
  void announce_update(std::string_view version);

  std::size_t hosts_online() const { return hosts_.size(); }
  std::size_t sessions() const { return viewers_.size(); }

 private:
  // What one socket may still send over the bus: a burst, then a steady rate.
  struct BusBudget {
    double bytes = kRelayBurstBytes;
    std::chrono::steady_clock::time_point updated = std::chrono::steady_clock::now();
    // Takes size bytes; false, taking nothing, when fewer are left.
    bool take(std::size_t size);
  };
  struct Host {
    std::shared_ptr<Peer> peer;
    std::string name;  // as it registered
    std::string version;
    std::unordered_set<std::string> sids;
    std::size_t early_bytes = 0;    // early candidates held for all its viewers
    std::string claim;              // its entry in the bus's directory
    std::size_t renewal_slice = 0;  // of renewal_slices_
    std::uint64_t queue_round = 0;  // how often its send queue was found empty
  };
  // A viewer on this node whose host is on another.
  struct Relayed {
    std::shared_ptr<Peer> peer;
    std::string node;                  // empty while it is looked up
    std::vector<std::string> pending;  // its messages meanwhile
    bool offered = false;              // the host's offer has reached the viewer
    BusBudget budget;                  // what it may still send on
  };
  // A register as it came, owned while the store is asked.
  struct Registration {
    std::string device_id;
    std::string device_key;
    std::string name;
    std::string version;
    std::string address;
    DeviceVisit visit() const { return {device_id, device_key, name, version, address}; }
  };
  struct Registering {
    std::shared_ptr<Peer> peer;
    std::vector<std::string> held;  // its messages meanwhile
  };
  struct Viewer {
    std::shared_ptr<Peer> peer;
    std::string device_id;
    nlohmann::json ice_servers;
    bool offer_sent = false;
    std::vector<std::string> early_candidates;  // each a written ice message for the viewer
    std::size_t early_bytes = 0;
    // A viewer of another node's socket: what its host may still send it over the bus.
    std::optional<BusBudget> bus_budget;
    // What it sent to its host since the host's send queue was last found empty (round).
    std::size_t queued_at_host = 0;
    std::uint64_t queue_round = 0;
  };

  account::AccountService* accounts_ = nullptr;

  // message: none for a type the server does not read.
  void on_first(const std::shared_ptr<Peer>& peer, const signalling::ToServer* message);
  void on_register(const std::shared_ptr<Peer>& peer, const signalling::to_server::Register& message);
  void on_device_visited(std::uint64_t serial, Registration registration, Result<bool> visited);
  void on_device_known(std::uint64_t serial, Registration registration, Result<bool> known);
  void on_device_bound(std::uint64_t serial, Registration registration, Result<bool> bound);
  void registration_failed(const std::shared_ptr<Peer>& peer, const Registration& registration, const Error& error);
  void on_host_message(const std::shared_ptr<Peer>& peer, const signalling::ToServer& message);
  void on_viewer_connect(const std::shared_ptr<Peer>& peer, const signalling::to_server::Connect& message);
  void on_viewer_message(const std::shared_ptr<Peer>& peer, const signalling::ToServer& message);
  void on_presence(const std::shared_ptr<Peer>& peer, const signalling::to_server::Presence& message);
  void relay_connect(const std::shared_ptr<Peer>& peer, const signalling::to_server::Connect& message);
  void on_relayed_message(const std::shared_ptr<Peer>& peer, std::string_view text);
  // A message for a viewer of another node's socket, handled as from a socket of ours.
  void on_remote(const std::string& node, std::uint64_t socket, const nlohmann::json& message);

  // Ends one viewer's session: tells the viewer (when to_viewer holds a message), the host
  // (when to_host), forgets the sid and closes the viewer's socket.
  void finish_session(const std::string& sid, const signalling::ToViewer* to_viewer, bool tell_host,
                      std::string_view reason);
  // Whether the host's message of size bytes for viewer may go; past the budget of a viewer
  // of another node its session is ended.
  bool host_within_bus_budget(const std::string& sid, Viewer& viewer, std::size_t size);
  // Whether viewer's message of size bytes goes to its host; a full queue at the host
  // drops the viewer that filled it.
  bool room_at_host(Host& host, const std::string& sid, Viewer& viewer, std::size_t size);
  void drop_host(const std::string& device_id, std::string_view reason);
  void refuse(const std::shared_ptr<Peer>& peer, HubText message);
  // Requests from address that wait for host's answer (no offer yet).
  std::size_t waiting_from(const Host& host, const std::string& address) const;

  const Settings& settings_;
  StoreWorkers<DeviceStore>& devices_;
  asio::any_io_executor executor_;
  RateLimits& limits_;
  const Rate connects_;  // viewer connects by address
  Bus* bus_ = nullptr;
  // The hosts' IDs by slice of the directory's renewals (one a second), filled in turn: a
  // renewal walks its slice alone.
  std::array<std::unordered_set<std::string>, Bus::kClaimSlices> renewal_slices_;
  std::size_t next_renewal_slice_ = 0;
  std::unordered_map<std::string, Host> hosts_;                    // by device ID
  std::unordered_map<std::string, Viewer> viewers_;                // by sid
  std::unordered_map<std::uint64_t, Relayed> relayed_;             // by serial
  std::unordered_map<std::uint64_t, Registering> registering_;     // by serial
  std::unordered_map<std::string, std::shared_ptr<Peer>> remote_;  // other nodes' viewers, by "node serial"
};

// Texts of the server's own failures; the pages look for the quoted parts.
inline constexpr HubText kOfflineText = "Device is offline or unknown";
inline constexpr HubText kWentOfflineText = "Device went offline";
inline constexpr HubText kTooManyConnects = "Too many attempts from your address. Wait a minute, then try again.";
inline constexpr HubText kTooManySockets = "Too many attempts: too many open connections from your address.";
inline constexpr HubText kTooManyAttemptsText = "Too many attempts. Wait a minute, then try again.";
inline constexpr HubText kTooManyWaiting =
    "Too many attempts to reach this device from your address. Wait a minute, then try again.";
inline constexpr HubText kTooManyWrongPasswords =
    "Too many attempts with a wrong password from your address. Wait a few minutes, then try again.";
inline constexpr HubText kTooManyNewDevices = "Too many new devices registered from this address. Try again later.";
// A message no program of ours sends; the log says which.
inline constexpr HubText kNotUnderstood =
    "This program sent the server a message it does not understand. Update Kestro.";
// Logged only.
inline constexpr std::string_view kMessageTooLarge = "Message too large";
// The host's answer to a wrong password.
inline constexpr std::string_view kWrongPasswordReason = "Invalid ID or password";

bool is_device_id(std::string_view text);
// A device key as hosts make it: 64 lower-case hexadecimal characters.
bool is_device_key(std::string_view text);
// Text safe for one log line: control characters replaced, at most max bytes.
std::string loggable(std::string_view text, std::size_t max = 120);

}  // namespace kestro::server
