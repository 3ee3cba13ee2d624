/*
 * Keeps the directory of online hosts, the messages between nodes and the shared budgets in Redis
 * through two hiredis connections on one io_context. One connection sends commands and the other
 * holds this node's subscription; when either is lost both are closed and tried again after a
 * pause, and the bus counts as up once Redis confirms the subscription. From then on a timer
 * renews this node's key, one slice of its claims, and the check on its peers. SharedRateLimits
 * decides at once from its local buckets and the last answers held, then sends each admitted take
 * to Redis, whose reply corrects the held figure.
 */
#include "bus.hpp"

#include <fmt/format.h>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/json_dump.hpp"
#include "server_log.hpp"

namespace kestro::server {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// A host key holds a claim and a node key holds "1", both with an expiry, so the entries of a node
// that stops renewing go by themselves. The "to:" prefix names a publish channel, not a key.
constexpr std::string_view kHostKey = "kestro:host:";
constexpr std::string_view kNodeKey = "kestro:node:";
constexpr std::string_view kChannel = "kestro:to:";
constexpr std::string_view kRateKey = "kestro:rate:";
// Claims renewed per command: Redis runs nothing else while a script runs.
constexpr std::size_t kRenewBatch = 100;

// Keeps a claim alive while it is this node's; puts it back when it has expired.
constexpr const char* kRenewScript = R"(
for i, key in ipairs(KEYS) do
  local now = redis.call('GET', key)
  if now == ARGV[i] then redis.call('PEXPIRE', key, ARGV[#ARGV])
  elseif not now then redis.call('SET', key, ARGV[i], 'PX', ARGV[#ARGV]) end
end
return 0)";

// Comparing and deleting in one script leaves no gap in which another node's new claim could be
// set and then deleted by mistake.
constexpr const char* kReleaseScript = R"(
if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end
return 0)";

// The node of each host, when that node is still alive.
constexpr const char* kLookupScript = R"(
local out = {}
for i, key in ipairs(KEYS) do
  local claim = redis.call('GET', key)
  local node = ''
  if claim then
    local name = string.match(claim, '^(%S+)')
    if name and redis.call('EXISTS', ARGV[1] .. name) == 1 then node = name end
  end
  out[i] = node
end
return out)";

// KEYS[1] is only the prefix of the node keys and the names follow as ARGV. The answer is one
// integer per name, in the same order, which is how check_peers matches them.
constexpr const char* kAliveScript = R"(
local out = {}
for i, name in ipairs(ARGV) do out[i] = redis.call('EXISTS', KEYS[1] .. name) end
return out)";

// A token bucket: ARGV capacity, period in ms, cost (negative gives back). A node has
// already admitted what it takes, so the bucket goes into debt (down to minus its capacity)
// rather than refusing: the nodes that hear of the debt wait it off. Answers the tokens
// left, as text (a Lua number would be cut to an integer).
constexpr const char* kTakeScript = R"(
local capacity = tonumber(ARGV[1])
local period = tonumber(ARGV[2])
local cost = tonumber(ARGV[3])
local time = redis.call('TIME')
local now = tonumber(time[1]) * 1000 + math.floor(tonumber(time[2]) / 1000)
local held = redis.call('HMGET', KEYS[1], 't', 'u')
local tokens = tonumber(held[1])
local updated = tonumber(held[2])
if not tokens then
  if cost < 0 then return tostring(capacity) end
  tokens = capacity
  updated = now
end
tokens = math.min(capacity, tokens + math.max(0, now - updated) * capacity / period)
tokens = math.max(-capacity, math.min(capacity, tokens - cost))
redis.call('HSET', KEYS[1], 't', tostring(tokens), 'u', now)
redis.call('PEXPIRE', KEYS[1], period)
return tostring(tokens))";

