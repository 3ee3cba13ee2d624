/*
 * Runs the web pages' windows and answers what the pages ask for. Page files come through
 * AssetSchemeHandler; calls arrive in handle_call, which checks them and passes them to a built-in
 * service or to the program's command handler. Each call gets a Reply that may be answered later
 * and from another thread, since send goes through run_on_main to reach the GUI thread. windows_
 * maps labels to windows and belongs to that thread. The profile must outlive the pages, which
 * sets the order in the destructor.
 */
#include "shell/shell.hpp"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QCoreApplication>
#include <QCursor>
#include <QFileDialog>
#include <QMessageBox>
#include <QProcess>
#include <QScreen>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWindow>
#include <atomic>
#include <mutex>

#include "shell/color_scheme.hpp"
#include "shell/shell_window.hpp"
#include "shell/x11_window.hpp"
#include "ui/ui_assets.hpp"

namespace kestro::shell {

namespace {

// Set by the constructor and cleared by the destructor; it does not own the Shell.
Shell* g_shell = nullptr;

constexpr const char* kScheme = "kestro";
constexpr const char* kHost = "app";

class AssetSchemeHandler : public QWebEngineUrlSchemeHandler {
 public:
  AssetSchemeHandler(const PageAssetSet& assets, QObject* parent)
      : QWebEngineUrlSchemeHandler(parent), assets_(assets) {}

  void requestStarted(QWebEngineUrlRequestJob* job) override {
    const QUrl url = job->requestUrl();
    if (url.host() != kHost) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    // QUrl::path leaves out the query and the fragment, so a page may add either without changing
    // which asset is found.
    std::string path = url.path().toStdString();
    if (path.empty() || path == "/") path = "/index.html";
    auto bytes = assets_.read(path);
    // Two layers of failure: an empty optional means no such path, while a failed Result inside it
    // means the asset exists but could not be decompressed.
    if (!bytes) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    if (!*bytes) {
      job->fail(QWebEngineUrlRequestJob::RequestFailed);
      return;
    }
    // The job reads from the buffer after this function has returned, so the buffer is its child
    // and goes with it. The QByteArray below copies the bytes, which would otherwise die with the
    // local variable.
    auto* buffer = new QBuffer(job);
    buffer->setData(QByteArray((*bytes)->data(), static_cast<qsizetype>((*bytes)->size())));
    buffer->open(QIODevice::ReadOnly);
    job->reply(QByteArray(ui::content_type_for(path).data(), static_cast<qsizetype>(ui::content_type_for(path).size())),
               buffer);
  }

