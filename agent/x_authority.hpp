#pragma once
// How a root process reaches the X display of a login session: the authority file the X
// server itself was given (its "-auth" argument), else the XAUTHORITY of one of the
// session's processes. Read from the system, never guessed.

#include <filesystem>
#include <optional>
#include <string>

#include "agent/logind.hpp"
#include "common/error.hpp"

namespace kestro {

struct XAuthorityPlaces {
  std::filesystem::path proc = "/proc";
  std::filesystem::path tmp = "/tmp";  // where X servers keep their lock files
};

// The authority file for the session's display; none when the X server was given none
// and no process of the session names one (the server then asks for no cookie). Fails
// when no X server runs on that display.
Result<std::optional<std::filesystem::path>> find_x_authority(const LogindSession& session,
                                                              const XAuthorityPlaces& places = {});

}  // namespace kestro
