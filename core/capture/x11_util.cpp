#include "capture/x11_util.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "capture/input_desktop.hpp"

namespace kestro::capture {
namespace {

std::mutex g_mutex;
std::map<Display*, int> g_errors;  // our connections and their first unread error
XErrorHandler g_previous = nullptr;
std::once_flag g_install;

int record_error(Display* display, XErrorEvent* event) {
  {
    std::lock_guard lock(g_mutex);
    auto it = g_errors.find(display);
    if (it != g_errors.end()) {
      if (it->second == 0) it->second = event->error_code;
      return 0;
    }
  }
  if (g_previous) return g_previous(display, event);
  return 0;
}

}  // namespace

void DisplayCloser::operator()(Display* display) const {
  if (!display) return;
  XCloseDisplay(display);
  std::lock_guard lock(g_mutex);
  g_errors.erase(display);
}

Result<DisplayPtr> open_display(std::string_view name) {
  std::call_once(g_install, [] { g_previous = XSetErrorHandler(record_error); });
  std::string n(name);
  Display* display = XOpenDisplay(n.c_str());
  if (!display) return fail(fmt::format("cannot open X display \"{}\"", n.empty() ? XDisplayName(nullptr) : n));
  std::lock_guard lock(g_mutex);
  g_errors[display] = 0;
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
  int code = it->second;
  it->second = 0;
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
