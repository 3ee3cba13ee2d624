#pragma once
// The few X11 requests the shell makes beside Qt's own: window-manager states Qt has no
// API for, and whether a compositing manager runs.

#include <QWindow>
#include <string>
#include <vector>

namespace kestro::shell {

// Adds the states (_NET_WM_STATE_... atom names) to a window that is not mapped yet; Qt
// keeps states it does not manage itself when it maps the window.
void add_net_wm_states(WId window, const std::vector<std::string>& states);

// A compositing manager owns the display's _NET_WM_CM_Sn selection.
bool compositing_manager_running();

}  // namespace kestro::shell
