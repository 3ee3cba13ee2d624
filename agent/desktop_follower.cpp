/*
 * Runs a background thread that looks at a seat's active login session at a fixed interval and
 * moves the process's X authority, then its input, to that session's display when the session may
 * be followed. The followed session's id changes only after the authority was set, so a failed
 * attempt is repeated on the next look. The bus connection belongs to the thread's loop and is
 * dropped when a look through it fails.
 */
#include "agent/desktop_follower.hpp"

#include <fmt/format.h>

#include "agent/host_log.hpp"
#include "agent/x_authority.hpp"
#include "x11/authority.hpp"
#include "x11/input_desktop.hpp"

namespace kestro {

Result<std::unique_ptr<DesktopFollower>> DesktopFollower::start(FollowOptions options) {
  if (auto kept = x11::keep_display_authorities(); !kept) {
    return fail(std::move(kept.error()).context("following the active session"));
  }
  std::unique_ptr<DesktopFollower> follower(new DesktopFollower(std::move(options)));
  // Set before the thread starts, because the loop then reads and writes this field without a
  // lock.
  follower->followed_ = follower->options_.first_session;
  follower->thread_ = std::thread([f = follower.get()] { f->run(); });
  return follower;
}

DesktopFollower::~DesktopFollower() {
  stop_.store(true);
  // The loop tests the flag once a round, so this can wait for a look in progress plus one
  // interval.
  if (thread_.joinable()) thread_.join();
}

void DesktopFollower::run() {
  std::optional<SystemBus> bus;
  while (!stop_.load()) {
    if (!bus) {
      auto opened = SystemBus::open();
      if (opened) {
        bus.emplace(std::move(*opened));
      } else if (noted_ != "no bus") {
        // A fixed marker rather than the logged text: repeated failures to open the bus log once,
        // even if the error's wording changes.
        noted_ = "no bus";
        host_log(options_.data_dir, "cannot follow the active session: " + opened.error().to_string());
      }
    }
    if (bus && !follow(*bus)) bus.reset();
    std::this_thread::sleep_for(options_.interval);
  }
}

bool DesktopFollower::follow(SystemBus& bus) {
  auto active = bus.active_session(options_.seat);
  if (!active) {
    const std::string text = "cannot follow the active session: " + active.error().to_string();
    if (noted_ != text) host_log(options_.data_dir, text);
    noted_ = text;
    return false;
  }
  // The last note stays as it was here, so going from the followed session to a Wayland greeter,
  // back, and to the same greeter again logs the greeter once.
  if (!*active || (*active)->id == followed_) return true;
  const LogindSession& session = **active;
  auto note = [&](std::string text) {
    if (noted_ != text) host_log(options_.data_dir, text);
    noted_ = std::move(text);
  };
  if (session.type != "x11" || session.display.empty()) {
    note(fmt::format("session {} is active on {} without an X display: the screen shown stays that of session {}",
                     session.id, options_.seat, followed_));
    return true;
  }
  // Compared with the session the agent was started for, not the one followed now, so a move to a
  // greeter doesn't change whose sessions qualify.
  if (!follows_into(session, options_.first_session)) {
    note(fmt::format("session {} of {} is active on {}: an agent of its own serves it", session.id,
                     session.name.empty() ? std::string("another user") : session.name, options_.seat));
    return true;
  }
  // The X server of a session that has just started may not be up yet: tried again on
  // the next look.
  auto authority = find_x_authority(session);
  Result<void> reached = authority ? x11::set_display_authority(session.display, *authority)
                                   : Result<void>(fail(std::move(authority.error())));
  if (!reached) {
    note(fmt::format("cannot follow session {} to display {} yet: {}", session.id, session.display,
                     reached.error().to_string()));
    return true;
  }
  if (options_.moved) options_.moved(session);
  x11::set_input_display(session.display);
  followed_ = session.id;
  note(fmt::format("following session {} on display {}", session.id, session.display));
  return true;
}

}  // namespace kestro
