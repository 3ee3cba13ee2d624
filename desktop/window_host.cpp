/*
 * Carries out the window operations of the commands on the Qt shell's windows, which it finds by
 * label on each call. Work from other threads enters through post, which queues it for the GUI
 * thread; the other operations check that they run there and end the program if not. Callers give
 * positions and sizes in physical pixels, which are converted to and from Qt's logical ones here.
 * A separate handler passes the shell's window events to the shared close rule.
 */
#include "window_host.hpp"

#include <QGuiApplication>
#include <QScreen>
#include <QThread>
#include <cmath>

#include "shell/shell_window.hpp"

namespace kestro::desktop {

namespace {

shell::WindowDefinition definition_of(const WindowSpec& spec) {
  shell::WindowDefinition d;
  d.label = spec.label;
  d.page = spec.page;
  d.title = spec.title;
  // An unset width or height keeps the default of WindowDefinition.
  if (spec.width) d.width = *spec.width;
  if (spec.height) d.height = *spec.height;
  d.min_width = spec.min_width;
  d.min_height = spec.min_height;
  d.decorations = spec.decorations;
  d.resizable = spec.resizable;
  d.always_on_top = spec.always_on_top;
  d.focus = spec.focus;
  d.skip_taskbar = spec.skip_taskbar;
  d.shadow = spec.shadow;
  d.transparent = spec.transparent;
  d.visible = spec.visible;
  d.file_drop = spec.file_drop;
  // The window is made by the create call itself, so it must not also count as a start window.
  d.create_at_start = false;
  return d;
}

Result<void> no_window(std::string_view label) { return fail("no window labelled `" + std::string(label) + "`"); }

// Physical pixels of the window's screen as Qt's logical ones.
int logical(double physical, const QWidget& w) {
  const double ratio = w.devicePixelRatioF();
  // Rounds to the nearest pixel: 301 physical at ratio 1.5 is 200.67, so 201. A ratio of zero or
  // less counts as 1, which avoids dividing by it.
  return static_cast<int>(std::lround(physical / (ratio > 0 ? ratio : 1.0)));
}

}  // namespace

// The two Shell types differ: shell::Shell is the Qt shell that raises the events, the plain Shell
// is the commands' interface to the program. The handler owns app and windows through its
// captures, so both live as long as it does.
void follow_window_events(shell::Shell& shell, bool support_edition, std::shared_ptr<Shell> app,
                          std::shared_ptr<WindowHost> windows) {
  shell.set_window_event_handler([support_edition, app = std::move(app), windows = std::move(windows)](
                                     shell::Shell&, shell::WindowEvent& event) {
    const WindowEventKind kind = event.kind == shell::WindowEventKind::CloseRequested ? WindowEventKind::CloseRequested
                                 : event.kind == shell::WindowEventKind::Destroyed    ? WindowEventKind::Destroyed
                                                                                      : WindowEventKind::Other;
    // The rule runs for each event, since it comes first in the condition. Its answer matters only
    // where the event carries a prevent_close slot to write to.
    if (on_window_event(support_edition, event.label, kind, *app, *windows) && event.prevent_close) {
      *event.prevent_close = true;
    }
  });
}

// The one operation without the thread check, because it is the way in from other threads.
void QtWindowHost::post(std::function<void()> job) { shell_.run_on_main(std::move(job)); }

void QtWindowHost::on_window_thread() const {
  // A caller elsewhere would touch Qt's windows from a second thread: it must post.
  if (QThread::currentThread() != shell_.thread()) qFatal("a window operation off the GUI thread");
}

bool QtWindowHost::exists(std::string_view label) {
  on_window_thread();
  return shell_.window(label) != nullptr;
}

std::vector<std::string> QtWindowHost::labels() {
  on_window_thread();
  return shell_.window_labels();
}

Result<void> QtWindowHost::create(const WindowSpec& spec) {
  on_window_thread();
  auto made = shell_.create_window(definition_of(spec));
  if (!made) return fail(made.error());
  // The outline is set only if the spec has one and no compositor runs. It needs the finished
  // window, so it follows creation.
  if (spec.outline_without_compositor && !shell_.compositing()) {
    (*made)->set_outline_shape(*spec.outline_without_compositor);
  }
  return {};
}

// An unknown label is ignored here, while the operations returning a Result report it.
void QtWindowHost::bring_to_front(std::string_view label) {
  on_window_thread();
  auto* w = shell_.window(label);
  if (!w) return;
  w->show();
  // showNormal would also undo a maximized state, so it is kept for minimized windows.
  if (w->isMinimized()) w->showNormal();
  w->raise();
  w->activateWindow();
}

Result<void> QtWindowHost::hide(std::string_view label) {
  on_window_thread();
  auto* w = shell_.window(label);
  if (!w) return no_window(label);
  w->hide();
  return {};
}

// The label is only checked for existence; the answer describes the primary screen, wherever that
// window is.
Result<std::optional<MonitorInfo>> QtWindowHost::primary_monitor(std::string_view label) {
  on_window_thread();
  if (!shell_.window(label)) return fail("no window labelled `" + std::string(label) + "`");
  // On X11 Qt takes the primary screen from XRandR's primary output.
  const QScreen* screen = QGuiApplication::primaryScreen();
  // No screen is a success with an empty value, distinct from the error for a missing window.
  if (!screen) return std::optional<MonitorInfo>();
  const double ratio = screen->devicePixelRatio();
  const QRect g = screen->geometry();
  MonitorInfo m;
  // Qt's geometry is logical, so it is scaled up: 1280 by 720 at ratio 1.5 is reported as 1920 by
  // 1080. The position stays signed, as a screen can lie left of or above the origin.
  m.x = static_cast<std::int32_t>(std::lround(g.x() * ratio));
  m.y = static_cast<std::int32_t>(std::lround(g.y() * ratio));
  m.width = static_cast<std::uint32_t>(std::lround(g.width() * ratio));
  m.height = static_cast<std::uint32_t>(std::lround(g.height() * ratio));
  m.scale = ratio;
  return std::optional<MonitorInfo>(m);
}

Result<void> QtWindowHost::set_position(std::string_view label, std::int32_t x, std::int32_t y) {
  on_window_thread();
  auto* w = shell_.window(label);
  if (!w) return no_window(label);
  // Uses the ratio the window has at the time of the call.
  w->move(logical(x, *w), logical(y, *w));
  return {};
}

Result<void> QtWindowHost::set_size(std::string_view label, std::uint32_t width, std::uint32_t height) {
  on_window_thread();
  auto* w = shell_.window(label);
  if (!w) return no_window(label);
  w->set_inner_size(QSize(logical(width, *w), logical(height, *w)));
  return {};
}

Result<void> QtWindowHost::set_click_through(std::string_view label) {
  on_window_thread();
  auto* w = shell_.window(label);
  if (!w) return no_window(label);
  w->set_click_through(true);
  return {};
}

Result<void> QtWindowHost::show(std::string_view label) {
  on_window_thread();
  auto* w = shell_.window(label);
  if (!w) return no_window(label);
  w->show();
  return {};
}

Result<void> QtWindowHost::destroy(std::string_view label) {
  on_window_thread();
  auto* w = shell_.window(label);
  if (!w) return no_window(label);
  // Deletes at once rather than through the event loop, so pointers to this window are dangling
  // when the call returns.
  delete w;
  return {};
}

}  // namespace kestro::desktop
