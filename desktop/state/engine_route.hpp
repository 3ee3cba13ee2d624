#pragma once
// Where the desktop's engine commands go: the engine in this process (local mode) or the
// host agent over the link (link mode). Set-up chooses the mode; installing or removing
// the service may choose it again while the program runs.

#include <functional>
#include <memory>
#include <mutex>
#include <variant>

#include "agent/host_config.hpp"
#include "common/error.hpp"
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

// A handle: copies share one target, so a mode switch reaches every holder. Sending is
// safe from any thread.
class EngineRoute {
 public:
  // Local mode with no engine yet: commands are dropped.
  EngineRoute() : EngineRoute(Local{}) {}
  static EngineRoute local(EngineHandle engine) { return EngineRoute(Local{std::move(engine)}); }
  static EngineRoute link(std::shared_ptr<LinkQueue> queue) { return EngineRoute(Link{std::move(queue)}); }

  // Local: onto the engine's command queue. Link: as a "Command" line. Never waits and
  // reports nothing.
  void send(EngineCommand command) const;
  // Link: a "Config" line for the host agent. Local: nothing (the engine is told by
  // commands).
  void send_config(HostConfig config) const;

  bool is_link() const;

  // Makes next's target this route's own. The old one is let go: a local engine ends
  // once its last handle is gone, a link client once its queue's sender is gone.
  void switch_to(const EngineRoute& next) const;

  // How the mode is chosen (installed by set-up): looks at the service and switches the
  // route; true when it ended in link mode.
  using ModeChooser = std::function<Result<bool>(const EngineRoute&)>;
  void set_mode_chooser(ModeChooser chooser) const;
  // Chooses the mode again, e.g. after the service was installed or removed. Blocks
  // briefly (a look at the service manager): run it off the main thread. Without a
  // chooser it keeps the mode.
  Result<bool> rechoose_mode() const;

 private:
  struct Local {
    EngineHandle engine;
  };
  struct Link {
    std::shared_ptr<LinkQueue> queue;
  };
  using Target = std::variant<Local, Link>;
  struct Shared {
    explicit Shared(Target t) : target(std::move(t)) {}
    std::mutex mutex;
    Target target;
    std::mutex choose_mutex;  // one choice at a time
    ModeChooser chooser;
  };
  explicit EngineRoute(Target target) : shared_(std::make_shared<Shared>(std::move(target))) {}
  Target target() const;

  std::shared_ptr<Shared> shared_;
};

}  // namespace kestro::desktop
