#pragma once
// The bus between signalling nodes, on Redis: which node holds which online host, a
// channel per node for messages between them, and budgets counted for all nodes at once.
// Everything runs on the node's io_context; no call waits for Redis.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "limits.hpp"

namespace kestro::server {

// Where Redis listens: redis://HOST:PORT or unix:///PATH.
struct RedisAddress {
  std::string host;  // empty for a Unix socket
  int port = 6379;
  std::string socket_path;
};
Result<RedisAddress> parse_redis_url(std::string_view url);

class Bus {
 public:
  struct Handlers {
    // A message another node sent to this one.
    std::function<void(const nlohmann::json&)> message;
    // The bus is (again) connected: announce every host this node holds.
    std::function<void()> connected;
    // The directory entries (device ID, claim) of one of kClaimSlices slices of this node's
    // hosts, each host in one; a slice is renewed each node renewal, in turn.
    std::function<std::vector<std::pair<std::string, std::string>>(std::size_t slice)> claims;
    // Nodes this node has sockets relayed through: the ones found gone are passed back.
    std::function<std::vector<std::string>()> peers;
    std::function<void(const std::vector<std::string>&)> peers_gone;
  };
  // How long a node is held alive without renewing, and how often it renews.
  static constexpr std::chrono::milliseconds kNodeLifetime{3000};
  static constexpr std::chrono::milliseconds kNodeRenewal{1000};
  static constexpr std::chrono::milliseconds kClaimLifetime{60000};
  static constexpr std::chrono::milliseconds kClaimRenewal{20000};
  // Each claim is renewed once a kClaimRenewal, a slice of them at each node renewal: all at
  // once, a node's renewal held Redis, and every message the node relayed meanwhile, for
  // tens of milliseconds.
  static constexpr std::size_t kClaimSlices = kClaimRenewal / kNodeRenewal;
  static constexpr std::chrono::milliseconds kReconnectPause{500};
  // How long a node that relays sockets to this one may go without renewing before it is
  // held gone and its sockets' sessions are ended: a node held up for a few seconds (a
  // loaded machine, a burst of work) must not cost its viewers their sessions. Lookups
  // find its hosts offline from the moment its key expires.
  static constexpr std::chrono::milliseconds kNodeQuietLimit{10000};

  Bus(boost::asio::io_context& io, RedisAddress address);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  void start(Handlers handlers);
  // This node's name on the bus, new each start of the process.
  const std::string& node() const { return node_; }
  bool up() const;

  // Records that this node holds device_id under claim ("node serial"); done gets the claim
  // it replaced (empty when none). The replaced node is told to drop its host.
  void claim(const std::string& device_id, const std::string& claim);
  // Removes device_id's entry while it is still claim.
  void release(const std::string& device_id, const std::string& claim);
  // The node holding each ID ("" when none is online); nullopt while Redis is out of reach.
  void lookup(const std::vector<std::string>& ids, std::function<void(std::optional<std::vector<std::string>>)> done);
  void send(const std::string& node, const nlohmann::json& message);

  // Takes cost (negative: gives back) from key's budget of rate for all nodes; done gets
  // the tokens left, or nullopt while Redis is out of reach.
  void take(const Rate& rate, const std::string& key, int cost, std::function<void(std::optional<double>)> done);
  void forgive(const Rate& rate, const std::string& key);

  // The node named in a claim.
  static std::string node_of(std::string_view claim);

 private:
  class Client;
  void connect();
  void on_client_down();
  void on_client_up();
  void tick();
  void renew_claims(std::size_t slice);
  void check_peers();

  boost::asio::io_context& io_;
  RedisAddress address_;
  std::string node_;
  Handlers handlers_;
  std::unique_ptr<Client> commands_;
  std::unique_ptr<Client> subscriber_;
  struct Timers;
  std::unique_ptr<Timers> timers_;
  bool announced_ = false;
  bool stopping_ = false;
  bool resolve_failed_ = false;      // said once, until a lookup succeeds
  std::size_t failed_connects_ = 0;  // since the bus was last up
  // Nodes relayed to whose key was found expired, since when.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> quiet_since_;
};

// Budgets counted in Redis for all nodes. A decision never waits for Redis: it is made from
// this node's own buckets and what Redis last said of the key, and every take is sent on.
// Redis counts what every node admitted, into debt, so a node that was told of a debt waits
// it off: together the nodes admit the budget plus at most about one attempt per node that
// had not yet heard. While Redis is out of reach the node's own buckets decide.
class SharedRateLimits final : public RateLimits {
 public:
  explicit SharedRateLimits(Bus& bus) : bus_(bus) {}
  bool take(const Rate& rate, const std::string& key, unsigned cost = 1) override;
  bool has_budget(const Rate& rate, const std::string& key) override;
  void give_back(const Rate& rate, const std::string& key) override;
  void forgive(const Rate& rate, const std::string& key) override;

 private:
  using Clock = std::chrono::steady_clock;
  struct Shared {
    double tokens;  // what Redis last answered
    Clock::time_point updated;
    Clock::duration period;
    unsigned pending = 0;  // taken here since, not yet answered
  };
  // Tokens key has across nodes as far as this node knows.
  double shared_tokens(const Rate& rate, const std::string& name, Clock::time_point now);
  void send_take(const Rate& rate, const std::string& key, int cost);
  void sweep(Clock::time_point now);

  Bus& bus_;
  LocalRateLimits local_;
  std::unordered_map<std::string, Shared> shared_;  // by rate name and key
  Clock::time_point last_sweep_{};
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kestro::server
