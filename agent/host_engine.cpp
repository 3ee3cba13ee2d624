#include "agent/host_engine.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "agent/session_wiring.hpp"
#include "engine/engine.hpp"
#include "input/input.hpp"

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

Result<std::optional<FileIdentity>> session_file_identity(uid_t session_uid) {
  if (::geteuid() != 0 || session_uid == 0) return std::optional<FileIdentity>();
  // Without the user's account the files would be handled as root: refuse instead.
  auto identity = file_identity_for_uid(session_uid);
  if (!identity) return fail(identity.error().context("the session's user"));
  return std::optional<FileIdentity>(std::move(*identity));
}

EngineStarter engine_starter(asio::any_io_executor executor) {
  // The input thread's Ctrl+Alt+Del goes to the control socket beside the agent's own.
  const char* pipe = std::getenv("KESTRO_PIPE_DIR");
  input::set_control_socket_path(std::filesystem::path(pipe && *pipe ? pipe : kDefaultPipeDir) / kControlSocketName);
  LoginSession session = detect_login_session();
  if (session.unknown_user) {
    // The screen can still be shared (a display manager's greeter, for one), but never
    // with the process's own (root's) rights for files of a user who could not be told.
    return engine_starter(std::move(executor), session.uid,
                          Error(*session.unknown_user).context(kFileWorkOffUnknownUser));
  }
  return engine_starter(std::move(executor), session.uid);
}

EngineStarter engine_starter(asio::any_io_executor executor, uid_t session_uid, std::optional<Error> file_refusal) {
  return [executor, session_uid, file_refusal](const HostConfig& config, std::shared_ptr<EngineEventQueue> events,
                                               std::optional<std::string> kept_password) -> Result<EngineCommandSink> {
    SessionWiringOptions wiring;
    if (file_refusal) {
      wiring.file_refusal = file_refusal;
    } else {
      auto identity = session_file_identity(session_uid);
      if (!identity) return fail(std::move(identity.error()));
      wiring.file_identity = std::move(*identity);
    }
    EngineConfig engine_config = engine_config_from_host(config);
    engine_config.password = std::move(kept_password);
    engine_config.sessions = make_session_factory(executor, std::move(wiring));
    auto handle = start_engine(std::move(engine_config), std::move(events), executor);
    if (!handle) return fail(std::move(handle.error()));
    return EngineCommandSink([handle = *handle](EngineCommand command) { handle.send(std::move(command)); });
  };
}

}  // namespace kestro
