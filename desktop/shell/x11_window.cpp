/*
 * Sends window state and compositor requests over Qt's own X connection; without one, nothing is
 * added and no compositor is reported.
 */
#include "shell/x11_window.hpp"

#include <qguiapplication_platform.h>

#include <QGuiApplication>

// Last: Xlib's macros clash with Qt's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace kestro::shell {

namespace {

Display* x_display() {
  // Null before the application object exists or on another platform such as Wayland.
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 ? x11->display() : nullptr;
}

}  // namespace

void add_net_wm_states(WId window, const std::vector<std::string>& states) {
  Display* display = x_display();
  if (!display || !window || states.empty()) return;
  const Atom property = XInternAtom(display, "_NET_WM_STATE", False);
  std::vector<Atom> atoms;
  for (const auto& name : states) atoms.push_back(XInternAtom(display, name.c_str(), False));
  // Appending keeps states already set. Format 32 expects an array of longs, which Atom matches.
  XChangeProperty(display, static_cast<Window>(window), property, XA_ATOM, 32, PropModeAppend,
                  reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
  // Xlib buffers requests; this sends it now.
  XFlush(display);
}

bool compositing_manager_running() {
  Display* display = x_display();
  if (!display) return false;
  // Screen 0 gives _NET_WM_CM_S0.
  const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
  return XGetSelectionOwner(display, XInternAtom(display, name.c_str(), False)) != None;
}

}  // namespace kestro::shell
