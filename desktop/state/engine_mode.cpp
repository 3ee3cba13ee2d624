#include "desktop/state/engine_mode.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "agent/link_client.hpp"

namespace kestro::desktop {

namespace {

// The link client's queue as the route pushes into it; when the route lets it go the
// queue closes and the client ends.
class ChannelLinkQueue final : public LinkQueue {
 public:
  explicit ChannelLinkQueue(std::shared_ptr<LinkMessageQueue> queue) : queue_(std::move(queue)) {}
  ~ChannelLinkQueue() override { queue_->close(); }
  void push(LinkMessage message) override { (void)queue_->try_send(boost::system::error_code{}, std::move(message)); }

 private:
  std::shared_ptr<LinkMessageQueue> queue_;
};

awaitable<void> forward_events(std::shared_ptr<EngineEventChannel> from, std::shared_ptr<EngineEventChannel> to) {
  for (;;) {
    auto [ec, event] = co_await from->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    (void)to->try_send(boost::system::error_code{}, std::move(event));
  }
}

// The events of the current mode; closed when that mode is replaced, so that a local
// engine winding down or a link client reconnecting is heard no more.
struct ModeEvents {
  std::mutex mutex;
  std::shared_ptr<EngineEventChannel> current;
};

Result<bool> choose(const EngineRoute& route, const EngineModeOptions& options, ModeEvents& mode_events) {
  // An installed service owns this device's identity, so the desktop never runs an engine
  // of its own beside it, even while the service's agent is not up yet: the link client
  // says it is waiting and connects once the agent answers (as root).
  const bool link = !options.support_edition && options.service_installed && options.service_installed();
  if (link == route.is_link() && mode_events.current) return link;

  auto events = std::make_shared<EngineEventChannel>(options.executor, kUnbounded);
  EngineRoute next;
  if (link) {
    auto messages = std::make_shared<LinkMessageQueue>(options.executor, kUnbounded);
    LinkClientOptions link_options;
    link_options.socket_path = options.socket_path ? options.socket_path() : std::filesystem::path();
    link_options.server_uid = options.server_uid;
    link_options.retry = options.retry;
    spawn_link_client(options.executor, options.host_config ? options.host_config() : default_host_config(), messages,
                      events, std::move(link_options));
    next = EngineRoute::link(std::make_shared<ChannelLinkQueue>(std::move(messages)));
  } else {
    if (!options.start_local) return fail("no engine to start");
    auto engine = options.start_local(events);
    if (!engine) return fail(std::move(engine.error()).context("the engine did not start"));
    next = EngineRoute::local(std::move(*engine));
  }
  asio::co_spawn(options.executor, forward_events(events, options.events), asio::detached);
  {
    std::lock_guard lock(mode_events.mutex);
    if (mode_events.current) mode_events.current->close();
    mode_events.current = events;
  }
  route.switch_to(next);
  if (options.switched) options.switched(link);
  return link;
}

}  // namespace

void install_mode_chooser(const EngineRoute& route, EngineModeOptions options) {
  auto mode_events = std::make_shared<ModeEvents>();
  route.set_mode_chooser(
      [options = std::move(options), mode_events](const EngineRoute& r) { return choose(r, options, *mode_events); });
}

}  // namespace kestro::desktop