 private:
  // A reference into the Shell's context, not a copy. The destructor of Shell deletes the profile
  // while the context is still there, so no request comes in after the set is gone.
  const PageAssetSet& assets_;
};

// From Qt's logical units to physical pixels, cut toward zero: an x of 101 at a ratio of 1.25 is
// 126.25 and becomes 126.
nlohmann::json position_json(QPoint p, qreal ratio) {
  return {{"x", static_cast<int>(p.x() * ratio)}, {"y", static_cast<int>(p.y() * ratio)}};
}
nlohmann::json size_json(QSize s, qreal ratio) {
  return {{"width", static_cast<int>(s.width() * ratio)}, {"height", static_cast<int>(s.height() * ratio)}};
}
nlohmann::json monitor_json(const QScreen* screen) {
  // Callers may pass null, for instance when screenAt finds no screen under a point; the page then
  // gets a JSON null.
  if (!screen) return nullptr;
  const qreal ratio = screen->devicePixelRatio();
  return {{"name", screen->name().toStdString()},
          {"position", position_json(screen->geometry().topLeft(), ratio)},
          {"size", size_json(screen->geometry().size(), ratio)},
          {"scaleFactor", ratio}};
}

// A missing key or a value that is not a number counts as 0, and a fraction is cut: 12.7 becomes
// 12.
int json_int(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return 0;
  return static_cast<int>(it->get<double>());
}

}  // namespace

// Shared by all copies of one Reply, so they count as a single answer. The QPointer turns null
// when the window is destroyed, which lets a late answer notice that nobody is waiting.
struct Reply::State {
  std::atomic<bool> answered{false};
  Shell* shell = nullptr;
  std::string window;
  QPointer<ShellWindow> target;
  int id = 0;
};

void Reply::ok(nlohmann::json value) const { send(true, value.dump(), false); }
void Reply::ok_json_text(std::string json) const { send(true, std::move(json), false); }
void Reply::bytes(std::string raw) const {
  // The answer travels as a QString, which cannot carry arbitrary bytes, so they go as Base64 and
  // the last argument tells the receiver to decode them.
  send(true, QByteArray(raw.data(), static_cast<qsizetype>(raw.size())).toBase64().toStdString(), true);
}
void Reply::error(std::string text) const { send(false, std::move(text), false); }
bool Reply::answered() const { return state_ && state_->answered; }

void Reply::send(bool ok, std::string body, bool binary) const {
  // The exchange is atomic, so when two threads answer at once the first one wins and the other
  // answer is dropped silently.
  if (!state_ || state_->answered.exchange(true)) return;
  // The lambda below holds this copy, which keeps the state alive until the GUI thread gets to it,
  // even if the last Reply is gone by then.
  auto state = state_;
  // Converted by the answering thread: a chunk's text is megabytes, which the GUI thread
  // need not copy.
  QString text = QString::fromStdString(body);
  state->shell->run_on_main([state, ok, text = std::move(text), binary] {
    // Tested here and not before queuing, because the window can close in between.
    if (state->target) {
      Q_EMIT state->target->bridge().reply(state->id, ok, text, binary);
    }
  });
}

void register_kestro_scheme() {
  QWebEngineUrlScheme scheme(kScheme);
  // Host syntax means the URLs carry a host but no port or user name. asset_url fills that host in
  // and the asset handler refuses a different one.
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme |
                  QWebEngineUrlScheme::LocalAccessAllowed | QWebEngineUrlScheme::CorsEnabled |
                  QWebEngineUrlScheme::ContentSecurityPolicyIgnored);
  // Qt WebEngine takes in custom schemes as it starts up, so this must be called before that.
  QWebEngineUrlScheme::registerScheme(scheme);
}

QString asset_url(std::string_view page) {
  // page comes without a leading slash, as the format supplies it. Passing the three values in one
  // arg call keeps a "%1" inside page from being replaced.
  return QString("%1://%2/%3").arg(kScheme, kHost, QString::fromUtf8(page.data(), static_cast<qsizetype>(page.size())));
}

Shell::Shell(AppContext context, const std::string& storage_dir) : context_(std::move(context)) {
  g_shell = this;
  // Closing the last window leaves the program running; exit and restart are what end the event
  // loop here.
  QApplication::setQuitOnLastWindowClosed(false);
  connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { quitting_ = true; });
  // Read when the first webview starts, which is below.
  follow_desktop_color_scheme();
  // A profile with a name keeps its data on disk, where one without would be off the record. The
  // paths below are set before a page can use it.
  profile_ = new QWebEngineProfile("kestro", this);
  profile_->setPersistentStoragePath(QString::fromStdString(storage_dir));
  profile_->setCachePath(QString::fromStdString(storage_dir + "/cache"));
  profile_->settings()->setAttribute(QWebEngineSettings::LocalStorageEnabled, true);
  profile_->settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
  profile_->settings()->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, false);
  // The pages are local content (kestro://); the account pages call the signalling server's
  // HTTP API, which answers them under its own cross-origin rules.
  profile_->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, true);
  // The profile does not take ownership of the handler, so the Shell is its parent.
  profile_->installUrlSchemeHandler(kScheme, new AssetSchemeHandler(context_.assets, this));
}

Shell::~Shell() {
  // A window removes itself from the map as it goes, so the map is emptied first; the
  // pages go before their profile.
  auto windows = std::move(windows_);
  // A moved-from map is valid but not certain to be empty. With it cleared, a window that calls
  // forget_window while being deleted erases nothing and does not disturb the loop over the local
  // map.
  windows_.clear();
  // Events raised by the deletions below must not reach the program's handler while the Shell is
  // being taken apart.
  window_event_handler_ = nullptr;
  for (auto& [label, window] : windows) {
    if (window) delete window.data();
  }
  // Deleted by hand, since as a child object it would go only after the Shell's own members, the
  // assets among them.
  delete profile_;
  if (g_shell == this) g_shell = nullptr;
}

