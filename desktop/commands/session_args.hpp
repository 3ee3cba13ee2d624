#pragma once
// The arguments of one outgoing session and the table where they wait for their window.

#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "messages/strict_json.hpp"

namespace kestro::desktop {

struct SessionArgs {
  std::string id;  // the remote device ID
  std::string password;
  bool account = false;  // connect as one of the signed-in account's own computers
  std::string name;      // display name of the saved device
  bool view_only = false;
  bool fullscreen = false;
  bool operator==(const SessionArgs&) const = default;
};

// Reads the value of the command argument "args": an object by key (id required, the
// other five take their defaults, other keys ignored, null refused) or an array of one
// to six values in field order. The error is the reason text of the argument error.
std::expected<SessionArgs, std::string> session_args_from_value(const StrictValue& value);

// Window label ("session-" and the ID) -> the arguments waiting for that window. Its
// lock is held only for one insert or removal, never together with an AppState lock.
class PendingSessions {
 public:
  // Replaces an earlier entry of the same label.
  void put(const std::string& label, SessionArgs args);
  std::optional<SessionArgs> take(const std::string& label);
  // Removes the entry only while it still holds these arguments (an overlapping store
  // for the same label wins).
  void take_if(const std::string& label, const SessionArgs& args);

 private:
  std::mutex mutex_;
  std::map<std::string, SessionArgs> table_;
};

}  // namespace kestro::desktop
