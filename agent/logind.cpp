/*
 * Looks up login sessions at systemd-logind with blocking sd-bus calls. Each lookup first turns
 * what the caller has (a session ID, a seat or an X display) into a D-Bus object path, and
 * session_at then reads the session's properties from that path into a LogindSession. A failed
 * call comes back as an Error naming the step, while a seat or display without a session gives an
 * empty optional. Bus errors and replies sit in small owners that free them when the scope ends.
 */
#include "agent/logind.hpp"

#include <fmt/format.h>
#include <systemd/sd-bus.h>

#include <cstdlib>
#include <vector>

namespace kestro {

namespace {

constexpr const char* kLogin1 = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSeat = "org.freedesktop.login1.Seat";
constexpr const char* kSession = "org.freedesktop.login1.Session";
// A login manager that does not answer must not hold up whoever asks.
constexpr std::uint64_t kCallTimeoutUsec = 3'000'000;

struct BusError {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&error); }
  // sd-bus returns failures as negative errno values, hence -r. The message that came with the
  // error is preferred; without one the errno's text stands in.
  Error to_error(int r, std::string what) const {
    std::string message = error.message ? error.message : Error::os_cause(-r).to_string();
    return Error(std::move(message)).context(std::move(what));
  }
};

// Strings read out of a reply point into it, so a Message has to outlive their use.
struct Message {
  sd_bus_message* m = nullptr;
  ~Message() { sd_bus_message_unref(m); }
};

Result<std::string> string_property(sd_bus* bus, const std::string& path, const char* interface, const char* name) {
  BusError err;
  char* value = nullptr;
  int r = sd_bus_get_property_string(bus, kLogin1, path.c_str(), interface, name, &err.error, &value);
  if (r < 0) return fail(err.to_error(r, fmt::format("reading {} of {}", name, path)));
  std::string out = value ? value : "";
  std::free(value);
  return out;
}

}  // namespace

std::optional<int> local_display_number(std::string_view d) {
  // Only four characters go, so that the colon stays for the next check: "unix:2" becomes ":2" and
  // gives 2, while "host:0" gives none.
  if (d.starts_with("unix:")) d.remove_prefix(4);
  if (!d.starts_with(":")) return std::nullopt;
  d.remove_prefix(1);
  int n = 0;
  std::size_t i = 0;
  for (; i < d.size() && d[i] >= '0' && d[i] <= '9'; ++i) {
    n = n * 10 + (d[i] - '0');
    // Checked after each digit, so n cannot overflow however long the text is.
    if (n > 65535) return std::nullopt;
  }
  // At least one digit is needed, and only a screen suffix may follow: ":1.0" gives 1, ":" and
  // ":1x" give none. What comes after the dot is not looked at.
  if (i == 0 || (i < d.size() && d[i] != '.')) return std::nullopt;
  return n;
}

void SystemBus::Unref::operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }

SystemBus::~SystemBus() = default;

Result<SystemBus> SystemBus::open() {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) return fail(Error::os("connecting to the system bus", -r));
  (void)sd_bus_set_method_call_timeout(bus, kCallTimeoutUsec);
  return SystemBus(bus);
}

