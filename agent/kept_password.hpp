#pragma once
// The one-time password an agent hands to the agent of the next login session. When the
// seat's active session moves (a user switch, a lock that goes through the display
// manager's greeter) the service stops the agent and starts one for the session now in
// front; the viewer of the session that was running can come back with the password it
// has, because the stopping agent keeps it here and the next one takes it once.
//
// The file is the agent's own (0600) in the service's run folder, which only root
// writes to and which does not outlive a boot. It is good for a few minutes only: long
// enough for the person at the computer to unlock or switch back at a greeter that
// cannot be shared, short enough that a password nobody came back with does not return.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kestro {

inline constexpr std::chrono::seconds kKeptPasswordLife{300};

// Writes password to file (0600, the caller's own, replaced whole) with the time it was
// kept.
Result<void> keep_password(const std::filesystem::path& file, std::string_view password);

// Takes the password kept at file, once: the file is removed whatever it holds. None
// when there is no file; an error (that never holds the password) when there was one
// but it is not taken: not the caller's own private regular file, unreadable, kept in
// an earlier boot or longer than life ago.
Result<std::optional<std::string>> take_kept_password(const std::filesystem::path& file,
                                                      std::chrono::seconds life = kKeptPasswordLife);

}  // namespace kestro