// Also the key of SharedRateLimits::shared_, so both sides name a bucket alike: rate "login" and
// key "a" give "kestro:rate:login:a".
std::string rate_key(const Rate& rate, const std::string& key) {
  return fmt::format("{}{}:{}", kRateKey, rate.name, key);
}

// A null, nil, error or integer reply gives an empty string, so callers treat empty as "no answer"
// or "no value" and cannot tell the two apart.
std::string reply_text(const redisReply* reply) {
  if (!reply || (reply->type != REDIS_REPLY_STRING && reply->type != REDIS_REPLY_STATUS)) return {};
  return std::string(reply->str, reply->len);
}

}  // namespace

Result<RedisAddress> parse_redis_url(std::string_view url) {
  RedisAddress address;
  if (url.starts_with("unix://")) {
    address.socket_path = std::string(url.substr(7));
    if (!address.socket_path.starts_with('/'))
      return fail("redis: a Unix socket needs an absolute path (unix:///PATH)");
    return address;
  }
  if (!url.starts_with("redis://")) return fail("redis: give redis://HOST:PORT or unix:///PATH");
  auto rest = url.substr(8);
  if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  if (rest.find('@') != std::string_view::npos) return fail("redis: a user or password in the URL is not supported");
  std::string_view host = rest;
  std::string_view port;
  // An IPv6 address has colons of its own, so the port is looked for only after the closing
  // bracket. Without brackets the last colon is taken as the start of the port.
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return fail("redis: unclosed [ in the address");
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return fail("redis: expected :PORT after the address");
      port = rest.substr(close + 2);
    }
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty()) return fail("redis: the URL names no host");
  address.host = std::string(host);
  if (!port.empty()) {
    int number = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    // Checking where the number ended refuses trailing characters such as "6379x"; the range check
    // refuses 0 and 65536.
    if (ec != std::errc() || end != port.data() + port.size() || number < 1 || number > 65535)
      return fail(fmt::format("redis: \"{}\" is not a port", port));
    address.port = number;
  }
  return address;
}

// One hiredis connection driven by the io_context: hiredis says when it wants to read or
// write, an Asio wait on its descriptor calls it back.
class Bus::Client {
 public:
  using Reply = std::function<void(redisReply*)>;
  // down is called when a connect fails or an open connection is lost, but not for close(), so the
  // owner can close a client without being called back.
  Client(asio::io_context& io, const RedisAddress& address, std::function<void()> up, std::function<void()> down)
      : io_(io), address_(address), up_(std::move(up)), down_(std::move(down)), descriptor_(io) {}
  ~Client() { close(); }

  bool connected() const { return context_ && connected_; }

  // host: the address of the Redis host as a numeric IP (unused for a Unix socket), so
  // that hiredis never waits on a name lookup.
  void connect(const std::string& host) {
    // An attempt or connection in progress is left as it is; close() must come first for a new
    // one.
    if (context_) return;
    context_ = address_.socket_path.empty() ? redisAsyncConnect(host.c_str(), address_.port)
                                            : redisAsyncConnectUnix(address_.socket_path.c_str());
    // hiredis can return a context that already carries an error. It still has to be freed, and
    // the failure is reported before connect() returns.
    if (!context_ || context_->err) {
      if (context_) redisAsyncFree(context_);
      context_ = nullptr;
      return lost();
    }
    context_->data = this;
    // Waits started for an earlier connection hold the old number and do nothing when they finish.
    ++generation_;
    // The descriptor and the hooks below must be in place before the connect callback is set:
    // hiredis asks for a write event at that point, and arm() ignores requests while the
    // descriptor is not open.
    descriptor_.assign(context_->c.fd);
    context_->ev.data = this;
    context_->ev.addRead = [](void* self) { static_cast<Client*>(self)->want(true, true); };
    context_->ev.delRead = [](void* self) { static_cast<Client*>(self)->want(true, false); };
    context_->ev.addWrite = [](void* self) { static_cast<Client*>(self)->want(false, true); };
    context_->ev.delWrite = [](void* self) { static_cast<Client*>(self)->want(false, false); };
    context_->ev.cleanup = [](void* self) { static_cast<Client*>(self)->cleaned_up(); };
    redisAsyncSetConnectCallback(context_, [](const redisAsyncContext* context, int status) {
      auto* self = static_cast<Client*>(context->data);
      if (status != REDIS_OK) {
        // hiredis frees the context without a disconnect callback.
        self->context_ = nullptr;
        // Posted so that the bus closes and reconnects outside hiredis's callback. If another
        // connect has set context_ by then, the old failure is not reported.
        asio::post(self->io_, [self] {
          if (!self->context_) self->lost();
        });
        return;
      }
      // Set before up_ is called, because on_client_up asks connected() of both clients.
      self->connected_ = true;
      if (self->up_) self->up_();
    });
    redisAsyncSetDisconnectCallback(context_, [](const redisAsyncContext* context, int) {
      auto* self = static_cast<Client*>(context->data);
      // hiredis frees the context after this returns.
      if (!self->context_) return;
      // Cleared before lost(), whose handler calls close() on this client: close() then finds no
      // context and does not free the one hiredis is already freeing.
      self->context_ = nullptr;
      self->lost();
    });
  }

