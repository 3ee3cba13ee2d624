#pragma once
// The monitor list: the X server's RandR monitors, in the server's order. Xvfb sends
// no event when monitors change, so every call asks the server afresh, on the X11
// module's long-lived shared connection (any thread may ask).

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "session_types/capture_types.hpp"

// Xlib stays out of public headers (X.h defines names like CursorShape as macros).
struct _XDisplay;

namespace kestro::capture {

struct Monitor {
  std::uint64_t index = 0;
  std::string name;
  MonitorRect rect;
  bool primary = false;
};

// All monitors of the display, or the listing's error.
Result<std::vector<Monitor>> enumerate_monitors(_XDisplay* display);

// [{height, index, name, primary, width}, ...]; empty when the monitors cannot be listed.
nlohmann::json list_monitors();

// The monitor at index: "listing monitors" with the cause when the list can't be read,
// "monitor {} not found ({} available)" when the index is out of range.
Result<Monitor> find_monitor(std::uint64_t index);
Result<Monitor> find_monitor(_XDisplay* display, std::uint64_t index);

Result<MonitorRect> monitor_rect(std::uint64_t index);

}  // namespace kestro::capture
