#pragma once
// Where the desktop's engine commands go, fixed once at set-up: the engine in this
// process (local mode) or the host agent over the link (link mode).

#include <memory>
#include <variant>

#include "agent/host_config.hpp"
#include "engine/engine.hpp"
#include "messages/messages.hpp"

namespace kestro::desktop {

// The sending end of the link client's queue. Pushing never waits; once the client has
// ended, messages are dropped without a word.
class LinkQueue {
 public:
  virtual ~LinkQueue() = default;
  virtual void push(LinkMessage message) = 0;
};

class EngineRoute {
 public:
  static EngineRoute local(EngineHandle engine) { return EngineRoute(Local{std::move(engine)}); }
  static EngineRoute link(std::shared_ptr<LinkQueue> queue) { return EngineRoute(Link{std::move(queue)}); }

  // Local: onto the engine's command queue. Link: as a "Command" line. Never waits and
  // reports nothing.
  void send(EngineCommand command) const;
  // Link: a "Config" line for the host agent. Local: nothing (the engine is told by
  // commands).
  void send_config(HostConfig config) const;

  bool is_link() const { return std::holds_alternative<Link>(target_); }

 private:
  struct Local {
    EngineHandle engine;
  };
  struct Link {
    std::shared_ptr<LinkQueue> queue;
  };
  explicit EngineRoute(std::variant<Local, Link> target) : target_(std::move(target)) {}

  std::variant<Local, Link> target_;
};

}  // namespace kestro::desktop