  // Sends one command; reply is called with its answer, or with null when the connection
  // goes first.
  void command(const std::vector<std::string>& args, Reply reply) {
    // Here the reply is called before command() returns, so a caller must be ready for its
    // callback to run at once.
    if (!connected()) {
      if (reply) reply(nullptr);
      return;
    }
    // The pointers lead into args, which is enough because hiredis copies the command into its own
    // buffer before returning. Passing lengths lets arguments hold any bytes.
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (const auto& arg : args) {
      argv.push_back(arg.data());
      lengths.push_back(arg.size());
    }
    // hiredis carries a single raw pointer, so the callback moves to the heap. It is called once,
    // with the answer or with null when the context is freed, and deleted right after.
    auto* holder = reply ? new Reply(std::move(reply)) : nullptr;
    const int sent = redisAsyncCommandArgv(
        context_,
        holder ? [](redisAsyncContext*, void* r, void* data) {
          auto* callback = static_cast<Reply*>(data);
          (*callback)(static_cast<redisReply*>(r));
          delete callback;
        }
               : nullptr,
        holder, static_cast<int>(argv.size()), argv.data(), lengths.data());
    // A refused command is not queued, so hiredis will not call the callback; it gets its null
    // here and is freed here.
    if (sent != REDIS_OK && holder) {
      (*holder)(nullptr);
      delete holder;
    }
  }

  // A subscription: message is called with every reply on it, for as long as it lasts.
  void subscribe(const std::string& channel, std::function<void(redisReply*)> message) {
    // Held in the client rather than on the heap per command, because the callback runs for many
    // replies and none of them marks the moment to delete it. hiredis gets this client as its data
    // instead.
    subscription_ = std::move(message);
    if (!connected()) return;
    const char* argv[] = {"SUBSCRIBE", channel.c_str()};
    const std::size_t lengths[] = {9, channel.size()};
    redisAsyncCommandArgv(
        context_,
        [](redisAsyncContext*, void* r, void* data) {
          auto* self = static_cast<Client*>(data);
          // The null that hiredis passes when the connection ends is dropped here, so message
          // handlers may use the reply without a check.
          if (r && self->subscription_) self->subscription_(static_cast<redisReply*>(r));
        },
        this, 2, argv, lengths);
  }

  void close() {
    if (!context_) return;
    auto* context = context_;
    // Freeing the context calls pending replies with null. With context_ and connected_ cleared
    // first, a reply that sends another command gets null too instead of using the dying context.
    context_ = nullptr;
    connected_ = false;
    // Without this hiredis would report the disconnect, and a deliberate close would look like a
    // lost connection.
    context->onDisconnect = nullptr;
    redisAsyncFree(context);
  }

