/*
 * Turns the desktop's dark preference into a Chromium command-line flag handed over through the
 * environment. follow_desktop_color_scheme asks the portal over D-Bus, lets prefers_dark weigh
 * that answer against GTK_THEME, and appends the flag to QTWEBENGINE_CHROMIUM_FLAGS. That variable
 * is shared by the whole process and is read when the web engine starts, so setting it later has
 * no effect.
 */
#include "shell/color_scheme.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QVariant>
#include <cctype>
#include <cstdlib>
#include <string>

namespace kestro::shell {

namespace {

constexpr int kPortalTimeoutMs = 300;
constexpr const char* kDarkFlag = "--force-dark-mode";

bool ends_with_dark(std::string_view theme) {
  constexpr std::string_view suffix = ":dark";
  if (theme.size() < suffix.size()) return false;
  const std::string_view tail = theme.substr(theme.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    // The cast is needed because tolower is undefined for a negative char. "Adwaita:DARK" matches,
    // "Adwaita-dark" does not.
    if (std::tolower(static_cast<unsigned char>(tail[i])) != suffix[i]) return false;
  }
  return true;
}

}  // namespace

bool prefers_dark(std::optional<unsigned> portal_color_scheme, std::string_view gtk_theme) {
  // No answer and 0 both fall through to the theme name. A 2 returns false here, even when
  // GTK_THEME ends in ":dark".
  if (portal_color_scheme && *portal_color_scheme != 0) return *portal_color_scheme == 1;
  return ends_with_dark(gtk_theme);
}

std::optional<unsigned> portal_color_scheme() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return std::nullopt;
  QDBusMessage call = QDBusMessage::createMethodCall(
      "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "Read");
  call << QString("org.freedesktop.appearance") << QString("color-scheme");
  const QDBusMessage reply = bus.call(call, QDBus::Block, kPortalTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
  // Read answers a variant holding the value's variant; unwrap as far as it goes.
  QVariant value = reply.arguments().first();
  for (int depth = 0; depth < 3 && value.canConvert<QDBusVariant>(); ++depth) {
    value = value.value<QDBusVariant>().variant();
  }
  bool ok = false;
  const unsigned scheme = value.toUInt(&ok);
  if (!ok) return std::nullopt;
  return scheme;
}

void follow_desktop_color_scheme() {
  const char* gtk = std::getenv("GTK_THEME");
  if (!prefers_dark(portal_color_scheme(), gtk ? gtk : "")) return;
  const char* flags = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
  std::string all = flags ? flags : "";
  // Leaving the variable alone keeps a second call from adding the flag twice.
  if (all.find(kDarkFlag) != std::string::npos) return;
  if (!all.empty()) all += ' ';
  all += kDarkFlag;
  ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", all.c_str(), 1);
}

}  // namespace kestro::shell
