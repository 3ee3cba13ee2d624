/*
 * Routes signalling messages between hosts, which register a device, and viewers, which ask to
 * connect to one. A socket's first message picks its role in on_first, and on_message hands later
 * frames on by that role. A session is a sid held both in viewers_ and in its host's sids, made in
 * on_viewer_connect and ended through finish_session. With a bus set, a viewer whose host is on
 * another node waits in relayed_ here, while that node holds a RemotePeer for it in remote_.
 * Callbacks that run later look their entry up again by serial or sid, since the socket may have
 * closed meanwhile.
 */
#include "hub.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "account/account_service.hpp"
#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/json_dump.hpp"
#include "ice_servers.hpp"
#include "server_log.hpp"

namespace kestro::server {

using nlohmann::json;
namespace to_server = signalling::to_server;
namespace to_host = signalling::to_host;
namespace to_viewer = signalling::to_viewer;
using signalling::ToHost;
using signalling::ToServer;
using signalling::ToViewer;

namespace {

// An absent member and one that is not a string both read as empty, so callers test for emptiness
// instead of handling a JSON exception.
std::string text_member(const json& message, const char* name) {
  auto it = message.find(name);
  if (it == message.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// random_bytes ends the process when there is no randomness: a sid could be guessed.
std::string new_sid() { return hex_encode(random_bytes(12)); }

std::string dump(const json& value) { return json_dump(value); }

// Whether a frame is no message of ours at all (not JSON, not an object, nested deeper
// than any message of ours), as against one of a type the server does not read.
bool not_ours(const signalling::ReadOutcome<ToServer>& read) {
  return !read && read.error().kind != signalling::ReadFailure::Kind::UnknownType;
}
bool too_deep(const signalling::ReadOutcome<ToServer>& read) {
  return !read && read.error().kind == signalling::ReadFailure::Kind::TooDeep;
}

// The session a host's message is about (none for a message that names none).
const std::string* sid_of(const ToServer& message) {
  // The requires test picks the branch at compile time, so a message type that gains a sid member
  // is covered without a change here. The pointer leads into the message and lives no longer than
  // it does.
  return std::visit(
      [](const auto& m) -> const std::string* {
        if constexpr (requires { m.sid; })
          return &m.sid;
        else
          return nullptr;
      },
      message);
}

// Wrong passwords are counted per device and address together, so failures on one device leave the
// same address its attempts on another. The take, give_back and forgive calls must build the same
// key, or an attempt would be returned to a different budget.
std::string budget_key(std::string_view device_id, std::string_view address) {
  return fmt::format("{} {}", device_id, address);
}

// Socket numbers repeat from node to node, so the node's name is part of the key. Bus::node_of
// reads the node back out of it in relay_nodes and nodes_gone, so the two formats must change
// together.
std::string remote_key(std::string_view node, std::uint64_t socket) { return fmt::format("{} {}", node, socket); }

// A viewer's socket held by another node: what the hub sends it goes there over the bus.
class RemotePeer final : public Peer {
 public:
  // The bus is held by reference and must outlive this peer.
  RemotePeer(Bus& bus, std::string node, std::uint64_t socket) : bus_(bus), node_(std::move(node)), socket_(socket) {}
  void send(std::string text) override {
    if (!closed_) bus_.send(node_, {{"k", "send"}, {"s", socket_}, {"t", std::move(text)}});
  }
  // The flag makes the close go out once and silences later sends. The entry in remote_ stays
  // until on_remote has handled the current message or relay_nodes sweeps it.
  void close_after_send() override {
    if (closed_) return;
    closed_ = true;
    bus_.send(node_, {{"k", "close"}, {"s", socket_}});
  }
  // The backlog on the other node cannot be seen from here. What a host sends to such a viewer is
  // limited by the viewer's bus_budget instead.
  std::size_t queued_bytes() const override { return 0; }
  bool closed() const { return closed_; }

 private:
  Bus& bus_;
  std::string node_;
  std::uint64_t socket_;
  bool closed_ = false;
};

}  // namespace

bool is_device_id(std::string_view text) {
  return text.size() == 9 && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Upper-case hex digits are refused, so a key has one spelling and can be compared as plain text.
bool is_device_key(std::string_view text) {
  return text.size() == 64 &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Control characters, line breaks among them, become '?', so text from a peer cannot start a log
// line of its own. The limit counts bytes before the dots are added: "ab\ncd" with max 4 gives
// "ab?c...".
std::string loggable(std::string_view text, std::size_t max) {
  std::string out;
  for (char c : text.substr(0, max)) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  if (text.size() > max) out += "...";
  return out;
}

// The connect limit is built here because its count per minute comes from the settings, unlike the
// limits that are constants.
Hub::Hub(const Settings& settings, StoreWorkers<DeviceStore>& devices, asio::any_io_executor executor,
         RateLimits& limits)
    : settings_(settings),
      devices_(devices),
      executor_(std::move(executor)),
      limits_(limits),
      connects_{"connects", settings.connects_per_minute, std::chrono::minutes(1)} {}

// Must be called before hosts register: a host gets its claim in on_device_bound only if the bus
// is set by then, and announce_hosts would otherwise send an empty one.
void Hub::set_bus(Bus* bus) { bus_ = bus; }

// Returns the device and claim pairs of one slice of the hosts, so claims can be renewed a part at
// a time. The slice number wraps round, so a caller may simply keep counting up.
std::vector<std::pair<std::string, std::string>> Hub::claims(std::size_t slice) const {
  std::vector<std::pair<std::string, std::string>> out;
  const auto& ids = renewal_slices_[slice % renewal_slices_.size()];
  out.reserve(ids.size());
  for (const auto& id : ids)
    if (auto it = hosts_.find(id); it != hosts_.end()) out.emplace_back(id, it->second.claim);
  return out;
}

// Gathers the nodes this one shares relayed viewers with, in both directions: those whose hosts
// serve viewers here, and those whose viewers are served here. The set removes duplicates, and the
// order of the result means nothing.
std::vector<std::string> Hub::relay_nodes() {
  // Viewers of other nodes whose sessions ended here are forgotten now.
  std::erase_if(remote_, [](const auto& entry) { return static_cast<RemotePeer&>(*entry.second).closed(); });
  std::unordered_set<std::string> nodes;
  // An entry whose lookup has not answered yet has no node and is passed over.
  for (const auto& [serial, relayed] : relayed_)
    if (!relayed.node.empty()) nodes.insert(relayed.node);
  for (const auto& [key, peer] : remote_) nodes.insert(Bus::node_of(key));
  return {nodes.begin(), nodes.end()};
}

// Repeats the claims made at registration, for every host at once and not by slice. It uses bus_
// without a test, so a bus must be set.
void Hub::announce_hosts() {
  for (const auto& [id, host] : hosts_) bus_->claim(id, host.claim);
  if (!hosts_.empty()) server_log("bus: announced {} hosts", hosts_.size());
}

// Forgets everything tied to nodes that have gone, differently for each direction: viewers here
// lose their relay entry but keep their socket, while viewers there are treated as closed, which
// ends their sessions and tells the hosts.
void Hub::nodes_gone(const std::vector<std::string>& nodes) {
  const std::unordered_set<std::string> gone(nodes.begin(), nodes.end());
  // Viewers here whose host's node went: sessions under way carry on between the peers, so
  // their sockets stay open, with nothing more to relay.
  std::erase_if(relayed_, [&](const auto& entry) { return gone.contains(entry.second.node); });
  // The peers are gathered first and closed afterwards, so that on_closed, which changes sessions
  // and hosts, does not run inside the walk over remote_.
  std::vector<std::shared_ptr<Peer>> orphans;
  for (const auto& [key, peer] : remote_)
    if (gone.contains(Bus::node_of(key))) orphans.push_back(peer);
  for (const auto& peer : orphans) on_closed(peer);
  std::erase_if(remote_, [&](const auto& entry) { return gone.contains(Bus::node_of(entry.first)); });
  for (const auto& node : nodes) server_log("bus: node {} is gone", node);
}

// Takes one message from another node. In "send" and "close" the number s is the serial of a
// viewer socket on this node; in "open", "msg" and "gone" it is the sender's own socket number and
// has a meaning only together with "from".
void Hub::on_bus_message(const json& message) {
  const auto kind = text_member(message, "k");
  auto socket_it = message.find("s");
  // A missing, negative or non-integer number becomes 0, which on_remote refuses.
  const std::uint64_t socket =
      socket_it != message.end() && socket_it->is_number_unsigned() ? socket_it->get<std::uint64_t>() : 0;
  if (kind == "send" || kind == "close") {
    auto it = relayed_.find(socket);
    // The viewer may have left while the message was on its way, so an unknown serial is no error.
    if (it == relayed_.end()) return;
    if (kind == "send") {
      auto text = text_member(message, "t");
      // Read until the offer, the one message the viewer's own sending depends on.
      if (!it->second.offered) {
        const auto sent = signalling::read_to_viewer(text, kMaxMessageNesting);
        it->second.offered = sent && std::holds_alternative<to_viewer::Offer>(*sent);
      }
      return it->second.peer->send(std::move(text));
    }
    // The peer is copied out because erasing the entry destroys the one it holds. With the entry
    // gone and the role reset, the socket's later close finds nothing to do and sends no "gone"
    // back to the node that asked for the close.
    auto peer = it->second.peer;
    relayed_.erase(it);
    peer->role = Peer::Role::unknown;
    peer->close_after_send();
  } else if (kind == "open" || kind == "msg" || kind == "gone") {
    on_remote(text_member(message, "from"), socket, message);
  } else if (kind == "drop") {
    // The host registered again on another node: the newest registration is the one.
    const auto device_id = text_member(message, "id");
    // The claim is compared as well as the ID. A late drop meant for an earlier registration then
    // leaves alone a host that has since registered here again under a new claim.
    auto it = hosts_.find(device_id);
    if (it != hosts_.end() && it->second.claim == text_member(message, "claim"))
      drop_host(device_id, "registered again through another node");
  }
}

// Stands in for the socket layer for viewers held by other nodes: "open" makes a peer and passes
// on its first message, "msg" passes on a later one and "gone" is its close. From on_message
// onwards such a viewer takes the same path as a local one.
void Hub::on_remote(const std::string& node, std::uint64_t socket, const json& message) {
  if (node.empty() || socket == 0) return;
  const auto key = remote_key(node, socket);
  const auto kind = text_member(message, "k");
  auto it = remote_.find(key);
  if (kind == "open") {
    // A repeated open is ignored, so a session under way is not replaced by a fresh peer.
    if (it != remote_.end()) return;
    auto peer = std::make_shared<RemotePeer>(*bus_, node, socket);
    peer->address = text_member(message, "a");
    it = remote_.emplace(key, peer).first;
  }
  if (it == remote_.end()) return;
  // This copy keeps the peer alive to the end of the call, even when its entry in remote_ is
  // erased.
  auto peer = it->second;
  if (kind == "gone") {
    on_closed(peer);
    remote_.erase(key);
    return;
  }
  // An "open" gets here too: its text is the viewer's connect, which on_first reads.
  on_message(peer, text_member(message, "t"));
  if (static_cast<RemotePeer&>(*peer).closed()) remote_.erase(key);
}

// Parks the viewer in relayed_ and asks the bus which node has the host. Frames that come before
// the answer collect in pending behind the connect itself, which is stored first so that it can
// travel in the "open".
void Hub::relay_connect(const std::shared_ptr<Peer>& peer, const to_server::Connect& message) {
  peer->role = Peer::Role::relayed;
  relayed_[peer->serial] = Relayed{peer, {}, {signalling::to_text(ToServer(message))}};
  bus_->lookup(
      {message.device_id}, [this, serial = peer->serial, message](std::optional<std::vector<std::string>> nodes) {
        // The callback holds the serial and not the peer: a missing entry is how it learns that
        // the viewer has left, and nothing is opened on the other node.
        auto it = relayed_.find(serial);
        if (it == relayed_.end()) return;  // its socket closed meanwhile
        // One ID was asked, so an answer of another length counts as no node, as does a failed
        // lookup.
        const auto node = nodes && nodes->size() == 1 ? nodes->front() : std::string();
        if (node.empty() || node == bus_->node()) {
          // Online nowhere else: answered here, as by a node of its own.
          auto peer = it->second.peer;
          relayed_.erase(it);
          peer->role = Peer::Role::unknown;
          return on_viewer_connect(peer, message);
        }
        auto& relayed = it->second;
        relayed.node = node;
        // Once node is set, new frames go straight to the bus. The waiting ones are sent within
        // this same callback, so they stay ahead of those in order.
        auto pending = std::move(relayed.pending);
        bus_->send(node, {{"k", "open"},
                          {"from", bus_->node()},
                          {"s", serial},
                          {"a", relayed.peer->address},
                          {"t", std::move(pending.front())}});
        // Starts at 1 because the connect went out with the "open".
        for (std::size_t i = 1; i < pending.size(); ++i)
          bus_->send(node, {{"k", "msg"}, {"from", bus_->node()}, {"s", serial}, {"t", std::move(pending[i])}});
      });
}

// A budget that refills with time: two idle seconds add twice kRelayBytesPerSecond, up to a
// ceiling of kRelayBurstBytes. A refusal takes nothing but keeps the refill. A frame larger than
// the ceiling is refused however long the viewer has waited.
bool Hub::BusBudget::take(std::size_t size) {
  const auto now = std::chrono::steady_clock::now();
  const double elapsed = std::chrono::duration<double>(now - updated).count();
  updated = now;
  bytes = std::min<double>(kRelayBurstBytes, bytes + elapsed * kRelayBytesPerSecond);
  if (bytes < static_cast<double>(size)) return false;
  bytes -= static_cast<double>(size);
  return true;
}

// Handles a frame from a local viewer whose host is, or is being looked for, on another node. It
// is filtered until the offer, charged to the budget, then either held or sent over the bus.
void Hub::on_relayed_message(const std::shared_ptr<Peer>& peer, std::string_view text) {
  auto it = relayed_.find(peer->serial);
  if (it == relayed_.end()) return;  // its host's node went; nothing more to relay
  auto& relayed = it->second;
  if (!relayed.offered) {
    // Before the host's offer the host's node drops a viewer's answer and candidates
    // unread (see on_viewer_message): they need not cross the bus.
    const auto message = signalling::read_to_server(text, kMaxMessageNesting);
    if (too_deep(message)) server_log("message from {} dropped: nested deeper than any message of ours", peer->address);
    if (not_ours(message)) return;
    // A message of a type the server does not read fails this test and goes on, so it still counts
    // against the budget.
    if (message &&
        (std::holds_alternative<to_server::Answer>(*message) || std::holds_alternative<to_server::Ice>(*message)))
      return;
  }
  if (!relayed.budget.take(text.size())) {
    // Without a node the lookup is still open, and erasing the entry is enough to stop it. With
    // one, the other node must hear of the end or it would keep the session waiting.
    if (!relayed.node.empty()) bus_->send(relayed.node, {{"k", "gone"}, {"from", bus_->node()}, {"s", peer->serial}});
    relayed_.erase(it);
    server_log("relayed viewer from {} dropped: it sends faster than its budget on the bus", peer->address);
    peer->role = Peer::Role::unknown;
    return refuse(peer, kTooManyAttemptsText);
  }
  if (relayed.node.empty()) {
    // The connect counts towards this limit. Frames beyond it are dropped without a word to the
    // viewer.
    if (relayed.pending.size() < kMaxRelayPending) relayed.pending.emplace_back(text);
    return;
  }
  bus_->send(relayed.node, {{"k", "msg"}, {"from", bus_->node()}, {"s", peer->serial}, {"t", std::string(text)}});
}

// The text is queued before the close is asked for, so that the peer learns why it was turned
// away.
void Hub::refuse(const std::shared_ptr<Peer>& peer, HubText message) {
  peer->send(signalling::to_text(signalling::Error{message.text()}));
  peer->close_after_send();
}

// The entry point for frames of local and remote sockets alike. Relayed and registering sockets
// are dealt with before parsing: the first has its own filter, and the second has no role yet to
// judge a message by.
void Hub::on_message(const std::shared_ptr<Peer>& peer, std::string_view text) {
  if (peer->role == Peer::Role::relayed) return on_relayed_message(peer, text);
  if (peer->role == Peer::Role::registering) {
    auto it = registering_.find(peer->serial);
    // Held frames are kept unread and replayed by on_device_bound in the order they came. Those
    // beyond the limit are lost.
    if (it != registering_.end() && it->second.held.size() < kMaxRelayPending) it->second.held.emplace_back(text);
    return;
  }
  const auto read = signalling::read_to_server(text, kMaxMessageNesting);
  if (too_deep(read)) server_log("message from {} dropped: nested deeper than any message of ours", peer->address);
  if (not_ours(read)) return;
  // A type the server does not read refuses a first message and is ignored later.
  const ToServer* message = read ? &*read : nullptr;
  switch (peer->role) {
    case Peer::Role::unknown:
      on_first(peer, message);
      break;
    case Peer::Role::host:
      if (message) on_host_message(peer, *message);
      break;
    case Peer::Role::viewer:
      if (message) on_viewer_message(peer, *message);
      break;
    case Peer::Role::presence:
      if (auto* presence = message ? std::get_if<to_server::Presence>(message) : nullptr) on_presence(peer, *presence);
      break;
    case Peer::Role::relayed:
    case Peer::Role::registering:
      break;
  }
}

// Settles what a socket is for. A null message means a type the server does not read, which ends
// in the same refusal as a known type that may not come first.
void Hub::on_first(const std::shared_ptr<Peer>& peer, const ToServer* message) {
  if (auto* m = message ? std::get_if<to_server::Register>(message) : nullptr) return on_register(peer, *m);
  if (auto* m = message ? std::get_if<to_server::Connect>(message) : nullptr) {
    // A host online on another node is reached there; one here, or nowhere, is answered here.
    if (bus_ && bus_->up() && is_device_id(m->device_id) && !hosts_.contains(m->device_id))
      return relay_connect(peer, *m);
    return on_viewer_connect(peer, *m);
  }
  if (auto* m = message ? std::get_if<to_server::Presence>(message) : nullptr) {
    peer->role = Peer::Role::presence;
    return on_presence(peer, *m);
  }
  // A ping leaves the role unknown, so a socket may send some before it says what it is.
  if (message && std::holds_alternative<to_server::Ping>(*message)) return;
  server_log("socket from {} refused: the first message must be register, connect or presence", peer->address);
  refuse(peer, kNotUnderstood);
}

// Starts a registration that goes through the device store in up to three steps:
// on_device_visited, on_device_known and on_device_bound. A known device with its own key skips
// the middle one. The identity is checked first, so malformed IDs and keys reach neither the store
// nor the limits.
void Hub::on_register(const std::shared_ptr<Peer>& peer, const to_server::Register& message) {
  Registration registration{message.device_id, message.device_key, message.name, message.version, peer->address};
  if (!is_device_id(registration.device_id) || !is_device_key(registration.device_key)) {
    server_log("register refused from {}: malformed identity", peer->address);
    return refuse(peer, kNotUnderstood);
  }
  // The store answers on a worker; meanwhile the socket is neither unknown nor a host.
  peer->role = Peer::Role::registering;
  registering_[peer->serial] = Registering{peer, {}};
  // A known host with its own key, nearly every registration, costs the store one statement.
  devices_.post(
      executor_, [registration](DeviceStore& store) { return store.visit(registration.visit()); },
      [this, serial = peer->serial, registration](Result<bool> visited) mutable {
        on_device_visited(serial, std::move(registration), std::move(visited));
      });
}

void Hub::on_device_visited(std::uint64_t serial, Registration registration, Result<bool> visited) {
  auto it = registering_.find(serial);
  if (it == registering_.end()) return;  // its socket closed meanwhile
  if (!visited) return registration_failed(it->second.peer, registration, visited.error());
  // The visit already proved that the key belongs to the ID, so true is handed on as the result of
  // a bind that is not needed.
  if (*visited) return on_device_bound(serial, std::move(registration), true);
  // Unknown, or bound to another key: a new ID counts against its address first.
  devices_.post(
      executor_, [id = registration.device_id](DeviceStore& store) { return store.is_bound(id); },
      [this, serial, registration = std::move(registration)](Result<bool> known) mutable {
        on_device_known(serial, std::move(registration), std::move(known));
      });
}

void Hub::on_device_known(std::uint64_t serial, Registration registration, Result<bool> known) {
  auto it = registering_.find(serial);
  if (it == registering_.end()) return;  // its socket closed meanwhile
  auto peer = it->second.peer;
  if (!known) return registration_failed(peer, registration, known.error());
  // The order of the test matters: a known ID does not spend the allowance for new devices. Such
  // an ID with the wrong key still goes on to bind, whose false answer leads to the refusal in
  // on_device_bound.
  if (!*known && !limits_.take(kNewDevices, peer->address)) {
    registering_.erase(it);
    server_log("register refused device={} from={}: too many new devices from this address", registration.device_id,
               peer->address);
    return refuse(peer, kTooManyNewDevices);
  }
  devices_.post(
      executor_, [registration](DeviceStore& store) { return store.bind(registration.visit()); },
      [this, serial, registration](Result<bool> bound) mutable {
        on_device_bound(serial, std::move(registration), std::move(bound));
      });
}

// The entry is erased before the refusal, so frames still held for this socket are dropped with
// it. The log gets the store's error, the device a general text.
void Hub::registration_failed(const std::shared_ptr<Peer>& peer, const Registration& registration, const Error& error) {
  registering_.erase(peer->serial);
  server_log("register of {} from {} failed: {}", registration.device_id, peer->address, error.to_string());
  refuse(peer, "The server could not record this device. Try again later.");
}

// The last step of a registration, where the socket becomes a host. A failed store call and an ID
// bound to another key both end here with a refusal.
void Hub::on_device_bound(std::uint64_t serial, Registration registration, Result<bool> bound) {
  auto it = registering_.find(serial);
  if (it == registering_.end()) return;
  auto peer = it->second.peer;
  if (!bound) return registration_failed(peer, registration, bound.error());
  // The held frames are moved out first because the erase destroys the entry that owns them.
  auto held = std::move(it->second.held);
  registering_.erase(it);
  if (!*bound) {
    server_log("register refused device={} from={}: the ID is bound to another key", registration.device_id,
               peer->address);
    return refuse(peer, "This device ID is registered to another device.");
  }
  const auto& device_id = registration.device_id;
  // The old host must go before its entry is overwritten. Otherwise its sessions would stay in
  // viewers_, its claim would not be released and its socket would stay open as a host.
  if (hosts_.contains(device_id)) drop_host(device_id, "replaced by a new registration");
  peer->role = Peer::Role::host;
  peer->device_id = device_id;
  auto& host = hosts_[device_id] = Host{peer, registration.name, registration.version, {}};
  // Hosts are dealt out to the slices in turn, which keeps the slices of similar size. The number
  // is stored in the host so that drop_host can take the ID out of the right one.
  host.renewal_slice = next_renewal_slice_;
  next_renewal_slice_ = (next_renewal_slice_ + 1) % renewal_slices_.size();
  renewal_slices_[host.renewal_slice].insert(device_id);
  if (bus_) {
    // The serial sets apart two registrations of one device on one node, which is what the claim
    // comparison for a "drop" relies on.
    host.claim = fmt::format("{} {}", bus_->node(), peer->serial);
    bus_->claim(device_id, host.claim);
  }
  peer->send(signalling::to_text(ToHost(to_host::Registered{ice_servers_for(settings_, device_id), std::nullopt})));
  server_log("host online device={} from={} version={}", device_id, peer->address, loggable(registration.version, 40));
  // What the host sent while it was being registered, in order.
  for (const auto& text : held) {
    // A replayed message can cost the socket its role. The rest must then not be read, or they
    // would be taken for the first messages of a new socket.
    if (peer->role != Peer::Role::host) break;
    on_message(peer, text);
  }
}

// Takes a host offline and ends its sessions. device_id is used after the entry is erased, so
// callers must not pass the key stored in hosts_ itself.
void Hub::drop_host(const std::string& device_id, std::string_view reason) {
  auto it = hosts_.find(device_id);
  if (it == hosts_.end()) return;
  // The host is moved out and erased before its sessions end. finish_session then finds no host,
  // so it neither removes sids from the set walked below nor sends anything to the host that is
  // leaving.
  auto host = std::move(it->second);
  hosts_.erase(it);
  renewal_slices_[host.renewal_slice].erase(device_id);
  if (bus_ && !host.claim.empty()) bus_->release(device_id, host.claim);
  const ToViewer went_offline = to_viewer::End{std::string(kWentOfflineText.text())};
  for (const auto& sid : host.sids) finish_session(sid, &went_offline, false, kWentOfflineText.text());
  if (accounts_) accounts_->host_offline(device_id);
  host.peer->role = Peer::Role::unknown;  // its socket's close must not touch a successor
  host.peer->close_after_send();
  server_log("host offline device={} from={}: {}", device_id, host.peer->address, reason);
}

// Handles a frame from a registered host: account and support requests go to the accounts, the
// others act on one session named by its sid.
void Hub::on_host_message(const std::shared_ptr<Peer>& peer, const ToServer& message) {
  auto host_it = hosts_.find(peer->device_id);
  // The device may have been registered again through another socket. The old one must not act for
  // its successor.
  if (host_it == hosts_.end() || host_it->second.peer != peer) return;
  auto& host = host_it->second;
  // The account legs answer once the store has: a socket closed or replaced by then drops the answer.
  auto answer = [peer](const ToHost& message) { peer->send(signalling::to_text(message)); };
  if (auto* m = std::get_if<to_server::Account>(&message)) {
    if (!accounts_) return answer(to_host::Account{});
    accounts_->host_account(peer->device_id, host.name, m->token, std::move(answer));
    return;
  }
  if (auto* m = std::get_if<to_server::Support>(&message)) {
    if (!accounts_) return answer(to_host::Support{});
    accounts_->host_support(peer->device_id, host.name, m->code, m->note, peer->address, std::move(answer));
    return;
  }
  const std::string* named = sid_of(message);
  if (!named) return;
  const std::string sid = *named;
  // A host can touch its own sessions only, even if it names the sid of another host's viewer.
  if (!host.sids.contains(sid)) return;  // not one of this host's sessions
  auto viewer_it = viewers_.find(sid);
  if (viewer_it == viewers_.end()) return;
  auto& viewer = viewer_it->second;
  if (auto* m = std::get_if<to_server::Offer>(&message)) {
    if (!m->sdp) return;
    auto offer = signalling::to_text(ToViewer(to_viewer::Offer{*m->sdp, viewer.ice_servers}));
    // The offer and the held candidates leave together, so they are charged to the budget as one
    // amount.
    std::size_t size = offer.size();
    for (const auto& candidate : viewer.early_candidates) size += candidate.size();
    // A false answer means the session has been finished and the viewer reference is dead, so
    // nothing may follow but the return.
    if (!host_within_bus_budget(sid, viewer, size)) return;
    viewer.peer->send(std::move(offer));
    // A host may send further offers in a session; the accounts are told of the start at the first
    // one.
    if (!viewer.offer_sent && accounts_) accounts_->session_started(sid);
    viewer.offer_sent = true;
    // Candidates that came before the offer follow it here, in the order the host sent them.
    for (auto& candidate : viewer.early_candidates) viewer.peer->send(std::move(candidate));
    // The viewer's share of the host's total is given back and then set to zero. Without the
    // second step finish_session would subtract it again.
    host.early_bytes -= viewer.early_bytes;
    viewer.early_bytes = 0;
    // Swapping with an empty vector frees the storage as well, which clear would keep for the
    // length of the session.
    std::vector<std::string>().swap(viewer.early_candidates);
    // The host took this viewer in: its address has its whole budget of attempts again.
    limits_.forgive(kWrongPasswords, budget_key(viewer.device_id, viewer.peer->address));
  } else if (auto* m = std::get_if<to_server::Ice>(&message)) {
    if (!m->candidate) return;
    auto ice = signalling::to_text(ToViewer(to_viewer::Ice{*m->candidate}));
    if (viewer.offer_sent) {
      if (host_within_bus_budget(sid, viewer, ice.size())) viewer.peer->send(std::move(ice));
      return;
    }
    // Held candidates are counted by the candidate's own text.
    const auto size = dump(*m->candidate).size();
    // Three limits hold at once: the number of candidates per viewer, their bytes per viewer and
    // the bytes of all the host's viewers. A candidate that breaks one is dropped and the session
    // goes on.
    if (viewer.early_candidates.size() < kMaxEarlyCandidates && viewer.early_bytes + size <= kMaxEarlyCandidateBytes &&
        host.early_bytes + size <= kMaxEarlyBytesPerHost) {
      viewer.early_bytes += size;
      host.early_bytes += size;
      viewer.early_candidates.push_back(std::move(ice));
    }
  } else if (auto* m = std::get_if<to_server::Reject>(&message)) {
    // on_viewer_connect charged this attempt as a wrong password in advance. Another reason for
    // the rejection returns that one attempt, while a wrong password leaves it spent. This must
    // come before finish_session, which destroys the viewer.
    if (m->reason != kWrongPasswordReason)
      limits_.give_back(kWrongPasswords, budget_key(viewer.device_id, viewer.peer->address));
    const ToViewer reject = to_viewer::Reject{m->reason};
    finish_session(sid, &reject, false, fmt::format("rejected by host: {}", m->reason));
  } else if (auto* m = std::get_if<to_server::End>(&message)) {
    const ToViewer end = to_viewer::End{m->reason.empty() ? std::nullopt : std::optional(m->reason)};
    finish_session(sid, &end, false, fmt::format("ended by host: {}", m->reason));
  }
}

// Admits a viewer to a host on this node. The wrong-password budget is the last check, so a
// request refused by an earlier one does not spend it.
void Hub::on_viewer_connect(const std::shared_ptr<Peer>& peer, const to_server::Connect& message) {
  const auto& device_id = message.device_id;
  // The attempt is charged before the device is looked up, so asking for offline or made-up IDs
  // uses up the allowance too.
  if (!limits_.take(connects_, peer->address)) {
    server_log("connect refused device={} from={}: too many attempts", loggable(device_id, 9), peer->address);
    return refuse(peer, kTooManyConnects);
  }
  // A malformed ID gets the same answer as one that is offline or unknown.
  auto host_it = is_device_id(device_id) ? hosts_.find(device_id) : hosts_.end();
  if (host_it == hosts_.end()) {
    server_log("connect refused device={} from={}: offline or unknown", loggable(device_id, 9), peer->address);
    return refuse(peer, kOfflineText);
  }
  auto& host = host_it->second;
  // The sessions under way count here as well as the waiting ones.
  if (host.sids.size() >= kMaxViewersPerHost) {
    server_log("connect refused device={} from={}: too many sessions waiting", device_id, peer->address);
    return refuse(peer, "Too many attempts to reach this device. Wait a minute, then try again.");
  }
  const auto waiting = waiting_from(host, peer->address);
  if (waiting >= kMaxWaitingPerAddress) {
    server_log("connect refused device={} from={}: {} requests from this address waiting", device_id, peer->address,
               waiting);
    return refuse(peer, kTooManyWaiting);
  }
  // Every request counts as a wrong password until the host answers otherwise: a viewer
  // that leaves before the answer must not escape its budget.
  if (!limits_.take(kWrongPasswords, budget_key(device_id, peer->address))) {
    server_log("connect refused device={} from={}: too many wrong passwords", device_id, peer->address);
    return refuse(peer, kTooManyWrongPasswords);
  }
  auto client = message.client;
  if (client != "windows" && client != "web") client = "web";
  const auto sid = new_sid();
  peer->role = Peer::Role::viewer;
  peer->device_id = device_id;
  peer->sid = sid;
  // The sid goes into viewers_ here and into the host's sids below. The two must change together,
  // since messages from the host are checked against both.
  auto& viewer = viewers_[sid] = Viewer{peer, device_id, ice_servers_for(settings_, "viewer-" + sid), false, {}, 0};
  if (dynamic_cast<RemotePeer*>(peer.get())) viewer.bus_budget = BusBudget{};
  host.sids.insert(sid);
  const auto& password = message.password;
  // The password goes to the host, which checks it; the server keeps no copy.
  to_host::Connect connect{sid,          peer->address, ice_servers_for(settings_, device_id),
                           std::nullopt, std::nullopt,  password};
  // A signed-in viewer with an empty password is vouched for to the account's own
  // computers and to devices waiting on its support desk; the host decides the rest. The
  // host hears of the viewer once its token is looked up, if the session is still there.
  auto send_connect = [this, sid, connect = std::move(connect)](account::ViewerAdmission admission) mutable {
    // With accounts the token lookup may answer late, so both the session and its place at the
    // host are checked again. A host that registered anew meanwhile does not have this sid and is
    // not told of it.
    auto viewer = viewers_.find(sid);
    if (viewer == viewers_.end()) return;
    auto host = hosts_.find(viewer->second.device_id);
    if (host == hosts_.end() || !host->second.sids.contains(sid)) return;
    connect.account = std::move(admission.account);
    connect.support = std::move(admission.support);
    host->second.peer->send(signalling::to_text(ToHost(connect)));
  };
  if (accounts_)
    accounts_->viewer_connect(sid, device_id, message.token, password.empty(), client, std::move(send_connect));
  else
    send_connect({});
  // Tells the viewer that its request is waiting, whether or not the token lookup has answered
  // yet.
  peer->send(signalling::to_text(ToViewer(to_viewer::Pending{})));
  server_log("connect sid={} device={} from={} client={}", sid, device_id, peer->address, client);
}

// Handles a frame from an admitted viewer. Answers and candidates go to the host under the
// viewer's own sid, taken from the socket and not from the message, so a viewer cannot speak for
// another session.
void Hub::on_viewer_message(const std::shared_ptr<Peer>& peer, const ToServer& message) {
  auto viewer_it = viewers_.find(peer->sid);
  if (viewer_it == viewers_.end() || viewer_it->second.peer != peer) return;
  auto host_it = hosts_.find(viewer_it->second.device_id);
  if (host_it == hosts_.end()) return;
  auto& viewer = viewer_it->second;
  auto& host = host_it->second;
  // Before the host's offer a viewer has nothing to answer and no candidates of its own;
  // whatever it sends then waits for nobody and is not relayed.
  const auto* answer = std::get_if<to_server::Answer>(&message);
  const auto* ice = std::get_if<to_server::Ice>(&message);
  if ((answer || ice) && !viewer.offer_sent) return;
  if (answer) {
    if (!answer->sdp) return;
    auto text = signalling::to_text(ToHost(to_host::Answer{peer->sid, *answer->sdp}));
    // If room_at_host returns false, this viewer's session has just been ended and its reference
    // must not be used again.
    if (room_at_host(host, peer->sid, viewer, text.size())) host.peer->send(std::move(text));
  } else if (ice) {
    if (!ice->candidate) return;
    auto text = signalling::to_text(ToHost(to_host::Ice{peer->sid, *ice->candidate}));
    if (room_at_host(host, peer->sid, viewer, text.size())) host.peer->send(std::move(text));
  } else if (std::holds_alternative<to_server::End>(message)) {
    finish_session(peer->sid, nullptr, true, "ended by viewer");
  } else if (std::holds_alternative<to_server::Connect>(message)) {
    const ToViewer error = signalling::Error{kNotUnderstood.text()};
    finish_session(peer->sid, &error, true, "viewer sent a second connect");
  }
}

// The one place where a session leaves viewers_. A sid already gone returns at once, so ending
// twice does no harm. References to the viewer die here, and sid must not refer to the string
// inside the host's own set, because it is still logged after that is erased.
void Hub::finish_session(const std::string& sid, const ToViewer* to_viewer, bool tell_host, std::string_view reason) {
  auto viewer_it = viewers_.find(sid);
  if (viewer_it == viewers_.end()) return;
  auto viewer = std::move(viewer_it->second);
  viewers_.erase(viewer_it);
  if (accounts_) accounts_->session_ended(sid);
  if (auto host_it = hosts_.find(viewer.device_id); host_it != hosts_.end()) {
    host_it->second.sids.erase(sid);
    // Candidates still held for this viewer go with it, so their bytes are taken off the host's
    // total.
    host_it->second.early_bytes -= viewer.early_bytes;
    // Callers pass false when the host ended the session itself or is leaving.
    if (tell_host) host_it->second.peer->send(signalling::to_text(ToHost(to_host::End{sid})));
  }
  if (to_viewer) viewer.peer->send(signalling::to_text(*to_viewer));
  viewer.peer->role = Peer::Role::unknown;
  viewer.peer->close_after_send();
  server_log("end sid={} device={} from={}: {}", sid, viewer.device_id, viewer.peer->address, loggable(reason));
}

// Viewers on this node have no bus budget, so for them the answer is true at once. For a remote
// one, false means that the session is finished and the viewer destroyed.
bool Hub::host_within_bus_budget(const std::string& sid, Viewer& viewer, std::size_t size) {
  if (!viewer.bus_budget || viewer.bus_budget->take(size)) return true;
  // What it has not sent waits in Redis and in the other node, ahead of every other
  // message relayed there.
  const ToViewer error = signalling::Error{kTooManyAttemptsText.text()};
  finish_session(sid, &error, true, "host sends this viewer faster than its budget on the bus");
  return false;
}

// Decides whether a viewer's message may be queued at the host, and ends the session that fills
// the queue most. A round lasts until the queue is seen empty: a viewer that sent 300 bytes in
// round 4 starts from 0 with its first message in round 5. The counts are therefore bytes sent
// during the round, not bytes still waiting.
bool Hub::room_at_host(Host& host, const std::string& sid, Viewer& viewer, std::size_t size) {
  const auto queued = host.peer->queued_bytes();
  if (queued == 0) ++host.queue_round;
  // Counts are reset when a viewer next sends, which saves a walk over all the viewers whenever a
  // round begins.
  if (viewer.queue_round != host.queue_round) {
    viewer.queue_round = host.queue_round;
    viewer.queued_at_host = 0;
  }
  if (queued > kMaxViewerBytesQueuedAtHost) {
    std::string heaviest;
    std::size_t most = 0;
    for (const auto& other : host.sids) {
      auto it = viewers_.find(other);
      // A viewer that has not sent in this round still carries an old count, which must not be
      // held against it.
      if (it == viewers_.end() || it->second.queue_round != host.queue_round) continue;
      if (it->second.queued_at_host > most) {
        most = it->second.queued_at_host;
        // Copied, because finish_session erases the sid from the set this loop walks. The session
        // is ended after the loop for the same reason.
        heaviest = other;
      }
    }
    // If no single viewer has a large share, nobody is ended and the message still goes out, so
    // the limit on the queue is not a hard one.
    if (most >= kViewerShareOfHostQueue) {
      const ToViewer error = signalling::Error{kTooManyAttemptsText.text()};
      finish_session(heaviest, &error, true, "viewer sends faster than its host reads");
      if (heaviest == sid) return false;
    }
  }
  viewer.queued_at_host += size;
  return true;
}

// Counts the sessions from one address that have had no offer yet. It walks the host's own sids,
// whose number on_viewer_connect keeps within kMaxViewersPerHost.
std::size_t Hub::waiting_from(const Host& host, const std::string& address) const {
  std::size_t waiting = 0;
  for (const auto& sid : host.sids) {
    auto it = viewers_.find(sid);
    if (it != viewers_.end() && !it->second.offer_sent && it->second.peer->address == address) ++waiting;
  }
  return waiting;
}

// Answers which of the asked devices are online. Devices that are offline, unknown or malformed
// are just left out of the list, and the socket may ask again.
void Hub::on_presence(const std::shared_ptr<Peer>& peer, const to_server::Presence& message) {
  const auto& ids = message.ids;
  if (!ids) {
    server_log("presence refused from {}: no list of device IDs", peer->address);
    return refuse(peer, kNotUnderstood);
  }
  static_assert(kMaxPresenceIds == 100, "the refusal below names the limit");
  if (ids->size() > kMaxPresenceIds) return refuse(peer, "Too many devices in one presence query (at most 100).");
  // Socket numbers are each node's own.
  const auto socket_key = bus_ ? fmt::format("{} {}", bus_->node(), peer->serial) : std::to_string(peer->serial);
  // The cost is one unit per listed ID, repeated and null ones included: a query of 30 takes 30
  // from the socket's allowance and 30 from the address's.
  const auto cost = static_cast<unsigned>(ids->size());
  if (!limits_.take(kPresencePerSocket, socket_key, cost) || !limits_.take(kPresencePerAddress, peer->address, cost)) {
    server_log("presence refused from {}: too many IDs asked this minute", peer->address);
    return refuse(peer, kTooManyConnects);
  }
  std::vector<std::string> online;
  std::vector<std::string> elsewhere;
  for (const auto& id : *ids) {
    if (!id) continue;
    if (hosts_.contains(*id))
      online.push_back(*id);
    else if (bus_ && is_device_id(*id))
      elsewhere.push_back(*id);
  }
  auto answer = [](std::vector<std::string> online) {
    return signalling::to_text(ToViewer(to_viewer::Presence{std::move(online)}));
  };
  // IDs are put in elsewhere only when a bus is set, so bus_ is not null once the first test has
  // failed.
  if (elsewhere.empty() || !bus_->up()) return peer->send(answer(std::move(online)));
  // The directory knows the hosts of every node.
  bus_->lookup(elsewhere, [peer, elsewhere, online = std::move(online),
                           answer](std::optional<std::vector<std::string>> nodes) mutable {
    // The nodes stand in the order of the IDs asked, with an empty name for a host that is
    // nowhere. Asked for B and C, an answer of {"n2", ""} adds B alone. If the lookup fails, the
    // viewer still gets the hosts known here.
    if (nodes) {
      for (std::size_t i = 0; i < elsewhere.size(); ++i)
        if (!(*nodes)[i].empty()) online.push_back(elsewhere[i]);
    }
    peer->send(answer(std::move(online)));
  });
}

// Called when a socket closes, and for remote viewers when their node reports it or goes away.
// Entries are compared with the peer before they are touched, so a late close does not end what a
// newer socket has taken over.
void Hub::on_closed(const std::shared_ptr<Peer>& peer) {
  if (peer->role == Peer::Role::host) {
    auto it = hosts_.find(peer->device_id);
    if (it != hosts_.end() && it->second.peer == peer) drop_host(peer->device_id, "socket closed");
  } else if (peer->role == Peer::Role::viewer) {
    auto it = viewers_.find(peer->sid);
    if (it != viewers_.end() && it->second.peer == peer)
      finish_session(peer->sid, nullptr, true, "viewer socket closed");
  } else if (peer->role == Peer::Role::registering) {
    registering_.erase(peer->serial);
  } else if (peer->role == Peer::Role::relayed) {
    auto it = relayed_.find(peer->serial);
    if (it != relayed_.end() && it->second.peer == peer) {
      if (!it->second.node.empty())
        bus_->send(it->second.node, {{"k", "gone"}, {"from", bus_->node()}, {"s", peer->serial}});
      relayed_.erase(it);
    }
  }
  // With the role reset, a second call for the same peer does nothing.
  peer->role = Peer::Role::unknown;
}

// A device that is not online on this node is passed over without an error.
void Hub::send_to_host(const std::string& device_id, const ToHost& message) {
  if (auto it = hosts_.find(device_id); it != hosts_.end()) it->second.peer->send(signalling::to_text(message));
}

// Versions are compared for equality only, so a host with a newer version than the feed's is told
// as well.
void Hub::announce_update(std::string_view version) {
  std::size_t told = 0;
  const auto text = signalling::to_text(ToHost(to_host::UpdateNow{}));
  for (auto& [id, host] : hosts_) {
    if (host.version == version) continue;
    host.peer->send(text);
    ++told;
  }
  server_log("update feed now offers {}; told {} hosts", loggable(version, 40), told);
}

}  // namespace kestro::server
