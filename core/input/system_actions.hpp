#pragma once
// The system actions a viewer may ask for, as Linux offers them: the session manager
// (logind over the system bus) locks or ends the graphical session, and Ctrl+Alt+Del is
// a request to the service's control socket, never a real key chord.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kestro::input {

// Locks the login session that shows the X display display_name (e.g. ":0").
Result<void> lock_session(std::string_view display_name);
// Ends (signs out) that session.
Result<void> terminate_session(std::string_view display_name);
// Sends the Ctrl+Alt+Del request line "cad\n" to the service's control socket.
Result<void> request_ctrl_alt_del(const std::filesystem::path& socket_path);

}  // namespace kestro::input
