#include "agent/host_engine.hpp"

#include <algorithm>

#include "engine/engine.hpp"

namespace kestro {

namespace {

EngineConfig engine_config_from_host(const HostConfig& c) {
  EngineConfig e;
  e.server = c.server;
  e.version = kHostVersion;
  e.unattended = c.unattended;
  e.account_token = c.account_token;
  e.auto_accept = c.auto_accept;
  e.default_perms = c.perms;
  e.account_trust = c.account_trust;
  // host.json is not range-checked when read; the engine gets the ranges the settings
  // allow, so a frame rate of 0 never reaches the capture thread.
  e.video.monitor_index = 0;
  e.video.fps = std::clamp<std::uint32_t>(c.fps, 1, 60);
  e.video.bitrate_kbps = std::clamp<std::uint32_t>(c.bitrate_kbps, 200, 50000);
  e.video.force_gdi = false;
  e.video.software_only = false;
  return e;
}

}  // namespace

EngineStarter engine_starter(asio::any_io_executor executor) {
  return [executor](const HostConfig& config, std::shared_ptr<EngineEventQueue> events) -> Result<EngineCommandSink> {
    auto handle = start_engine(engine_config_from_host(config), std::move(events), executor);
    if (!handle) return fail(std::move(handle.error()));
    return EngineCommandSink([handle = *handle](EngineCommand command) { handle.send(std::move(command)); });
  };
}

}  // namespace kestro
