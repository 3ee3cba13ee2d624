#pragma once
// Who the host agent serves on Linux: the login session it was started for (one per X
// display) and its user, and the identity of a process at the other end of the socket.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/file_handoff.hpp"

namespace kestro {

struct LoginSession {
  std::string id;  // names the session's socket: letters, digits, "-", "_" and "."
  uid_t uid = 0;   // the session's user
  // Why the user could not be known (uid is then the agent's own): an agent for such a
  // session takes only root's clients and does no file work, so nothing is ever done
  // for a user with root's rights by mistake.
  std::optional<Error> unknown_user;
};

// The session of the environment the agent was started with: XDG_SESSION_ID names it
// when set; otherwise the local X display of $DISPLAY ("display-0"); otherwise the
// agent's own user ("uid-1000").
// Its user comes from the login manager where one answers: the session XDG_SESSION_ID
// names, else the session that shows the display (an X server of a display manager
// runs as root, so the socket's owner says nothing about the user). Without a login
// manager, the uid KESTRO_SESSION_UID names, else the owner of the X display's socket
// (/tmp/.X11-unix/X<n>); without a local display, the agent's own user. A display that belongs to root while the login
// manager knows no session for it has no known user; nor, for an agent running as root, has a display of root's (or
// none) when no login manager can be asked.
LoginSession detect_login_session();

// A process's identity: user, primary group and supplementary groups.
struct PeerIdentity {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// The credentials of the process at the other end of a connected Unix socket.
Result<PeerIdentity> peer_identity(int socket_fd);

// Opens an existing regular file for reading with the rights of who (its user and
// groups), never more than the caller's own: when the caller is root and who is not,
// the open happens in a short-lived child that has dropped to who's ids and passes the
// descriptor back. A failure carries the error of the open.
Result<UniqueFd> open_file_as(const PeerIdentity& who, const std::filesystem::path& path);

}  // namespace kestro
