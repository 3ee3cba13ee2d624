#include "desktop/state/engine_route.hpp"

namespace kestro::desktop {

EngineRoute::Target EngineRoute::target() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->target;
}

void EngineRoute::send(EngineCommand command) const {
  // A copy of the target, so that no lock is held while the command is queued.
  const Target now = target();
  if (const auto* local = std::get_if<Local>(&now)) {
    local->engine.send(std::move(command));
  } else if (const auto& queue = std::get<Link>(now).queue) {
    queue->push(link_message::Command{std::move(command)});
  }
}

void EngineRoute::send_config(HostConfig config) const {
  const Target now = target();
  if (const auto* link = std::get_if<Link>(&now); link && link->queue)
    link->queue->push(link_message::Config{std::move(config)});
}

bool EngineRoute::is_link() const {
  std::lock_guard lock(shared_->mutex);
  return std::holds_alternative<Link>(shared_->target);
}

void EngineRoute::switch_to(const EngineRoute& next) const {
  if (next.shared_ == shared_) return;
  Target old = next.target();
  {
    std::lock_guard lock(shared_->mutex);
    std::swap(shared_->target, old);
  }
  // old (the replaced target) is released here, outside the lock.
}

void EngineRoute::set_mode_chooser(ModeChooser chooser) const {
  std::lock_guard lock(shared_->choose_mutex);
  shared_->chooser = std::move(chooser);
}

Result<bool> EngineRoute::rechoose_mode() const {
  std::lock_guard lock(shared_->choose_mutex);
  if (!shared_->chooser) return is_link();
  return shared_->chooser(*this);
}

}  // namespace kestro::desktop
