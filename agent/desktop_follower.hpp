#pragma once
// Desktop following for an agent that runs as root for a seat: the X display that
// capture, input, cursor and clipboard use moves with the seat's active session (the
// display manager's greeter or lock screen, and back to the agent's own session), inside
// the one agent, so its signalling connection, ID, password and running session stay. A
// session without an X display (a Wayland greeter) cannot be reached: the agent stays on
// the display it last reached. Another user's session is not followed: the service gives it
// an agent of its own, which that user's desktop program links to.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "agent/logind.hpp"
#include "common/error.hpp"

namespace kestro {

struct FollowOptions {
  std::string seat = "seat0";
  std::string first_session;       // the login session the agent was started for
  std::filesystem::path data_dir;  // where host.log is
  std::chrono::milliseconds interval{250};
  // Called on the follower's thread once the session's display can be reached, before
  // input moves there.
  std::function<void(const LogindSession&)> moved;
};

class DesktopFollower {
 public:
  // Takes the X cookies into the process's own authority (XAUTHORITY changes: call it
  // before other threads run) and starts watching the seat.
  static Result<std::unique_ptr<DesktopFollower>> start(FollowOptions options);
  ~DesktopFollower();
  DesktopFollower(const DesktopFollower&) = delete;
  DesktopFollower& operator=(const DesktopFollower&) = delete;

 private:
  explicit DesktopFollower(FollowOptions options) : options_(std::move(options)) {}
  void run();
  // One look at the seat; true when nothing is left to retry.
  bool follow(SystemBus& bus);

  FollowOptions options_;
  std::string followed_;  // the session whose display input goes to
  std::string noted_;     // the last situation written to host.log
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kestro
