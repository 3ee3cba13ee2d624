#pragma once
// Which engine the desktop uses. Link mode, when the service is installed (never in the
// support edition): the desktop runs no engine and talks to the host agent of this login
// session through the link client, which waits for that agent to answer on its socket as
// root. Otherwise local mode: the engine runs in this process. Either way the events
// reach the one channel the event pump reads; a mode that was replaced reaches it no more.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "agent/host_config.hpp"
#include "common/async.hpp"
#include "common/error.hpp"
#include "desktop/state/engine_route.hpp"
#include "engine/engine.hpp"

namespace kestro::desktop {

struct EngineModeOptions {
  bool support_edition = false;
  std::function<bool()> service_installed;
  // This session's agent socket; asked only when link mode starts.
  std::function<std::filesystem::path()> socket_path;
  uid_t server_uid = 0;  // who that socket's server must be before anything is sent
  std::chrono::milliseconds retry{1000};
  // Starts the in-process engine, its events into the given channel.
  std::function<Result<EngineHandle>(std::shared_ptr<EngineEventChannel>)> start_local;
  // The configuration sent first to the agent, from the settings as they are now.
  std::function<HostConfig()> host_config;
  // Called after each switch of mode (true: link mode), from the choosing thread.
  std::function<void(bool link)> switched;
  std::shared_ptr<EngineEventChannel> events;  // the event pump's channel
  asio::any_io_executor executor;
};

// Makes the route's chooser (EngineRoute::rechoose_mode) choose with these options: each
// call looks at the service and switches the route unless it is already in that mode;
// its result is true for link mode. A link mode that stays chosen
// is kept as it is (its client reconnects on its own). When the local engine cannot
// start, the route is left as it was and the error returned. Set-up calls
// rechoose_mode once right after this to start the first mode.
void install_mode_chooser(const EngineRoute& route, EngineModeOptions options);

}  // namespace kestro::desktop