Shell* Shell::instance() { return g_shell; }

void Shell::create_start_windows() {
  for (const auto& definition : context_.windows) {
    // The result is dropped on purpose: a repeated label leaves the first window in place and the
    // loop goes on.
    if (definition.create_at_start) (void)create_window(definition);
  }
}

Result<ShellWindow*> Shell::create_window(const WindowDefinition& definition) {
  // An entry whose window has been destroyed holds a null pointer and does not block the label; it
  // is overwritten below.
  if (auto it = windows_.find(definition.label); it != windows_.end() && it->second) {
    return fail("a window with the label `" + definition.label + "` already exists");
  }
  auto* window = new ShellWindow(*this, definition);
  windows_[definition.label] = window;
  if (definition.visible) {
    if (definition.maximized)
      window->showMaximized();
    else if (definition.fullscreen)
      window->showFullScreen();
    else
      window->show();
    if (definition.center && window->screen()) {
      const QRect area = window->screen()->availableGeometry();
      // The available area leaves out panels and docks. With an area of 1920x1080 at the origin
      // and a window of 800x600, the centres are (959, 539) and (399, 299), so the window moves to
      // (560, 240).
      window->move(area.center() - window->rect().center());
    }
    if (definition.focus && definition.focusable) {
      window->raise();
      window->activateWindow();
    }
  }
  return window;
}

ShellWindow* Shell::window(std::string_view label) const {
  auto it = windows_.find(label);
  // Null both for an unknown label and for a window already destroyed, so callers need a single
  // test.
  return it == windows_.end() ? nullptr : it->second.data();
}

std::vector<std::string> Shell::window_labels() const {
  std::vector<std::string> labels;
  for (const auto& [label, window] : windows_) {
    if (window) labels.push_back(label);
  }
  return labels;
}

void Shell::close_window(std::string_view label) {
  // close sends a close event, which a window can refuse, so the window may still be there
  // afterwards.
  if (auto* w = window(label)) w->close();
}

bool Shell::compositing() const { return compositing_manager_running(); }

void Shell::forget_window(const std::string& label) { windows_.erase(label); }

void Shell::window_event(WindowEvent& event) {
  if (window_event_handler_) window_event_handler_(*this, event);
}

void Shell::run_on_main(std::function<void()> f) {
  // On the Shell's own thread f has finished when this returns; from another thread it is only
  // queued. Callers must therefore not count on either, and f must own what it uses.
  if (QThread::currentThread() == thread()) {
    f();
    return;
  }
  // With the Shell as the receiver, calls still queued when it is destroyed are discarded and do
  // not run on a dead object.
  QMetaObject::invokeMethod(this, std::move(f), Qt::QueuedConnection);
}

void Shell::emit_event(const std::string& event, const nlohmann::json& payload) {
  // The payload becomes text on the calling thread and is captured by value, so the caller may
  // change or drop its JSON at once. The empty source stands for the native side, where events
  // from a page carry its window's label.
  run_on_main([this, event, payload = payload.dump()] { deliver_event("", std::nullopt, event, payload); });
}

void Shell::emit_event_to(const std::string& target, const std::string& event, const nlohmann::json& payload) {
  run_on_main([this, target, event, payload = payload.dump()] { deliver_event("", target, event, payload); });
}

void Shell::deliver_event(const std::string& source, const std::optional<std::string>& target, const std::string& event,
                          const std::string& payload) {
  // Walks the live map, so deliver must not destroy a window or erase its entry on the way.
  // Without a target every living window is handed the event, the sender included.
  for (const auto& [label, window] : windows_) {
    if (!window || (target && label != *target)) continue;
    window->deliver(source, event, payload);
  }
}

void Shell::exit(int code) {
  run_on_main([code] { QCoreApplication::exit(code); });
}

void Shell::restart() {
  run_on_main([] {
    QStringList args = QCoreApplication::arguments();
    // The first argument is the program itself, which startDetached takes separately. The new
    // process starts before this one leaves its event loop, so both can run side by side for a
    // moment.
    args.removeFirst();
    QProcess::startDetached(QCoreApplication::applicationFilePath(), args);
    QCoreApplication::exit(0);
  });
}

