/*
 * Builds one shell window and connects its page to the shell. The constructor sets up the page,
 * the injected scripts and the web channel before it starts the load, so a document finds its API
 * from its creation on. Calls from the page pass through the bridge to the shell. Events go the
 * other way through deliver, which drops those the page has not subscribed to. Qt's move and drag
 * events become page events, while activation, close and destruction are reported to the shell.
 * The window flags are rebuilt from the stored definition, so a flag's setter changes the
 * definition first.
 */
#include "shell/shell_window.hpp"

#include <QChildEvent>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeData>
#include <QMoveEvent>
#include <QRegion>
#include <QResizeEvent>
#include <QScreen>
#include <QShowEvent>
#include <QUrl>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWindow>
#include <nlohmann/json.hpp>

#include "shell/shell.hpp"
#include "shell/x11_window.hpp"

namespace kestro::shell {

// The window is also the QObject parent, so the bridge is deleted along with the window it refers
// to.
PageBridge::PageBridge(ShellWindow& window) : QObject(&window), window_(window) {}

QString PageBridge::label() const { return QString::fromStdString(window_.label()); }

// Returns nothing to the page: the id travels with the call so that the reply signal, which
// carries an id too, can be matched to it.
void PageBridge::call(int id, const QString& kind, const QString& name, const QString& args, const QString& raw,
                      bool binary, const QString& headers) {
  window_.shell_.handle_call(window_, id, kind, name, args, raw, binary, headers);
}

ShellWindow::ShellWindow(Shell& shell, WindowDefinition definition)
    : shell_(shell), definition_(std::move(definition)) {
  // An accepted close deletes the object, so pointers to a window must not be kept past its
  // closing.
  setAttribute(Qt::WA_DeleteOnClose);
  auto* page = new QWebEnginePage(shell.profile(), this);
  setPage(page);
  // Both settings are needed: the attribute gives the window an alpha channel, and the page would
  // otherwise paint its own opaque background over it.
  if (definition_.transparent) {
    setAttribute(Qt::WA_TranslucentBackground);
    page->setBackgroundColor(Qt::transparent);
  }
  if (!definition_.focus) setAttribute(Qt::WA_ShowWithoutActivating);

  // The page API and the services' scripts, before the page's own scripts. The label
  // travels in front of the page API so it is known before the bridge is up.
  const auto& scripts = shell.context().page_scripts;
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    QWebEngineScript script;
    script.setName(QString("kestro-shell-%1").arg(i));
    std::string source = scripts[i];
    if (i == 0) {
      // Dumping the label as JSON quotes and escapes it, so it is a valid script string whatever
      // it contains: main becomes "main".
      source = "window.__kestroWindowLabel = " + nlohmann::json(definition_.label).dump() + ";\n" + source;
    }
    script.setSourceCode(QString::fromStdString(source));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    // The page's own scripts run in the main world, so the API and the web channel must live there
    // too to be visible to them.
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    page->scripts().insert(script);
  }

  bridge_ = new PageBridge(*this);
  channel_ = new QWebChannel(this);
  channel_->registerObject("kestro", bridge_);
  page->setWebChannel(channel_, QWebEngineScript::MainWorld);

  setWindowTitle(QString::fromStdString(definition_.title));
  resize(definition_.width, definition_.height);
  // One limit may be given alone: a missing minimum becomes 0 and a missing maximum Qt's largest
  // size, which leaves that side free.
  if (definition_.min_width || definition_.min_height) {
    setMinimumSize(definition_.min_width.value_or(0), definition_.min_height.value_or(0));
  }
  if (definition_.max_width || definition_.max_height) {
    setMaximumSize(definition_.max_width.value_or(QWIDGETSIZE_MAX), definition_.max_height.value_or(QWIDGETSIZE_MAX));
  }
  // Comes after the limits because a fixed size overwrites both the minimum and the maximum.
  if (!definition_.resizable) setFixedSize(definition_.width, definition_.height);
  if (definition_.x && definition_.y) move(*definition_.x, *definition_.y);
  apply_flags();
  setAcceptDrops(definition_.file_drop);

