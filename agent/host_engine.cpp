#include "agent/host_engine.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "agent/desktop_follower.hpp"
#include "agent/host_log.hpp"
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

Result<EngineCommandSink> start_host_engine(asio::any_io_executor executor, const HostConfig& config,
                                            std::shared_ptr<EngineEventQueue> events,
                                            std::optional<std::string> kept_password, SessionWiringOptions wiring) {
  EngineConfig engine_config = engine_config_from_host(config);
  engine_config.password = std::move(kept_password);
  engine_config.sessions = make_session_factory(executor, std::move(wiring));
  auto handle = start_engine(std::move(engine_config), std::move(events), executor);
  if (!handle) return fail(std::move(handle.error()));
  return EngineCommandSink([handle = *handle](EngineCommand command) { handle.send(std::move(command)); });
}

}  // namespace

Result<std::optional<FileIdentity>> session_file_identity(uid_t session_uid) {
  if (::geteuid() != 0 || session_uid == 0) return std::optional<FileIdentity>();
  // Without the user's account the files would be handled as root: refuse instead.
  auto identity = file_identity_for_uid(session_uid);
  if (!identity) return fail(identity.error().context("the session's user"));
  return std::optional<FileIdentity>(std::move(*identity));
}

namespace {

// The rights file work takes for a session the agent follows to: its user's; none for a
// greeter (nobody is signed in there) or a user without an account, never root's for
// someone else.
UserFileRights rights_for(const LogindSession& session) {
  if (session.klass == "greeter" || session.klass == "lock-screen") {
    return {std::nullopt,
            Error(fmt::format("the display manager's {} is in front", session.klass)).context(kFileWorkOffUnknownUser)};
  }
  auto identity = session_file_identity(session.uid);
  if (!identity) return {std::nullopt, Error(std::move(identity.error())).context(kFileWorkOffUnknownUser)};
  return {std::move(*identity), std::nullopt};
}

}  // namespace

EngineStarter engine_starter(asio::any_io_executor executor) {
  // The input thread's Ctrl+Alt+Del goes to the control socket beside the agent's own.
  const char* pipe = std::getenv("KESTRO_PIPE_DIR");
  input::set_control_socket_path(std::filesystem::path(pipe && *pipe ? pipe : kDefaultPipeDir) / kControlSocketName);
  LoginSession session = detect_login_session();
  std::optional<Error> refusal;
  if (session.unknown_user) {
    // The screen can still be shared (a display manager's greeter, for one), but never
    // with the process's own (root's) rights for files of a user who could not be told.
    refusal = Error(*session.unknown_user).context(kFileWorkOffUnknownUser);
  }
  const char* seat = std::getenv("KESTRO_FOLLOW_SEAT");
  if (!seat || !*seat || ::geteuid() != 0) return engine_starter(std::move(executor), session.uid, std::move(refusal));

  // Run as root for a seat (by the service): the agent follows the seat's active session.
  // Called before the agent's threads start, as the follower's start requires.
  UserFileRights first;
  if (refusal) {
    first.refusal = std::move(refusal);
  } else if (auto identity = session_file_identity(session.uid); identity) {
    first.identity = std::move(*identity);
  } else {
    first.refusal = Error(std::move(identity.error())).context(kFileWorkOffUnknownUser);
  }
  auto rights = std::make_shared<FileRightsSource>(std::move(first));
  const char* data = std::getenv("KESTRO_DATA_DIR");
  const std::filesystem::path data_dir = data ? data : "";
  FollowOptions follow;
  follow.seat = seat;
  follow.first_session = session.id;
  follow.data_dir = data_dir;
  follow.moved = [rights](const LogindSession& now) { rights->set(rights_for(now)); };
  static std::unique_ptr<DesktopFollower> follower;
  auto started = DesktopFollower::start(std::move(follow));
  if (!started) {
    host_log(data_dir, started.error().to_string());
    return engine_starter(std::move(executor), session.uid, rights->current().second.refusal);
  }
  follower = std::move(*started);
  return [executor, rights](const HostConfig& config, std::shared_ptr<EngineEventQueue> events,
                            std::optional<std::string> kept_password) -> Result<EngineCommandSink> {
    SessionWiringOptions wiring;
    wiring.file_rights = rights;
    return start_host_engine(executor, config, std::move(events), std::move(kept_password), std::move(wiring));
  };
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
    return start_host_engine(executor, config, std::move(events), std::move(kept_password), std::move(wiring));
  };
}

}  // namespace kestro
