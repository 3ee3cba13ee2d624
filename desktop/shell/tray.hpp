#pragma once
// The tray icon (QSystemTrayIcon: StatusNotifierItem over D-Bus, or XEmbed) with a menu of
// items by id. A left click calls the activation handler; the menu opens with the right button.

#include <QObject>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "shell/app_context.hpp"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace kestro::shell {

struct TrayEntry {
  std::string id;  // empty for a separator
  std::string label;
  bool checkable = false;
  bool checked = false;
};

class Tray : public QObject {
  Q_OBJECT

 public:
  using MenuHandler = std::function<void(const std::string& id)>;
  using ClickHandler = std::function<void()>;

  // The menu from entries, top to bottom; the icon is the context's window icon.
  static Result<Tray*> create(const IconImage& icon, const std::string& tooltip, const std::vector<TrayEntry>& entries,
                              MenuHandler on_menu, ClickHandler on_left_click, QObject* parent);
  ~Tray() override;

  Result<void> set_label(const std::string& id, const std::string& label);
  Result<void> set_checked(const std::string& id, bool checked);
  Result<bool> is_checked(const std::string& id) const;
  Result<void> show();

 private:
  Tray(QObject* parent);
  QSystemTrayIcon* icon_ = nullptr;
  QMenu* menu_ = nullptr;
  std::map<std::string, QAction*> actions_;
  MenuHandler on_menu_;
  ClickHandler on_left_click_;
};

// One desktop notification through org.freedesktop.Notifications on the session bus. It
// never waits: without a notification daemon (or a bus) nothing happens.
void show_desktop_notification(const std::string& title, const std::string& body);

}  // namespace kestro::shell