  // An absolute URL is loaded as it is; anything else names an embedded asset.
  const QUrl absolute(QString::fromStdString(definition_.page), QUrl::StrictMode);
  // "app.html" has no scheme and so becomes an asset URL, while a page written with a scheme is
  // loaded unchanged.
  if (absolute.isValid() && !absolute.scheme().isEmpty()) {
    load(absolute);
  } else {
    load(asset_url(definition_.page));
  }
}

// The shell forgets the window before the event goes out, so a handler that looks up the label
// does not get a half-destroyed window.
ShellWindow::~ShellWindow() {
  if (!destroyed_reported_) {
    destroyed_reported_ = true;
    WindowEvent event{WindowEventKind::Destroyed, definition_.label};
    shell_.forget_window(definition_.label);
    shell_.window_event(event);
  }
}

// Judged by the URL at the time of the call, so the answer changes when the view navigates away
// from the embedded pages.
bool ShellWindow::local_page() const {
  const QUrl url = page()->url();
  return url.scheme() == "kestro" && url.host() == "app";
}

// The payload is JSON text already and is passed on unparsed; "null" stands for an event without
// data.
void ShellWindow::deliver(const std::string& source, const std::string& event, const std::string& payload) {
  if (!subscriptions_.contains(event)) return;
  Q_EMIT bridge_->pageEvent(QString::fromStdString(event), QString::fromStdString(payload),
                            QString::fromStdString(source));
}

void ShellWindow::apply_flags() {
  Qt::WindowFlags flags = Qt::Window;
  if (!definition_.decorations) flags |= Qt::FramelessWindowHint;
  if (definition_.always_on_top) flags |= Qt::WindowStaysOnTopHint;
  if (definition_.always_on_bottom) flags |= Qt::WindowStaysOnBottomHint;
  // A tool window stays out of the taskbar.
  if (definition_.skip_taskbar) flags |= Qt::Tool;
  if (definition_.click_through) flags |= Qt::WindowTransparentForInput;
  if (!definition_.focusable) flags |= Qt::WindowDoesNotAcceptFocus;
  if (!definition_.minimizable) flags &= ~Qt::WindowMinimizeButtonHint;
  if (!definition_.maximizable) flags &= ~Qt::WindowMaximizeButtonHint;
  if (!definition_.closable) flags &= ~Qt::WindowCloseButtonHint;
  // Read before the flags change, because setWindowFlags hides a visible window and it has to be
  // shown again.
  const bool was_visible = isVisible();
  setWindowFlags(flags);
  if (was_visible) show();
}

void ShellWindow::set_always_on_top(bool on) {
  definition_.always_on_top = on;
  apply_flags();
}

void ShellWindow::set_inner_size(QSize size) {
  // A fixed size pins minimum and maximum, so resize alone would be clamped to the old size.
  if (!definition_.resizable) setFixedSize(size);
  resize(size);
}

void ShellWindow::set_click_through(bool on) {
  // Stored even when the native window is changed directly, so that a later apply_flags keeps the
  // setting.
  definition_.click_through = on;
  // On the native window as it is: recreating it would drop its shape and states.
  if (QWindow* handle = windowHandle()) {
    handle->setFlag(Qt::WindowTransparentForInput, on);
    return;
  }
  apply_flags();
}

void ShellWindow::set_outline_shape(std::optional<int> border) {
  outline_ = border;
  if (!outline_) {
    clearMask();
    return;
  }
  const QRect all = rect();
  const int b = *outline_;
  // The mask is the whole area minus the same area moved in by b on each side. For a 400 by 300
  // window and a border of 4, the hole is 392 by 292, starting at (4, 4).
  setMask(QRegion(all).subtracted(QRegion(all.adjusted(b, b, -b, -b))));
}

void ShellWindow::resizeEvent(QResizeEvent* event) {
  QWebEngineView::resizeEvent(event);
  // The mask was computed for the old size, so the ring has to be cut again from the new one.
  if (outline_) set_outline_shape(outline_);
}

