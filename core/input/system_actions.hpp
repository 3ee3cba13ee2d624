#pragma once
// The system actions a viewer may ask for, as Linux offers them: the session manager
// (logind over the system bus) locks or ends the graphical session. Ctrl+Alt+Del has no
// counterpart: X11 has no secure attention sequence a program could send, so a viewer
// asking for it hears `kSystemActionUnavailable`.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kestro::input {

// Locks the login session that shows the X display display_name (e.g. ":0").
Result<void> lock_session(std::string_view display_name);
// Ends (signs out) that session.
Result<void> terminate_session(std::string_view display_name);
// The error of a system action this system cannot perform at all (the viewer tells its
// user so, instead of reporting a failure to retry).
inline constexpr std::string_view kSystemActionUnavailable = "not available on this system";

}  // namespace kestro::input