Reply Shell::make_reply(ShellWindow& window, int id) {
  auto state = std::make_shared<Reply::State>();
  state->shell = this;
  state->window = window.label();
  state->target = &window;
  state->id = id;
  return Reply(std::move(state));
}

void Shell::handle_call(ShellWindow& window, int id, const QString& kind, const QString& name, const QString& args,
                        const QString& raw, bool binary, const QString& headers) {
  Reply reply = make_reply(window, id);
  const std::string call = name.toStdString();
  nlohmann::json parsed_args = nlohmann::json::object();
  // A binary call has its body in raw, so its args are not parsed and stay an empty object. The
  // false below makes the parser return a discarded value for bad JSON where it would otherwise
  // throw.
  if (!binary) {
    parsed_args = nlohmann::json::parse(args.toStdString(), nullptr, false);
    if (parsed_args.is_discarded()) {
      reply.error("invalid arguments");
      return;
    }
  }
  if (kind == "service") {
    // The permission check takes the whole name and the dispatch takes the two halves:
    // "window:set_size" splits into "window" and "set_size" at the first colon.
    const auto colon = call.find(':');
    if (colon == std::string::npos) {
      reply.error("unknown service call " + call);
      return;
    }
    // Every service call is checked first; a refused one runs nothing.
    if (!context_.permissions.allows(window.label(), call, window.local_page())) {
      reply.error(call + " not allowed for the window " + window.label());
      return;
    }
    handle_service(window, call.substr(0, colon), call.substr(colon + 1), parsed_args, reply);
    return;
  }
  // The program's own commands answer every window of ours, but never a page from
  // elsewhere: a remote page must not drive the program.
  if (!window.local_page()) {
    reply.error("Command " + call + " not allowed for a page that is not part of the program");
    return;
  }
  CommandCall command;
  command.name = call;
  command.window = window.label();
  command.args = std::move(parsed_args);
  if (binary) command.raw_base64 = raw.toStdString();
  // Headers are optional extras: text that does not parse, or is not an object, leaves them empty,
  // and a value that is not a string is skipped.
  auto header_json = nlohmann::json::parse(headers.toStdString(), nullptr, false);
  if (header_json.is_object()) {
    for (const auto& [key, value] : header_json.items()) {
      if (value.is_string()) command.headers[key] = value.get<std::string>();
    }
  }
  command.reply = reply;
  // reply was copied into the command before the move and shares its state. If the handler has
  // already answered and still returns false, this error is therefore dropped.
  if (!command_handler_ || !command_handler_(std::move(command))) reply.error("Command " + call + " not found");
}

void Shell::handle_service(ShellWindow& window, const std::string& service, const std::string& operation,
                           const nlohmann::json& args, Reply reply) {
  if (service == "window") return window_service(window, operation, args, reply);
  if (service == "dialog") return dialog_service(window, operation, args, reply);
  // An operation that a service below does not know falls out of its block and reaches the error
  // at the end.
  if (service == "event") {
    const std::string event = args.value("event", "");
    if (event.empty()) return reply.error("an event name is needed");
    if (operation == "listen") {
      window.subscriptions().insert(event);
      return reply.ok(nullptr);
    }
    if (operation == "unlisten") {
      window.subscriptions().erase(event);
      return reply.ok(nullptr);
    }
    // Passed on as JSON text, so an event without a payload arrives as null.
    const std::string payload = args.contains("payload") ? args["payload"].dump() : "null";
    if (operation == "emit") {
      // Called directly, not through run_on_main, so services must run on the GUI thread.
      deliver_event(window.label(), std::nullopt, event, payload);
      return reply.ok(nullptr);
    }
    if (operation == "emit_to") {
      // A missing target becomes an empty label, not a broadcast, so it reaches only a window
      // whose label is empty.
      deliver_event(window.label(), args.value("target", ""), event, payload);
      return reply.ok(nullptr);
    }
  }
  if (service == "clipboard") {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (operation == "read_text") return reply.ok(clipboard->text().toStdString());
    if (operation == "write_text") {
      clipboard->setText(QString::fromStdString(args.value("text", "")));
      return reply.ok(nullptr);
    }
  }
  if (service == "app") {
    if (operation == "name") return reply.ok(context_.package.name);
    if (operation == "version") return reply.ok(context_.package.version.to_string());
    if (operation == "identifier") return reply.ok(context_.identifier);
    // The Qt version loaded at run time, which can differ from the one compiled against.
    if (operation == "shell_version") return reply.ok(qVersion());
    if (operation == "supports_multiple_windows") return reply.ok(true);
    if (operation == "bundle_type") return reply.ok(nullptr);
  }
  // Granted but used by no page: notifications, updates and start at sign-in are the
  // native side's.
  reply.error(service + ":" + operation + " is not supported");
}