 private:
  void lost() {
    connected_ = false;
    if (down_) down_();
  }

  // Called by hiredis through the cleanup hook when it lets go of the context. release() gives the
  // descriptor back without closing it, since a second close could hit a descriptor number already
  // reused.
  void cleaned_up() {
    // The descriptor is hiredis's to close.
    if (descriptor_.is_open()) (void)descriptor_.release();
    reading_ = writing_ = want_read_ = want_write_ = false;
    // Released waits still finish, with an error. The new number keeps them from clearing the
    // flags of a later connection.
    ++generation_;
  }

  // Turning a direction off only clears its flag; a wait already started stays and checks the flag
  // when it fires.
  void want(bool read, bool on) {
    (read ? want_read_ : want_write_) = on;
    if (on) arm(read);
  }

  // Keeps at most one wait per direction. An Asio wait fires once, so the handler starts the next
  // while hiredis still wants that direction.
  void arm(bool read) {
    bool& armed = read ? reading_ : writing_;
    if (armed || !descriptor_.is_open()) return;
    armed = true;
    descriptor_.async_wait(read ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
                           [this, read, generation = generation_](boost::system::error_code ec) {
                             // Compared before any flag is touched, as the flags may by now belong
                             // to a newer connection.
                             if (generation != generation_) return;
                             (read ? reading_ : writing_) = false;
                             if (ec || !context_) return;
                             if (read ? !want_read_ : !want_write_) return;
                             auto* context = context_;
                             if (read)
                               redisAsyncHandleRead(context);
                             else
                               redisAsyncHandleWrite(context);
                             // The context may be gone now (the connection closed).
                             if (generation != generation_ || !context_) return;
                             if (read ? want_read_ : want_write_) arm(read);
                           });
  }

  asio::io_context& io_;
  RedisAddress address_;
  std::function<void()> up_;
  std::function<void()> down_;
  asio::posix::stream_descriptor descriptor_;
  redisAsyncContext* context_ = nullptr;
  std::function<void(redisReply*)> subscription_;
  std::uint64_t generation_ = 0;
  bool connected_ = false;
  bool reading_ = false;
  bool writing_ = false;
  bool want_read_ = false;
  bool want_write_ = false;
};

// Held behind a pointer so that the header needs no timer or resolver types. resolving keeps name
// lookups to one at a time.
struct Bus::Timers {
  explicit Timers(asio::io_context& io) : tick(io), reconnect(io), resolver(io) {}
  asio::steady_timer tick;
  asio::steady_timer reconnect;
  // The Redis host's name is looked up on each connect, off the io thread.
  asio::ip::tcp::resolver resolver;
  bool resolving = false;
  std::size_t next_slice = 0;  // of the claims, renewed at the next tick
};

// The 8 random bytes become 16 hex characters. The name has no space, which node_of relies on to
// split a claim. Nothing connects until start().
Bus::Bus(asio::io_context& io, RedisAddress address)
    : io_(io), address_(std::move(address)), node_(hex_encode(random_bytes(8))) {
  timers_ = std::make_unique<Timers>(io);
  commands_ = std::make_unique<Client>(io, address_, [this] { on_client_up(); }, [this] { on_client_down(); });
  // A second connection is needed because Redis, in its default protocol, accepts little but
  // subscription commands on a connection that has subscribed.
  subscriber_ = std::make_unique<Client>(io, address_, [this] { on_client_up(); }, [this] { on_client_down(); });
}

Bus::~Bus() {
  // Set first, so that on_client_down and connect return early if anything below leads to them.
  stopping_ = true;
  timers_->tick.cancel();
  timers_->reconnect.cancel();
  timers_->resolver.cancel();
  // Pending replies are called with null while the clients close: nothing may call back.
  handlers_ = {};
  commands_->close();
  subscriber_->close();
}

