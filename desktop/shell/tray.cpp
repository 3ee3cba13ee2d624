/*
 * Builds a system tray icon whose menu comes from a list of entries, and passes clicks on to two
 * handlers. Creation stores each item's action under its id, and the later label and check mark
 * calls find it in that map, failing for an id they don't know. Desktop notifications are
 * separate: they go straight to the session bus and need no tray object.
 */
#include "shell/tray.hpp"

#include <QAction>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QVariantMap>

namespace kestro::shell {

Tray::Tray(QObject* parent) : QObject(parent) {}

// Neither object has a Qt parent, and setContextMenu takes no ownership, so both are deleted by
// hand. The icon goes first because it still refers to the menu; the menu then takes its actions
// with it.
Tray::~Tray() {
  delete icon_;
  delete menu_;
}

Result<Tray*> Tray::create(const IconImage& icon, const std::string& tooltip, const std::vector<TrayEntry>& entries,
                           MenuHandler on_menu, ClickHandler on_left_click, QObject* parent) {
  // The image only borrows the bytes of icon.rgba, at four bytes a pixel: a 32 pixel wide icon has
  // lines of 128 bytes.
  const QImage image(reinterpret_cast<const uchar*>(icon.rgba.data()), icon.width, icon.height, icon.width * 4,
                     QImage::Format_RGBA8888);
  // Checked before the Tray is allocated, so this failure leaves nothing to free.
  if (image.isNull()) return fail("the tray icon's image is empty");
  auto* tray = new Tray(parent);
  tray->on_menu_ = std::move(on_menu);
  tray->on_left_click_ = std::move(on_left_click);
  tray->menu_ = new QMenu();
  for (const auto& entry : entries) {
    if (entry.id.empty()) {
      tray->menu_->addSeparator();
      continue;
    }
    QAction* action = tray->menu_->addAction(QString::fromStdString(entry.label));
    action->setObjectName(QString::fromStdString(entry.id));
    action->setCheckable(entry.checkable);
    action->setChecked(entry.checked);
    // The check mark has already been toggled when triggered fires.
    connect(action, &QAction::triggered, tray, [tray, id = entry.id] {
      // The id is captured by value because entry is gone once the loop ends.
      if (tray->on_menu_) tray->on_menu_(id);
    });
    tray->actions_[entry.id] = action;
  }
  // The deep copy cuts the tie to the caller's pixel buffer.
  tray->icon_ = new QSystemTrayIcon(QIcon(QPixmap::fromImage(image.copy())));
  tray->icon_->setToolTip(QString::fromStdString(tooltip));
  tray->icon_->setContextMenu(tray->menu_);
  connect(tray->icon_, &QSystemTrayIcon::activated, tray, [tray](QSystemTrayIcon::ActivationReason reason) {
    // Trigger is the left button's click; the context menu is the right button's.
    if (reason == QSystemTrayIcon::Trigger && tray->on_left_click_) tray->on_left_click_();
  });
  return tray;
}

Result<void> Tray::show() {
  icon_->show();
  return {};
}

Result<void> Tray::set_label(const std::string& id, const std::string& label) {
  auto it = actions_.find(id);
  if (it == actions_.end()) return fail("no tray menu item " + id);
  it->second->setText(QString::fromStdString(label));
  return {};
}

Result<void> Tray::set_checked(const std::string& id, bool checked) {
  auto it = actions_.find(id);
  if (it == actions_.end() || !it->second->isCheckable()) return fail("no tray check item " + id);
  // setChecked does not emit triggered, so a change made here never runs on_menu_.
  it->second->setChecked(checked);
  return {};
}

Result<bool> Tray::is_checked(const std::string& id) const {
  auto it = actions_.find(id);
  if (it == actions_.end() || !it->second->isCheckable()) return fail("no tray check item " + id);
  return it->second->isChecked();
}

void show_desktop_notification(const std::string& title, const std::string& body) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                     "org.freedesktop.Notifications", "Notify");
  // The signature of Notify is strict about types, hence the explicit uint and int. Id 0 asks for
  // a new notification instead of replacing one, and -1 leaves the display time to the daemon.
  call << QString("Kestro") << uint(0) << QString("kestro") << QString::fromStdString(title)
       << QString::fromStdString(body) << QStringList() << QVariantMap() << int(-1);
  // No reply is awaited; a missing daemon costs one failed call on the bus.
  call.setAutoStartService(true);
  bus.asyncCall(call);
}

}  // namespace kestro::shell
