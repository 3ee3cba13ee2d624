#pragma once
// One shell window: a Qt WebEngine view with its own page, the native end of the page
// API (PageBridge over a QWebChannel) and the file drop handling.

#include <QObject>
#include <QSize>
#include <QString>
#include <QWebEngineView>
#include <optional>
#include <set>
#include <string>

#include "shell/app_context.hpp"

class QWebChannel;
class QMimeData;

namespace kestro::shell {

class Shell;
class ShellWindow;

// The object the page API talks to.
class PageBridge : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString label READ label CONSTANT)

 public:
  explicit PageBridge(ShellWindow& window);
  QString label() const;

 public Q_SLOTS:
  void call(int id, const QString& kind, const QString& name, const QString& args, const QString& raw, bool binary,
            const QString& headers);

 Q_SIGNALS:
  void reply(int id, bool ok, const QString& body, bool binary);
  void pageEvent(const QString& name, const QString& payload, const QString& source);

 private:
  ShellWindow& window_;
};

class ShellWindow : public QWebEngineView {
  Q_OBJECT

 public:
  ShellWindow(Shell& shell, WindowDefinition definition);
  ~ShellWindow() override;

  const std::string& label() const { return definition_.label; }
  const WindowDefinition& definition() const { return definition_; }
  PageBridge& bridge() { return *bridge_; }
  // The page now shown is one of the embedded pages.
  bool local_page() const;

  // Events the page listens for.
  std::set<std::string>& subscriptions() { return subscriptions_; }
  void deliver(const std::string& source, const std::string& event, const std::string& payload);

  // Applies the definition's window flags (also after a change of one of them).
  void apply_flags();
  void set_always_on_top(bool on);
  // Gives the window this inner size (logical pixels); a window that the user may not
  // resize takes it too.
  void set_inner_size(QSize size);
  // Lets all pointer input through to the windows below.
  void set_click_through(bool on);
  // Cuts the window down to a ring of this many logical pixels along its edges (none:
  // the whole window again); kept across resizes.
  void set_outline_shape(std::optional<int> border);

 protected:
  void closeEvent(QCloseEvent* event) override;
  // Tells the page where the window went ("window-moved", outer position, physical pixels).
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;
  void childEvent(QChildEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  friend class PageBridge;
  void emit_drag(const char* type, const QMimeData* mime, QPointF position);

  Shell& shell_;
  WindowDefinition definition_;
  PageBridge* bridge_ = nullptr;
  QWebChannel* channel_ = nullptr;
  std::set<std::string> subscriptions_;
  bool destroyed_reported_ = false;
  std::optional<int> outline_;
};

}  // namespace kestro::shell
