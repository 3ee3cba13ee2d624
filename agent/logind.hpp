#pragma once
// The login manager (systemd-logind) over the system bus: which session is active on a
// seat, and who and what a session is. DBUS_SYSTEM_BUS_ADDRESS, when set, names the bus.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"

struct sd_bus;

namespace kestro {

struct LogindSession {
  std::string id;       // "c2", "3"
  std::string path;     // its object path
  std::string type;     // "x11", "wayland", "tty", "mir", "unspecified"
  std::string klass;    // "user", "greeter", "lock-screen", "background"
  std::string display;  // the X display (":0"), empty for none
  std::string name;     // the user's name
  uid_t uid = 0;        // the session's user
};

// Whether an agent started for own_session, following its seat, moves into session: its
// own, and the display manager's greeter or lock screen in front of it. Another user's
// session gets an agent of its own, which that user's desktop program links to.
inline bool follows_into(const LogindSession& session, const std::string& own_session) {
  return session.id == own_session || session.klass == "greeter" || session.klass == "lock-screen";
}

class SystemBus {
 public:
  // Connects to the system bus; fails when there is none.
  static Result<SystemBus> open();
  SystemBus(SystemBus&&) noexcept = default;
  SystemBus& operator=(SystemBus&&) noexcept = default;
  ~SystemBus();

  // Whether the login manager is on the bus.
  bool has_login_manager();
  // The session shown on the seat now; none when the seat has no active session.
  Result<std::optional<LogindSession>> active_session(const std::string& seat = "seat0");
  // A session by its ID.
  Result<LogindSession> session(const std::string& id);
  // The session that shows the X display (":1", ":1.0" and "unix:1" name the same one);
  // none when no session does.
  Result<std::optional<LogindSession>> session_for_display(const std::string& display);

 private:
  explicit SystemBus(sd_bus* bus) : bus_(bus) {}
  Result<LogindSession> session_at(const std::string& path);
  struct Unref {
    void operator()(sd_bus* bus) const;
  };
  std::unique_ptr<sd_bus, Unref> bus_;
};

// The number of a local X display (":0", ":1.0", "unix:2"); none for another form.
std::optional<int> local_display_number(std::string_view display);

}  // namespace kestro