void Shell::window_service(ShellWindow& window, const std::string& op, const nlohmann::json& args, Reply reply) {
  // Null until the native window has been created, so it is tested before use.
  QWindow* handle = window.windowHandle();
  // Pages give and receive physical pixels while Qt widgets work in logical units. Positions and
  // sizes from set_position and set_size are divided by this ratio, and those reported back are
  // multiplied: an x of 300 at 1.5 moves the window to 200.
  const qreal ratio = window.devicePixelRatioF();
  if (op == "close") {
    window.close();
  } else if (op == "hide") {
    window.hide();
  } else if (op == "show") {
    window.show();
  } else if (op == "minimize") {
    window.showMinimized();
  } else if (op == "maximize") {
    window.showMaximized();
  } else if (op == "unmaximize") {
    // The test matters because showNormal also ends full screen, which a plain unmaximize must
    // leave alone.
    if (window.isMaximized()) window.showNormal();
  } else if (op == "unminimize") {
    if (window.isMinimized()) window.showNormal();
  } else if (op == "toggle_maximize" || op == "drag_region_toggle_maximize") {
    if (window.isMaximized())
      window.showNormal();
    else
      window.showMaximized();
  } else if (op == "set_focus") {
    window.show();
    window.raise();
    window.activateWindow();
  } else if (op == "set_fullscreen") {
    if (args.value("fullscreen", false))
      window.showFullScreen();
    else
      window.showNormal();
  } else if (op == "set_position") {
    window.move(static_cast<int>(json_int(args, "x") / ratio), static_cast<int>(json_int(args, "y") / ratio));
  } else if (op == "set_size") {
    window.set_inner_size(
        QSize(static_cast<int>(json_int(args, "width") / ratio), static_cast<int>(json_int(args, "height") / ratio)));
  } else if (op == "start_dragging") {
    // Hands the move to the window system, which follows the pointer from here on; the call is
    // answered without waiting for the drag to end.
    if (handle) handle->startSystemMove();
  } else if (op == "all_windows") {
    return reply.ok(window_labels());
  } else if (op == "scale_factor") {
    return reply.ok(ratio);
  } else if (op == "inner_position") {
    // The inner values describe the page's area, the outer ones include the frame drawn by the
    // window manager.
    return reply.ok(position_json(window.mapToGlobal(QPoint(0, 0)), ratio));
  } else if (op == "outer_position") {
    return reply.ok(position_json(window.frameGeometry().topLeft(), ratio));
  } else if (op == "inner_size") {
    return reply.ok(size_json(window.size(), ratio));
  } else if (op == "outer_size") {
    return reply.ok(size_json(window.frameGeometry().size(), ratio));
  } else if (op == "is_fullscreen") {
    return reply.ok(window.isFullScreen());
  } else if (op == "is_minimized") {
    return reply.ok(window.isMinimized());
  } else if (op == "is_maximized") {
    return reply.ok(window.isMaximized());
  } else if (op == "is_focused") {
    return reply.ok(window.isActiveWindow());
  } else if (op == "is_decorated") {
    return reply.ok(!(window.windowFlags() & Qt::FramelessWindowHint));
  } else if (op == "is_resizable") {
    // This and the three answers that follow come from the window's definition, not from the state
    // of the live window.
    return reply.ok(window.definition().resizable);
  } else if (op == "is_maximizable") {
    return reply.ok(window.definition().maximizable);
  } else if (op == "is_minimizable") {
    return reply.ok(window.definition().minimizable);
  } else if (op == "is_closable") {
    return reply.ok(window.definition().closable);
  } else if (op == "is_visible") {
    return reply.ok(window.isVisible());
  } else if (op == "is_enabled") {
    return reply.ok(window.isEnabled());
  } else if (op == "is_always_on_top") {
    return reply.ok(static_cast<bool>(window.windowFlags() & Qt::WindowStaysOnTopHint));
  } else if (op == "title") {
    return reply.ok(window.windowTitle().toStdString());
  } else if (op == "current_monitor") {
    return reply.ok(monitor_json(window.screen()));
  } else if (op == "primary_monitor") {
    return reply.ok(monitor_json(QGuiApplication::primaryScreen()));
  } else if (op == "monitor_from_point") {
    return reply.ok(monitor_json(QGuiApplication::screenAt(QPoint(json_int(args, "x"), json_int(args, "y")))));
  } else if (op == "available_monitors") {
    nlohmann::json list = nlohmann::json::array();
    for (auto* screen : QGuiApplication::screens()) list.push_back(monitor_json(screen));
    return reply.ok(list);
  } else if (op == "cursor_position") {
    return reply.ok(position_json(QCursor::pos(), ratio));
  } else if (op == "theme") {
    return reply.ok(nullptr);
  } else {
    return reply.error("window:" + op + " is not supported");
  }
  // Reached by the operations that change the window; the queries have returned their own value
  // above.
  reply.ok(nullptr);
}

