#pragma once
// The engine the host agent runs, started from its HostConfig.

#include "agent/host_agent.hpp"

namespace kestro {

// The version text the agent registers with.
inline constexpr const char* kHostVersion = "0.13.0";

// Starts the real engine on executor.
EngineStarter engine_starter(asio::any_io_executor executor);

}  // namespace kestro
