#pragma once
// The engine the host agent runs, started from its HostConfig.

#include <sys/types.h>

#include <optional>

#include "agent/host_agent.hpp"
#include "files/file_access.hpp"
#include "kestro_version.hpp"

namespace kestro {

// The version text the agent registers with.
inline constexpr const char* kHostVersion = kVersion;

// Starts the real engine on executor. The viewer's file work takes the rights of the
// login session's user (session_uid) when the agent runs as root for another user; with
// file_refusal there is none at all, and the viewer is told it.
EngineStarter engine_starter(asio::any_io_executor executor, uid_t session_uid,
                             std::optional<Error> file_refusal = std::nullopt);
// The same for the login session detect_login_session() finds.
EngineStarter engine_starter(asio::any_io_executor executor);

// Whose rights the viewer's file work takes: the session's user when this process
// runs as root and the user is someone else; none (the process's own) otherwise.
Result<std::optional<FileIdentity>> session_file_identity(uid_t session_uid);

}  // namespace kestro
