#pragma once
// The desktop's light or dark preference, for pages whose theme setting is "system": the
// pages follow the webview's prefers-color-scheme, which Qt WebEngine reports as light
// unless it is told otherwise when it starts.

#include <optional>
#include <string_view>

namespace kestro::shell {

// The freedesktop appearance setting "color-scheme" as the settings portal reports it
// (1 = prefers dark, 2 = prefers light, 0 = no preference), when it answered; else the GTK
// theme named by GTK_THEME (a ":dark" variant prefers dark).
bool prefers_dark(std::optional<unsigned> portal_color_scheme, std::string_view gtk_theme);

// Asks the settings portal on the session bus (briefly: a missing portal answers at once or
// times out in a fraction of a second). Needs the QApplication.
std::optional<unsigned> portal_color_scheme();

// Before the first webview exists: when the desktop prefers dark, the webviews are started in
// dark mode, so a page's "system" theme is dark.
void follow_desktop_color_scheme();

}  // namespace kestro::shell