void Bus::start(Handlers handlers) {
  handlers_ = std::move(handlers);
  connect();
  tick();
}

// Two open sockets are not enough: announced_ waits for Redis to confirm the subscription, so no
// host is claimed before this node can receive messages about it.
bool Bus::up() const { return commands_->connected() && subscriber_->connected() && announced_; }

// "ab12 7" gives "ab12"; a claim without a space is returned whole.
std::string Bus::node_of(std::string_view claim) { return std::string(claim.substr(0, claim.find(' '))); }

void Bus::connect() {
  if (stopping_) return;
  boost::system::error_code not_numeric;
  // The comma expression parses the address only for its error. A Unix socket or a numeric IP
  // needs no lookup and is connected directly.
  if (!address_.socket_path.empty() || (asio::ip::make_address(address_.host, not_numeric), !not_numeric)) {
    commands_->connect(address_.host);
    subscriber_->connect(address_.host);
    return;
  }
  if (timers_->resolving) return;
  timers_->resolving = true;
  timers_->resolver.async_resolve(
      address_.host, std::to_string(address_.port),
      [this](boost::system::error_code ec, const asio::ip::tcp::resolver::results_type& results) {
        // The aborted case is tested before any member is read, since the destructor cancels the
        // lookup and the handler can run after the bus is gone.
        if (ec == asio::error::operation_aborted || stopping_) return;
        timers_->resolving = false;
        if (ec || results.empty()) {
          if (announced_ || !resolve_failed_)
            server_log("bus: the Redis host {} cannot be found: {}", address_.host,
                       ec ? ec.message() : std::string("no address"));
          resolve_failed_ = true;
          // A failed lookup takes the same way as a failed connect, which schedules the next try.
          return on_client_down();
        }
        resolve_failed_ = false;
        // Each failed try takes the next of the name's addresses (IPv6 and IPv4, say).
        auto chosen = results.begin();
        // The results are not empty here, so the modulo is defined. With 2 addresses and 3
        // failures counted, index 1 is taken.
        std::advance(chosen, static_cast<std::ptrdiff_t>(failed_connects_ % results.size()));
        const auto ip = chosen->endpoint().address().to_string();
        commands_->connect(ip);
        subscriber_->connect(ip);
      });
}

// Reached from either client and from a failed lookup, so it may run twice for one outage. Only
// the first run after being up logs the loss.
void Bus::on_client_down() {
  if (stopping_) return;
  if (announced_) server_log("bus: Redis out of reach; reconnecting");
  if (!announced_) ++failed_connects_;
  announced_ = false;
  // Both go and come back together, so that the channel and the directory agree.
  commands_->close();
  subscriber_->close();
  // Setting the expiry cancels a wait still pending, whose handler then sees an error and does not
  // connect. Repeated calls thus end in one reconnect, counted from the last.
  timers_->reconnect.expires_after(kReconnectPause);
  timers_->reconnect.async_wait([this](boost::system::error_code ec) {
    if (!ec) connect();
  });
}

void Bus::on_client_up() {
  // Each client calls this when it connects; only the call that finds both connected goes on to
  // subscribe.
  if (!commands_->connected() || !subscriber_->connected() || announced_) return;
  subscriber_->subscribe(std::string(kChannel) + node_, [this](redisReply* reply) {
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements < 3) return;
    // Redis sends three elements: the kind, the channel, and then a subscription count for
    // "subscribe" or the text for "message".
    const auto kind = reply_text(reply->element[0]);
    if (kind == "subscribe") {
      // Alive first, then the hosts: a lookup between the two finds nothing, not a dead node.
      commands_->command({"SET", std::string(kNodeKey) + node_, "1", "PX", std::to_string(kNodeLifetime.count())},
                         nullptr);
      // Must be set before handlers_.connected runs: claim() does nothing while up() is false, so
      // hosts announced from the handler would be lost until their slice is renewed.
      announced_ = true;
      failed_connects_ = 0;
      server_log("bus: connected as node {}", node_);
      if (handlers_.connected) handlers_.connected();
      return;
    }
    if (kind != "message") return;
    // Parsing without exceptions turns bad JSON into a discarded value, which is not an object and
    // is dropped.
    auto message = json::parse(reply_text(reply->element[2]), nullptr, false);
    if (message.is_object() && handlers_.message) handlers_.message(message);
  });
}