// Comes before the native window is mapped: the states that keep it out of the taskbar
// and pager are set while the window manager still takes them from the property.
void ShellWindow::showEvent(QShowEvent* event) {
  if (definition_.skip_taskbar && !event->spontaneous()) {
    add_net_wm_states(winId(), {"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"});
  }
  QWebEngineView::showEvent(event);
  if (outline_) set_outline_shape(outline_);
}

void ShellWindow::closeEvent(QCloseEvent* event) {
  bool prevent = false;
  // The handler writes through a pointer to this local, so it has to decide before window_event
  // returns; a later answer is impossible.
  WindowEvent window_event{WindowEventKind::CloseRequested, definition_.label, &prevent};
  shell_.window_event(window_event);
  if (prevent) {
    event->ignore();
    return;
  }
  event->accept();
}

void ShellWindow::moveEvent(QMoveEvent* event) {
  QWebEngineView::moveEvent(event);
  const QPoint at = frameGeometry().topLeft();
  const double ratio = devicePixelRatioF();
  // Qt reports logical pixels; the product is cut to a whole number, so x 101 at a ratio of 1.25
  // is sent as 126.
  const nlohmann::json payload = {{"x", static_cast<int>(at.x() * ratio)}, {"y", static_cast<int>(at.y() * ratio)}};
  deliver(definition_.label, "window-moved", payload.dump());
}

void ShellWindow::changeEvent(QEvent* event) {
  if (event->type() == QEvent::ActivationChange) {
    WindowEvent window_event{isActiveWindow() ? WindowEventKind::Focused : WindowEventKind::Unfocused,
                             definition_.label};
    shell_.window_event(window_event);
  }
  QWebEngineView::changeEvent(event);
}

// The view draws the page in a child widget made later: drags arrive there.
void ShellWindow::childEvent(QChildEvent* event) {
  if (event->added() && event->child()->isWidgetType()) event->child()->installEventFilter(this);
  QWebEngineView::childEvent(event);
}

namespace {

// Gives an empty list for null data and leaves out URLs that are not local files, so a dragged web
// link alone does not count as a file drag.
std::vector<std::string> local_paths(const QMimeData* mime) {
  std::vector<std::string> paths;
  if (!mime) return paths;
  for (const QUrl& url : mime->urls()) {
    if (url.isLocalFile()) paths.push_back(url.toLocalFile().toStdString());
  }
  return paths;
}

}  // namespace

void ShellWindow::emit_drag(const char* type, const QMimeData* mime, QPointF position) {
  nlohmann::json payload = nlohmann::json::object();
  // Without mime data the payload has no "paths" key at all, as in the "drag-over" events, which
  // repeat often and carry the position only.
  if (mime) payload["paths"] = local_paths(mime);
  const double ratio = devicePixelRatioF();
  payload["position"] = {{"x", position.x() * ratio}, {"y", position.y() * ratio}};
  deliver(definition_.label, type, payload.dump());
}

bool ShellWindow::eventFilter(QObject* watched, QEvent* event) {
  if (!definition_.file_drop) return QWebEngineView::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::DragEnter: {
      auto* e = static_cast<QDragEnterEvent*>(event);
      // A drag without local files leaves the switch and goes on to the view, so dragged text
      // still reaches the page in the usual way.
      if (local_paths(e->mimeData()).empty()) break;
      e->acceptProposedAction();
      emit_drag("drag-enter", e->mimeData(), e->position());
      // Returning true ends the event here; otherwise the web view would handle the file drag as
      // well.
      return true;
    }
    case QEvent::DragMove: {
      auto* e = static_cast<QDragMoveEvent*>(event);
      if (local_paths(e->mimeData()).empty()) break;
      e->acceptProposedAction();
      emit_drag("drag-over", nullptr, e->position());
      return true;
    }
    case QEvent::DragLeave:
      deliver(definition_.label, "drag-leave", "null");
      return true;
    case QEvent::Drop: {
      auto* e = static_cast<QDropEvent*>(event);
      if (local_paths(e->mimeData()).empty()) break;
      e->acceptProposedAction();
      emit_drag("drop", e->mimeData(), e->position());
      return true;
    }
    default:
      break;
  }
  return QWebEngineView::eventFilter(watched, event);
}

}  // namespace kestro::shell
