#pragma once
// The program's session: the WebRTC session wired to the real capture, control,
// clipboard and file modules. The engine builds its SessionFactory here.

#include <memory>
#include <optional>

#include "common/async.hpp"
#include "files/file_access.hpp"
#include "session/webrtc_session.hpp"

namespace kestro {

struct SessionWiringOptions {
  // The signed-in user whose rights every file the viewer writes, reads or lists is
  // handled with (a host running as root for another user); none: the process's own.
  std::optional<FileIdentity> file_identity;
  // Set when no rights would be the right ones (the user is not known): no file work
  // at all, and the viewer is told this.
  std::optional<Error> file_refusal;
  // Set in an agent that follows the seat's active session: the rights of whoever is in
  // front now (the two above are then not used).
  std::shared_ptr<const FileRightsSource> file_rights;
};

SessionModules default_session_modules(SessionWiringOptions options = {});

// The SessionFactory the program uses; the session's tasks run on ex.
std::shared_ptr<SessionFactory> make_session_factory(asio::any_io_executor ex, SessionWiringOptions options = {},
                                                     SessionTuning tuning = {});

}  // namespace kestro