void Bus::tick() {
  if (stopping_) return;
  if (up()) {
    // The key lives 3000 ms and is renewed about every 1000 ms, so a late or lost renewal does not
    // yet make the node look dead.
    commands_->command({"SET", std::string(kNodeKey) + node_, "1", "PX", std::to_string(kNodeLifetime.count())},
                       nullptr);
    renew_claims(timers_->next_slice);
    // With 20 slices and a tick each second, slice 19 is followed by 0 and a claim is renewed
    // about every 20 s, well within its 60 s lifetime.
    timers_->next_slice = (timers_->next_slice + 1) % kClaimSlices;
    check_peers();
  }
  // Armed while the bus is down too, so renewals resume by themselves after a reconnect.
  timers_->tick.expires_after(kNodeRenewal);
  timers_->tick.async_wait([this](boost::system::error_code ec) {
    if (!ec) tick();
  });
}

void Bus::renew_claims(std::size_t slice) {
  if (!handlers_.claims) return;
  const auto claims = handlers_.claims(slice);
  // 250 claims go out as scripts of 100, 100 and 50, so that other commands can run in between.
  for (std::size_t first = 0; first < claims.size(); first += kRenewBatch) {
    const auto last = std::min(claims.size(), first + kRenewBatch);
    std::vector<std::string> args{"EVAL", kRenewScript, std::to_string(last - first)};
    // EVAL wants all keys before the arguments, hence two loops. Both must keep the same order, as
    // the script pairs KEYS[i] with ARGV[i] and reads the lifetime from the last argument.
    for (auto i = first; i < last; ++i) args.push_back(std::string(kHostKey) + claims[i].first);
    for (auto i = first; i < last; ++i) args.push_back(claims[i].second);
    args.push_back(std::to_string(kClaimLifetime.count()));
    commands_->command(args, nullptr);
  }
}

void Bus::check_peers() {
  if (!handlers_.peers || !handlers_.peers_gone) return;
  auto nodes = handlers_.peers();
  if (nodes.empty()) return;
  std::vector<std::string> args{"EVAL", kAliveScript, "1", std::string(kNodeKey)};
  args.insert(args.end(), nodes.begin(), nodes.end());
  commands_->command(args, [this, nodes](redisReply* reply) {
    // Without a usable answer nothing changes: quiet_since_ keeps its times, and no node is judged
    // gone because Redis failed to reply.
    if (!reply || reply->type != REDIS_REPLY_ARRAY || reply->elements != nodes.size()) return;
    const auto now = std::chrono::steady_clock::now();
    // Built afresh at each answer, so a node that renewed, is no longer a peer or has just been
    // reported gone drops out, and its count starts anew if it falls quiet again.
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> quiet;
    std::vector<std::string> gone;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (reply->element[i]->type != REDIS_REPLY_INTEGER || reply->element[i]->integer != 0) continue;
      auto known = quiet_since_.find(nodes[i]);
      const auto since = known == quiet_since_.end() ? now : known->second;
      if (known == quiet_since_.end()) server_log("bus: node {} is quiet", nodes[i]);
      // A node first found expired has waited 0 ms and is only noted. It is reported once 10 s
      // have passed since then, which is at least that long after its 3 s key ran out.
      if (now - since >= kNodeQuietLimit)
        gone.push_back(nodes[i]);
      else
        quiet.emplace(nodes[i], since);
    }
    quiet_since_ = std::move(quiet);
    if (!gone.empty() && handlers_.peers_gone) handlers_.peers_gone(gone);
  });
}

