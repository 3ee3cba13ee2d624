/*
 * Locks or ends the login session that shows a given X display, by asking the session manager over
 * the system bus. Both public functions run session_call, which connects, has find_session choose
 * a session's object path and then calls one method without arguments on it. The calls are
 * synchronous, so the calling thread waits for the answers. Failures come back as a Result whose
 * text gains context at several levels, outermost first.
 */
#include "input/system_actions.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/control_request.hpp"

namespace kestro::input {
namespace {

constexpr const char* kLogin1 = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
// The limit holds for one call, not for a whole action: with four sessions listed, a lock makes
// six calls in a row (the list, four displays, the lock).
constexpr int kCallTimeoutMs = 3000;

// unique_ptr skips its deleter for null, so a failed connection never reaches g_object_unref.
struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct GVariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using BusPtr = std::unique_ptr<GDBusConnection, GObjectUnref>;
using VariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

// Takes ownership of error and frees it, so the message is copied first; null is accepted.
Error take_error(GError* error, std::string_view what) {
  std::string message = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return Error(std::move(message)).context(std::string(what));
}

// A floating args, as g_variant_new returns it, is consumed by the call, so callers don't free it.
// A reply of another type than reply_type becomes an error, which lets callers unpack without
// checking again; null accepts whatever comes.
Result<VariantPtr> call(GDBusConnection* bus, const char* path, const char* interface, const char* method,
                        GVariant* args, const char* reply_type) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, kLogin1, path, interface, method, args,
                                                reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (!reply) return fail(take_error(error, std::string("calling ") + method));
  return VariantPtr(reply);
}

// ":0.0" and ":0" name the same display.
std::string_view display_without_screen(std::string_view name) {
  auto colon = name.rfind(':');
  if (colon == std::string_view::npos) return name;
  // The search starts at the colon so that dots in a host name stay: "my.host:0.1" becomes
  // "my.host:0".
  auto dot = name.find('.', colon);
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

std::optional<std::string> session_display(GDBusConnection* bus, const char* path) {
  auto reply = call(bus, path, "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", kSessionInterface, "Display"), "(v)");
  if (!reply) return std::nullopt;
  GVariant* boxed = nullptr;
  // The property arrives boxed in a variant; unpacking "v" yields a new reference, which value
  // releases.
  g_variant_get(reply->get(), "(v)", &boxed);
  VariantPtr value(boxed);
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) return std::nullopt;
  return std::string(g_variant_get_string(value.get(), nullptr));
}

// The object path of the session on our display; failing that, the session of this process.
Result<std::string> find_session(GDBusConnection* bus, std::string_view display_name) {
  auto wanted = display_without_screen(display_name);
  // A failed listing is not reported: the lookup goes on with this process's own session.
  if (auto sessions = call(bus, kManagerPath, kManagerInterface, "ListSessions", nullptr, "(a(susso))")) {
    GVariantIter* iter = nullptr;
    g_variant_get(sessions->get(), "(a(susso))", &iter);
    const char* id = nullptr;
    guint32 uid = 0;
    const char* user = nullptr;
    const char* seat = nullptr;
    const char* path = nullptr;
    std::optional<std::string> found;
    // The & formats borrow the strings from the reply, so they are not freed here, and a matching
    // path is copied into found. The first match wins.
    while (g_variant_iter_loop(iter, "(&su&s&s&o)", &id, &uid, &user, &seat, &path)) {
      auto display = session_display(bus, path);
      if (!found && display && !display->empty() && display_without_screen(*display) == wanted) found = path;
    }
    g_variant_iter_free(iter);
    if (found) return *found;
  }
  auto own = call(bus, kManagerPath, kManagerInterface, "GetSessionByPID",
                  g_variant_new("(u)", static_cast<guint32>(getpid())), "(o)");
  if (!own) return fail(std::move(own.error()).context("no login session shows this display"));
  const char* path = nullptr;
  g_variant_get(own->get(), "(&o)", &path);
  return std::string(path);
}

Result<void> session_call(std::string_view display_name, const char* method) {
  GError* error = nullptr;
  BusPtr bus(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error));
  if (!bus) return fail(take_error(error, "connecting to the system bus"));
  auto path = find_session(bus.get(), display_name);
  if (!path) return fail(std::move(path.error()));
  // The method's reply carries nothing needed here, so its type is left unchecked.
  auto done = call(bus.get(), path->c_str(), kSessionInterface, method, nullptr, nullptr);
  if (!done) return fail(std::move(done.error()));
  return {};
}

}  // namespace

// Success means the session manager took the request, not that the screen is already locked.
Result<void> lock_session(std::string_view display_name) {
  return with_context(session_call(display_name, "Lock"), "locking the session");
}

Result<void> terminate_session(std::string_view display_name) {
  return with_context(session_call(display_name, "Terminate"), "signing out");
}

}  // namespace kestro::input
