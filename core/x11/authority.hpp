#pragma once
// The cookies of the X displays a root process follows. Each X server of a login session
// insists on the cookie of its own authority file, and Xlib reads the one file that
// XAUTHORITY names on every connect. A process that moves between the displays of several
// sessions keeps their cookies in one authority file of its own: a memory file that only
// this process can reach (through /proc/self/fd), replaced whole when a display is added,
// so a connect that runs meanwhile reads either the old or the new file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kestro::x11 {

// One entry of an authority file (the format of libXau), all fields as bytes.
struct AuthorityEntry {
  unsigned family = 0;
  std::string address, number, name, data;
  bool operator==(const AuthorityEntry&) const = default;
};

Result<std::vector<AuthorityEntry>> parse_authority(std::string_view bytes);
std::string format_authority(const std::vector<AuthorityEntry>& entries);

// Takes over the cookies of $XAUTHORITY for the display $DISPLAY into the process's own
// authority file and points XAUTHORITY at it. Call once, before any other thread runs:
// it changes the environment.
Result<void> keep_display_authorities();

// The cookies of display (":1") from file replace those held for it; none: the server
// asks for no cookie, and none is held for it. Needs keep_display_authorities first.
Result<void> set_display_authority(std::string_view display, const std::optional<std::filesystem::path>& file);

}  // namespace kestro::x11