void Bus::claim(const std::string& device_id, const std::string& claim) {
  if (!up()) return;  // announced with the others once connected
  commands_->command(
      {"SET", std::string(kHostKey) + device_id, claim, "PX", std::to_string(kClaimLifetime.count()), "GET"},
      [this, device_id, claim](redisReply* reply) {
        // SET with GET stores the claim and returns the old one in a single step, so two nodes
        // claiming the same host cannot both miss each other.
        const auto replaced = reply_text(reply);
        if (replaced.empty() || replaced == claim) return;
        const auto node = node_of(replaced);
        // A host replaced on this node was dropped when its successor registered.
        if (node == node_) return;
        // The message carries the replaced claim along with the ID, so it names that one
        // registration and not a later one of the same device.
        send(node, {{"k", "drop"}, {"id", device_id}, {"claim", replaced}});
      });
}

// While the commands connection is down nothing is sent, and the entry stays until its lifetime
// runs out.
void Bus::release(const std::string& device_id, const std::string& claim) {
  commands_->command({"EVAL", kReleaseScript, "1", std::string(kHostKey) + device_id, claim}, nullptr);
}

void Bus::lookup(const std::vector<std::string>& ids,
                 std::function<void(std::optional<std::vector<std::string>>)> done) {
  // done runs before lookup() returns in this case; otherwise it runs later, from the reply.
  if (!up()) return done(std::nullopt);
  std::vector<std::string> args{"EVAL", kLookupScript, std::to_string(ids.size())};
  for (const auto& id : ids) args.push_back(std::string(kHostKey) + id);
  args.push_back(std::string(kNodeKey));
  commands_->command(args, [done = std::move(done), count = ids.size()](redisReply* reply) {
    // The count must match because callers read the nodes by position, one for each ID in the
    // order given.
    if (!reply || reply->type != REDIS_REPLY_ARRAY || reply->elements != count) return done(std::nullopt);
    std::vector<std::string> nodes;
    nodes.reserve(count);
    for (std::size_t i = 0; i < count; ++i) nodes.push_back(reply_text(reply->element[i]));
    done(std::move(nodes));
  });
}

// Delivery is not confirmed: the message is dropped while the connection is down, and Redis
// discards it if the node is not subscribed.
void Bus::send(const std::string& node, const json& message) {
  commands_->command({"PUBLISH", std::string(kChannel) + node, json_dump(message)}, nullptr);
}

// The script refills before it takes. With capacity 10 and a period of 60000 ms, a bucket at 2 has
// 3 tokens after 6000 ms, and a cost of 5 leaves -2.
void Bus::take(const Rate& rate, const std::string& key, int cost, std::function<void(std::optional<double>)> done) {
  const auto period = std::chrono::duration_cast<std::chrono::milliseconds>(rate.period).count();
  commands_->command({"EVAL", kTakeScript, "1", rate_key(rate, key), std::to_string(rate.capacity),
                      std::to_string(std::max<long long>(1, period)), std::to_string(cost)},
                     [done = std::move(done)](redisReply* reply) {
                       const auto text = reply_text(reply);
                       double tokens = 0;
                       auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), tokens);
                       if (text.empty() || ec != std::errc()) return done(std::nullopt);
                       done(tokens);
                     });
}

// A missing bucket counts as full at the next take, so deleting it restores the whole budget.
void Bus::forgive(const Rate& rate, const std::string& key) {
  commands_->command({"DEL", rate_key(rate, key)}, nullptr);
}

