#include "capture/x11_util.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "capture/input_desktop.hpp"

namespace kestro::capture {
namespace {

std::mutex g_mutex;
// Our connections and their first unread error. Counted, because a closed connection's
// address can be reused by a new one before the old entry is removed.
struct Entry {
  int connections = 0;
  int error = 0;
};
std::map<Display*, Entry> g_errors;
XErrorHandler g_previous = nullptr;

int record_error(Display* display, XErrorEvent* event) {
  {
    std::lock_guard lock(g_mutex);
    auto it = g_errors.find(display);
    if (it != g_errors.end()) {
      if (it->second.error == 0) it->second.error = event->error_code;
      return 0;
    }
  }
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(g_mutex);
    previous = g_previous;
  }
  if (previous) return previous(display, event);
  return 0;
}

// Puts our handler on top again if someone installed theirs since (GTK, other modules);
// theirs stays in the chain for errors on connections that are not ours.
void install_handler() {
  XErrorHandler previous = XSetErrorHandler(record_error);
  if (previous != record_error) {
    std::lock_guard lock(g_mutex);
    g_previous = previous;
  }
}

}  // namespace

void DisplayCloser::operator()(Display* display) const {
  if (!display) return;
  XCloseDisplay(display);  // errors still pending are ours until it returns
  std::lock_guard lock(g_mutex);
  auto it = g_errors.find(display);
  if (it != g_errors.end() && --it->second.connections == 0) g_errors.erase(it);
}

Result<DisplayPtr> open_display(std::string_view name) {
  install_handler();
  std::string n(name);
  Display* display = XOpenDisplay(n.c_str());
  if (!display) return fail(fmt::format("cannot open X display \"{}\"", n.empty() ? XDisplayName(nullptr) : n));
  std::lock_guard lock(g_mutex);
  Entry& entry = g_errors[display];
  entry.connections += 1;
  entry.error = 0;
  return DisplayPtr(display);
}

Result<DisplayPtr> open_input_display() {
  std::string name = desktop::current_desktop_name();
  if (name.empty()) name = desktop::input_display();
  return open_display(name);
}

int take_x_error(Display* display) {
  std::lock_guard lock(g_mutex);
  auto it = g_errors.find(display);
  if (it == g_errors.end()) return 0;
  int code = it->second.error;
  it->second.error = 0;
  return code;
}

int sync_x_errors(Display* display) {
  XSync(display, False);
  return take_x_error(display);
}

std::string x_error_text(Display* display, int code) {
  char text[256] = {};
  XGetErrorText(display, code, text, sizeof text);
  return fmt::format("{} (X error {})", text, code);
}

}  // namespace kestro::capture
