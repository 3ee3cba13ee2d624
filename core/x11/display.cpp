#include "x11/display.hpp"

#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xge.h>
#include <X11/extensions/Xrandr.h>
#include <fmt/format.h>

#include <atomic>
#include <map>

#include "common/log.hpp"
#include "x11/input_desktop.hpp"

namespace kestro::x11 {
namespace {

// Guards g_connections. Never held while calling Xlib: the handlers below take it, and
// Xlib may call them from inside any request.
std::mutex g_mutex;
// Our connections. Counted, because a closed connection's address can be reused by a
// new one before the old entry is removed.
struct Entry {
  int connections = 0;
  int error = 0;  // first unread error code
  bool lost = false;
};
// Never destroyed: a thread that outlives main() (one still draining input at exit) may still
// ask about its connection.
std::map<Display*, Entry>& g_connections = *new std::map<Display*, Entry>;
std::atomic<std::uint64_t> g_stray_errors{0};

int on_x_error(Display* display, XErrorEvent* event) {
  std::lock_guard lock(g_mutex);
  auto it = g_connections.find(display);
  if (it == g_connections.end()) {
    g_stray_errors.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  if (it->second.error == 0) it->second.error = event->error_code;
  return 0;
}

void mark_lost(Display* display) {
  std::lock_guard lock(g_mutex);
  auto it = g_connections.find(display);
  if (it != g_connections.end()) it->second.lost = true;
}

// Called first on an I/O error of any connection; the connection's exit handler runs
// after it. Ours return, which leaves the connection dead and the process running.
int on_io_error(Display* display) {
  mark_lost(display);
  agent_log("lost the connection to X display {}", DisplayString(display));
  return 0;
}

void on_io_error_exit(Display* display, void*) { mark_lost(display); }

// Puts our handlers in place, again if a library installed its own since: errors of our
// connections must never reach a handler that ends the process.
void install_handlers() {
  static std::once_flag threads;
  std::call_once(threads, [] { XInitThreads(); });
  XSetErrorHandler(on_x_error);  // whatever was there before is not called: no chains
  XSetIOErrorHandler(on_io_error);
}

void register_connection(Display* display) {
  XSetIOErrorExitHandler(display, on_io_error_exit, nullptr);
  std::lock_guard lock(g_mutex);
  Entry& entry = g_connections[display];
  entry.connections += 1;
  entry.error = 0;
  entry.lost = false;
}

Result<Display*> open_registered(const std::string& name) {
  install_handlers();
  Display* display = XOpenDisplay(name.c_str());
  if (!display) {
    return fail(fmt::format("cannot open X display \"{}\"", name.empty() ? XDisplayName(nullptr) : name));
  }
  register_connection(display);
  return display;
}

// Sets the connection up for every extension the modules use, so it joins each of
// libXext's per-extension records (the generic-event one included).
void join_extension_records(Display* display) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (XRRQueryExtension(display, &event_base, &error_base)) XRRQueryVersion(display, &major, &minor);
  XShmQueryExtension(display);
  XTestQueryExtension(display, &event_base, &error_base, &major, &minor);
  XFixesQueryExtension(display, &event_base, &error_base);
  XDamageQueryExtension(display, &event_base, &error_base);
  XGEQueryExtension(display, &event_base, &error_base);
}

// One per display name, never removed: holders keep a lock on `use`.
struct Shared {
  std::mutex use;
  Display* display = nullptr;  // guarded by use; a lost one is left open (and unused)
};
std::mutex g_shared_mutex;  // guards the map only
std::map<std::string, std::unique_ptr<Shared>, std::less<>> g_shared;

Shared& shared_entry(std::string_view name) {
  std::lock_guard lock(g_shared_mutex);
  auto it = g_shared.find(name);
  if (it == g_shared.end()) it = g_shared.emplace(std::string(name), std::make_unique<Shared>()).first;
  return *it->second;
}

// With shared.use held: a live shared connection, opened now if needed.
Result<Display*> shared_connection(Shared& shared, std::string_view name) {
  if (shared.display && !connection_lost(shared.display)) return shared.display;
  auto display = open_registered(std::string(name));
  if (!display) return fail(std::move(display.error()));
  join_extension_records(*display);
  XSync(*display, False);
  shared.display = *display;
  return *display;
}

}  // namespace

void DisplayCloser::operator()(Display* display) const {
  if (!display) return;
  // Errors still pending are ours until XCloseDisplay returns. A lost connection is
  // closed too: Xlib sends nothing more on it and only frees its memory and socket.
  XCloseDisplay(display);
  std::lock_guard lock(g_mutex);
  auto it = g_connections.find(display);
  if (it != g_connections.end() && --it->second.connections == 0) g_connections.erase(it);
}

Result<DisplayPtr> open_display(std::string_view name) {
  std::string n(name);
  {
    // The display's shared connection comes first, so that libXext's records are held
    // open before any connection of ours can close.
    Shared& shared = shared_entry(n);
    std::lock_guard lock(shared.use);
    if (auto anchor = shared_connection(shared, n); !anchor) return fail(std::move(anchor.error()));
  }
  auto display = open_registered(n);
  if (!display) return fail(std::move(display.error()));
  return DisplayPtr(*display);
}

Result<DisplayPtr> open_input_display() {
  std::string name = current_desktop_name();
  if (name.empty()) name = input_display();
  return open_display(name);
}

int take_x_error(Display* display) {
  std::lock_guard lock(g_mutex);
  auto it = g_connections.find(display);
  if (it == g_connections.end()) return 0;
  return std::exchange(it->second.error, 0);
}

int sync_x_errors(Display* display) {
  XSync(display, False);
  return take_x_error(display);
}

bool connection_lost(Display* display) {
  std::lock_guard lock(g_mutex);
  auto it = g_connections.find(display);
  return it != g_connections.end() && it->second.lost;
}

std::string x_error_text(Display* display, int code) {
  char text[256] = {};
  XGetErrorText(display, code, text, sizeof text);
  return fmt::format("{} (X error {})", text, code);
}

std::uint64_t stray_error_count() { return g_stray_errors.load(std::memory_order_relaxed); }

Result<SharedDisplay> lock_shared_display(std::string_view name) {
  Shared& shared = shared_entry(name);
  std::unique_lock lock(shared.use);
  auto display = shared_connection(shared, name);
  if (!display) return fail(std::move(display.error()));
  return SharedDisplay(std::move(lock), *display);
}

Result<SharedDisplay> lock_shared_input_display() {
  std::string name = current_desktop_name();
  if (name.empty()) name = input_display();
  return lock_shared_display(name);
}

}  // namespace kestro::x11