void Shell::dialog_service(ShellWindow& window, const std::string& op, const nlohmann::json& args, Reply reply) {
  const QString title = QString::fromStdString(args.value("title", ""));
  if (op == "message") {
    auto* box = new QMessageBox(QMessageBox::Information, title.isEmpty() ? "Kestro" : title,
                                QString::fromStdString(args.value("message", "")), QMessageBox::Ok, &window);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The lambda's copy of the reply keeps the call open until the box is dismissed. open returns
    // at once, so the GUI thread goes on serving the other windows meanwhile.
    connect(box, &QMessageBox::finished, box, [reply](int) { reply.ok(true); });
    box->open();
    return;
  }
  if (op != "open" && op != "save") return reply.error("dialog:" + op + " is not supported");
  // Not modal to the event loop: the page's promise is answered when the user is done.
  auto* dialog = new QFileDialog(&window, title, QString::fromStdString(args.value("defaultPath", "")));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  const bool multiple = args.value("multiple", false);
  if (op == "save") {
    dialog->setAcceptMode(QFileDialog::AcceptSave);
  } else if (args.value("directory", false)) {
    dialog->setFileMode(QFileDialog::Directory);
  } else {
    dialog->setFileMode(multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  }
  if (auto filters = args.find("filters"); filters != args.end() && filters->is_array()) {
    QStringList names;
    for (const auto& filter : *filters) {
      if (!filter.is_object()) continue;
      QStringList patterns;
      for (const auto& ext : filter.value("extensions", nlohmann::json::array())) {
        if (ext.is_string()) patterns << "*." + QString::fromStdString(ext.get<std::string>());
      }
      // Qt's filter syntax: the name "Images" with the extensions "png" and "jpg" gives "Images
      // (*.png *.jpg)". Entries that are not objects have been skipped.
      names << QString("%1 (%2)").arg(QString::fromStdString(filter.value("name", "")), patterns.join(' '));
    }
    if (!names.isEmpty()) dialog->setNameFilters(names);
  }
  connect(dialog, &QFileDialog::finished, dialog, [dialog, reply, multiple](int result) {
    const QStringList files = dialog->selectedFiles();
    // Cancelling is not an error: the page gets null and can tell it from a chosen path.
    if (result != QDialog::Accepted || files.isEmpty()) return reply.ok(nullptr);
    // The shape of the answer follows the request, not the number of files: with multiple set,
    // even one file comes back as a list.
    if (multiple) {
      std::vector<std::string> paths;
      for (const auto& f : files) paths.push_back(f.toStdString());
      return reply.ok(paths);
    }
    reply.ok(files.first().toStdString());
  });
  dialog->open();
}

}  // namespace kestro::shell
