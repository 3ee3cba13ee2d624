#include "capture/x11_util.hpp"

#include <fmt/format.h>

#include <mutex>

#include "capture/input_desktop.hpp"

namespace kestro::capture {
namespace {

thread_local XErrorTrap* t_trap = nullptr;
thread_local int t_error_code = 0;
XErrorHandler g_previous = nullptr;
std::once_flag g_install;

int trap_handler(Display* display, XErrorEvent* event) {
  if (t_trap) {
    if (t_error_code == 0) t_error_code = event->error_code;
    return 0;
  }
  if (g_previous) return g_previous(display, event);
  return 0;
}

}  // namespace

Result<DisplayPtr> open_display(std::string_view name) {
  std::string n(name);
  Display* display = XOpenDisplay(n.c_str());
  if (!display) return fail(fmt::format("cannot open X display \"{}\"", n.empty() ? XDisplayName(nullptr) : n));
  return DisplayPtr(display);
}

Result<DisplayPtr> open_input_display() {
  std::string name = desktop::current_desktop_name();
  if (name.empty()) name = desktop::input_display();
  return open_display(name);
}

XErrorTrap::XErrorTrap(Display* display) : display_(display), outer_(t_trap) {
  std::call_once(g_install, [] { g_previous = XSetErrorHandler(trap_handler); });
  XSync(display_, False);  // errors of earlier requests are not ours
  t_trap = this;
  t_error_code = 0;
}

XErrorTrap::~XErrorTrap() {
  XSync(display_, False);
  t_trap = outer_;
  if (!outer_) t_error_code = 0;
}

int XErrorTrap::sync() {
  XSync(display_, False);
  return t_error_code;
}

}  // namespace kestro::capture
