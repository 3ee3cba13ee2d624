#include "desktop/state/engine_route.hpp"

namespace kestro::desktop {

void EngineRoute::send(EngineCommand command) const {
  if (const auto* local = std::get_if<Local>(&target_)) {
    local->engine.send(std::move(command));
  } else if (const auto& queue = std::get<Link>(target_).queue) {
    queue->push(link_message::Command{std::move(command)});
  }
}

void EngineRoute::send_config(HostConfig config) const {
  if (const auto* link = std::get_if<Link>(&target_); link && link->queue)
    link->queue->push(link_message::Config{std::move(config)});
}

}  // namespace kestro::desktop