// An unknown key counts as full, which leaves the decision to the local bucket. Otherwise the last
// answer is refilled as Redis would: with capacity 10 per 60 s, -2 answered 18 s ago gives 1, and
// one pending take leaves 0.
double SharedRateLimits::shared_tokens(const Rate& rate, const std::string& name, Clock::time_point now) {
  auto it = shared_.find(name);
  if (it == shared_.end()) return rate.capacity;
  auto& held = it->second;
  const double elapsed = std::chrono::duration<double>(now - held.updated).count();
  const double period = std::chrono::duration<double>(rate.period).count();
  const double tokens = std::min<double>(rate.capacity, held.tokens + elapsed * rate.capacity / period);
  return tokens - held.pending;
}

void SharedRateLimits::send_take(const Rate& rate, const std::string& key, int cost) {
  auto name = rate_key(rate, key);
  const auto now = Clock::now();
  auto [it, inserted] = shared_.try_emplace(name, Shared{static_cast<double>(rate.capacity), now, rate.period, 0});
  // Counts the cost from the moment it is sent; otherwise a burst arriving before Redis answers
  // would be measured against the old figure.
  if (cost > 0) it->second.pending += static_cast<unsigned>(cost);
  bus_.take(rate, key, cost, [this, alive = std::weak_ptr<bool>(alive_), name, cost](std::optional<double> tokens) {
    // An answer can come after this object is gone, so the weak pointer, held by value, is tested
    // before any member is used.
    if (alive.expired()) return;
    auto it = shared_.find(name);
    if (it == shared_.end()) return;
    // The entry may have been forgiven and made again since this take was sent. The minimum keeps
    // a late answer from pushing the unsigned count below zero.
    if (cost > 0) it->second.pending -= std::min<unsigned>(it->second.pending, static_cast<unsigned>(cost));
    // Without an answer the pending cost is still taken off, but the last known tokens and their
    // time stay.
    if (!tokens) return;
    it->second.tokens = *tokens;
    it->second.updated = Clock::now();
  });
}

void SharedRateLimits::sweep(Clock::time_point now) {
  if (now - last_sweep_ < std::chrono::minutes(1)) return;
  last_sweep_ = now;
  // Redis lets its own bucket expire after one period without a change, so an entry that old has
  // nothing left to tell. Those with a take still pending are kept for the answer.
  std::erase_if(shared_, [&](const auto& entry) {
    return entry.second.pending == 0 && now - entry.second.updated >= entry.second.period;
  });
}

bool SharedRateLimits::take(const Rate& rate, const std::string& key, unsigned cost) {
  const auto now = Clock::now();
  sweep(now);
  // Asked before the local bucket, and without spending: a refusal here costs no local tokens, and
  // refused attempts are not sent to Redis.
  if (bus_.up() && shared_tokens(rate, rate_key(rate, key), now) < cost) return false;
  if (!local_.take(rate, key, cost)) return false;
  if (bus_.up()) send_take(rate, key, static_cast<int>(cost));
  return true;
}

bool SharedRateLimits::has_budget(const Rate& rate, const std::string& key) {
  if (bus_.up() && shared_tokens(rate, rate_key(rate, key), Clock::now()) < 1.0) return false;
  return local_.has_budget(rate, key);
}

void SharedRateLimits::give_back(const Rate& rate, const std::string& key) {
  local_.give_back(rate, key);
  if (!bus_.up()) return;
  auto it = shared_.find(rate_key(rate, key));
  // Raised at once so that the next decision here sees the token. The answer to the -1 sent below
  // then replaces this estimate.
  if (it != shared_.end()) it->second.tokens = std::min<double>(rate.capacity, it->second.tokens + 1);
  send_take(rate, key, -1);
}

void SharedRateLimits::forgive(const Rate& rate, const std::string& key) {
  local_.forgive(rate, key);
  // The last answer would otherwise go on refusing the key. Takes still on their way find no entry
  // when answered, and the delete follows them on the same connection, so Redis runs it after
  // them.
  shared_.erase(rate_key(rate, key));
  bus_.forgive(rate, key);
}

}  // namespace kestro::server