bool SystemBus::has_login_manager() {
  BusError err;
  Message reply;
  // The question goes to the bus itself, so it neither needs nor starts the login manager.
  int r = sd_bus_call_method(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameHasOwner", &err.error, &reply.m, "s", kLogin1);
  // sd-bus stores a D-Bus boolean in an int, so a bool would be too small here. A failed call
  // counts as no login manager.
  int has = 0;
  return r >= 0 && sd_bus_message_read(reply.m, "b", &has) >= 0 && has;
}

// Each property is a call of its own. If one fails, for instance because the session ended in
// between, the whole lookup fails and no half-filled session is returned.
Result<LogindSession> SystemBus::session_at(const std::string& path) {
  sd_bus* bus = bus_.get();
  LogindSession s;
  s.path = path;
  auto id = string_property(bus, path, kSession, "Id");
  if (!id) return fail(std::move(id.error()));
  s.id = std::move(*id);
  auto type = string_property(bus, path, kSession, "Type");
  if (!type) return fail(std::move(type.error()));
  s.type = std::move(*type);
  auto klass = string_property(bus, path, kSession, "Class");
  if (!klass) return fail(std::move(klass.error()));
  s.klass = std::move(*klass);
  auto display = string_property(bus, path, kSession, "Display");
  if (!display) return fail(std::move(display.error()));
  s.display = std::move(*display);
  auto name = string_property(bus, path, kSession, "Name");
  if (!name) return fail(std::move(name.error()));
  s.name = std::move(*name);

  BusError err;
  Message reply;
  // User is a pair of uid and object path, so string_property cannot read it; only the uid is
  // kept.
  int r = sd_bus_get_property(bus, kLogin1, path.c_str(), kSession, "User", &err.error, &reply.m, "(uo)");
  if (r < 0) return fail(err.to_error(r, fmt::format("reading User of {}", path)));
  std::uint32_t uid = 0;
  const char* user_path = nullptr;
  r = sd_bus_message_read(reply.m, "(uo)", &uid, &user_path);
  if (r < 0) return fail(Error::os(fmt::format("reading User of {}", path), -r));
  s.uid = static_cast<uid_t>(uid);
  return s;
}

Result<std::optional<LogindSession>> SystemBus::active_session(const std::string& seat) {
  sd_bus* bus = bus_.get();
  BusError err;
  Message seat_reply;
  int r =
      sd_bus_call_method(bus, kLogin1, kManagerPath, kManager, "GetSeat", &err.error, &seat_reply.m, "s", seat.c_str());
  if (r < 0) return fail(err.to_error(r, "finding " + seat));
  const char* seat_path = nullptr;
  r = sd_bus_message_read(seat_reply.m, "o", &seat_path);
  if (r < 0) return fail(Error::os("finding " + seat, -r));

  BusError err2;
  Message reply;
  r = sd_bus_get_property(bus, kLogin1, seat_path, kSeat, "ActiveSession", &err2.error, &reply.m, "(so)");
  if (r < 0) return fail(err2.to_error(r, "reading the active session of " + seat));
  const char* id = nullptr;
  const char* path = nullptr;
  r = sd_bus_message_read(reply.m, "(so)", &id, &path);
  if (r < 0) return fail(Error::os("reading the active session of " + seat, -r));
  // A seat without an active session is reported with an empty ID and the path "/"; that is a
  // normal result, not an error.
  if (!id || !*id || !path || std::string_view(path) == "/") return std::optional<LogindSession>();
  auto session = session_at(path);
  if (!session) return fail(std::move(session.error()));
  return std::optional<LogindSession>(std::move(*session));
}

Result<LogindSession> SystemBus::session(const std::string& id) {
  BusError err;
  Message reply;
  int r = sd_bus_call_method(bus_.get(), kLogin1, kManagerPath, kManager, "GetSession", &err.error, &reply.m, "s",
                             id.c_str());
  if (r < 0) return fail(err.to_error(r, "finding session " + id));
  const char* path = nullptr;
  r = sd_bus_message_read(reply.m, "o", &path);
  if (r < 0) return fail(Error::os("finding session " + id, -r));
  return session_at(path);
}

Result<std::optional<LogindSession>> SystemBus::session_for_display(const std::string& display) {
  const auto wanted = local_display_number(display);
  if (!wanted) return std::optional<LogindSession>();
  BusError err;
  Message reply;
  int r = sd_bus_call_method(bus_.get(), kLogin1, kManagerPath, kManager, "ListSessions", &err.error, &reply.m, "");
  if (r < 0) return fail(err.to_error(r, "listing the login sessions"));
  // The paths are copied, and the list is read to its end, before any session is asked about.
  std::vector<std::string> paths;
  r = sd_bus_message_enter_container(reply.m, 'a', "(susso)");
  if (r < 0) return fail(Error::os("listing the login sessions", -r));
  for (;;) {
    const char *id, *user, *seat, *path;
    std::uint32_t uid;
    r = sd_bus_message_read(reply.m, "(susso)", &id, &uid, &user, &seat, &path);
    if (r < 0) return fail(Error::os("listing the login sessions", -r));
    if (r == 0) break;
    paths.emplace_back(path);
  }
  for (const auto& path : paths) {
    auto shown = string_property(bus_.get(), path, kSession, "Display");
    if (!shown) continue;  // a session that ended meanwhile
    // Numbers are compared, not text, so ":1.0" finds a session that shows ":1". An empty Display
    // gives none and cannot match, as wanted holds a number.
    if (local_display_number(*shown) == wanted) {
      auto session = session_at(path);
      if (!session) return fail(std::move(session.error()));
      return std::optional<LogindSession>(std::move(*session));
    }
  }
  return std::optional<LogindSession>();
}

}  // namespace kestro
