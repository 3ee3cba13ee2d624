/*
 * Opens, titles and lists the viewer windows, hands them their arguments, and keeps the host's
 * panel and frame in step with the host_bar setting. An open stores the arguments under the new
 * window's label before creating it; take_session later finds them by the calling window's label
 * and empties the entry. The label prefix ties this together: labels are built with it, and the
 * listing and the close event cut it off to get the ID back. Window creation and removal belong on
 * the window thread, so the command bodies post that part as a job and answer from inside it.
 */
#include "desktop/commands/sessions.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/json_dump.hpp"
#include "common/utf8.hpp"
#include "desktop/state/app_log.hpp"
#include "desktop/state/settings.hpp"

namespace kestro::desktop {

namespace {

// Compares with the ASCII digits directly, so the locale has no say. The label and the grouped
// title build on an ID of this form.
bool is_device_id(std::string_view id) {
  return id.size() == 9 && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string session_label(std::string_view id) { return std::string(kSessionLabelPrefix) + std::string(id); }

nlohmann::json session_args_json(const SessionArgs& a) {
  return {{"id", a.id},     {"password", a.password},   {"account", a.account},
          {"name", a.name}, {"view_only", a.view_only}, {"fullscreen", a.fullscreen}};
}

// Overlapping opens of the same device must not take each other's arguments away: the
// entry is removed after a failed creation only when it is still the one this call put.
std::expected<bool, std::string> create_session_window(const SessionArgs& args, WindowHost& windows,
                                                       PendingSessions& pending) {
  // The arguments are stored before the window exists, because its page may ask for them as soon
  // as it loads.
  const std::string label = session_label(args.id);
  pending.put(label, args);
  auto created = windows.create(session_window_spec(args));
  if (created) return true;
  pending.take_if(label, args);
  return std::unexpected(created.error().to_string());
}

}  // namespace

// ---- Viewer windows ----

std::string session_window_title(const SessionArgs& args) {
  // A name of only white space counts as no name.
  std::string_view name = trim_unicode_space(args.name).value_or(args.name);
  std::string shown;
  if (!name.empty()) {
    shown = name;
  } else {
    // Turns "123456789" into "123 456 789". substr throws when its start lies past the end, so an
    // ID without a name needs at least six characters here; open_session checks for nine digits
    // first.
    shown = args.id.substr(0, 3) + " " + args.id.substr(3, 3) + " " + args.id.substr(6);
  }
  return shown + " - Kestro";
}

WindowSpec session_window_spec(const SessionArgs& args) {
  WindowSpec spec;
  spec.label = session_label(args.id);
  spec.page = "session.html";
  spec.title = session_window_title(args);
  spec.width = 1280;
  spec.height = 800;
  spec.min_width = 640;
  spec.min_height = 420;
  spec.decorations = false;
  return spec;
}

// Run this as one job on the window thread: the existence check and the creation then cannot
// interleave with another open of the same device. The pending table is not touched when the
// window is already there.
std::expected<bool, std::string> open_session(const SessionArgs& args, WindowHost& windows, PendingSessions& pending) {
  if (!is_device_id(args.id)) return std::unexpected(std::string("A device ID has 9 digits."));
  const std::string label = session_label(args.id);
  if (windows.exists(label)) {
    // The open window keeps the session it has.
    windows.bring_to_front(label);
    return false;
  }
  return create_session_window(args, windows, pending);
}

std::optional<std::string> take_session(std::string_view window_label, PendingSessions& pending, AppState& state) {
  // The entry is gone after this call, so a second request from the same window gets none.
  auto args = pending.take(std::string(window_label));
  if (!args) return std::nullopt;
  nlohmann::json reply;
  {
    // The settings lock covers only the copying of these values. The pending table's lock is
    // already released, so the two are not held together.
    auto settings = state.settings.lock();
    reply["server"] = settings->server;
    reply["theme"] = settings->theme;
    reply["language"] = settings->language;
    // The key is present even without an account, with null as its value.
    reply["token"] = settings->account ? nlohmann::json(settings->account->token) : nlohmann::json(nullptr);
  }
  reply["session"] = session_args_json(*args);
  // nlohmann's objects keep their keys sorted, as the page expects them.
  return json_dump(reply);
}

std::vector<std::string> open_sessions(WindowHost& windows) {
  std::vector<std::string> ids;
  for (const std::string& label : windows.labels()) {
    // "session-123456789" gives "123456789"; labels such as "main", "panel" and "frame" are
    // skipped.
    if (label.starts_with(kSessionLabelPrefix)) ids.push_back(label.substr(kSessionLabelPrefix.size()));
  }
  return ids;
}

// ---- Session bar and frame ----

WindowSpec frame_window_spec() {
  WindowSpec spec;
  spec.label = kFrameLabel;
  spec.page = "frame.html";
  spec.title = "Kestro session frame";
  spec.resizable = false;
  spec.decorations = false;
  spec.always_on_top = true;
  spec.focus = false;
  spec.skip_taskbar = true;
  spec.shadow = false;
  spec.transparent = true;
  spec.visible = false;
  spec.outline_without_compositor = kFrameBorder;
  return spec;
}

WindowSpec panel_window_spec() {
  WindowSpec spec;
  spec.label = kPanelLabel;
  spec.page = "panel.html";
  spec.title = "Kestro session";
  spec.width = kPanelWidth;
  spec.height = kPanelHeight;
  spec.resizable = false;
  spec.decorations = false;
  spec.always_on_top = true;
  spec.focus = false;
  spec.skip_taskbar = true;
  return spec;
}

// The panel's width is logical, the monitor's physical, so the width is scaled first. A monitor
// 1920 wide at scale 1.5 gives (1920 - 720) * 0.5 = 600; with its left edge at -1920 the result is
// -1320.
std::int32_t panel_x(const MonitorInfo& monitor) {
  const double x = (static_cast<double>(monitor.width) - kPanelWidth * monitor.scale) * 0.5 + monitor.x;
  // clamp would let NaN through, and converting NaN to an integer is undefined.
  if (std::isnan(x)) return 0;
  // std::round takes halves away from zero.
  const double rounded = std::round(x);
  constexpr double low = std::numeric_limits<std::int32_t>::min();
  constexpr double high = std::numeric_limits<std::int32_t>::max();
  // The clamp has to come before the cast, since a double outside the integer's range has no
  // defined conversion.
  return static_cast<std::int32_t>(std::clamp(rounded, low, high));
}

void open_session_bar(WindowHost& windows) {
  // Each window is checked by itself, so a repeated call adds only what is missing, and a failed
  // frame does not keep the panel from opening.
  if (!windows.exists(kFrameLabel)) {
    if (auto made = windows.create(frame_window_spec()); !made) {
      app_log("frame window failed: " + made.error().to_string());
    } else {
      auto monitor = windows.primary_monitor(kFrameLabel);
      // The first test is for a call that succeeded, the second for a monitor that exists. Without
      // one, the frame is still made click-through and shown. It is created hidden so that it can
      // be placed and sized before it appears.
      if (monitor && *monitor) {
        const MonitorInfo& m = **monitor;
        (void)windows.set_position(kFrameLabel, m.x, m.y);
        (void)windows.set_size(kFrameLabel, m.width, m.height);
      }
      (void)windows.set_click_through(kFrameLabel);
      (void)windows.show(kFrameLabel);
    }
  }
  if (!windows.exists(kPanelLabel)) {
    if (auto made = windows.create(panel_window_spec()); !made) {
      app_log("panel window failed: " + made.error().to_string());
    } else {
      // Only the position is set here, because the panel's size comes from its spec.
      auto monitor = windows.primary_monitor(kPanelLabel);
      if (monitor && *monitor) {
        const MonitorInfo& m = **monitor;
        (void)windows.set_position(kPanelLabel, panel_x(m), m.y);
      }
    }
  }
}

void close_session_bar(WindowHost& windows) {
  if (windows.exists(kPanelLabel)) (void)windows.destroy(kPanelLabel);
  if (windows.exists(kFrameLabel)) (void)windows.destroy(kFrameLabel);
}

void post_open_session_bar(std::shared_ptr<WindowHost> windows) {
  // The reference is taken first because the parameter is empty once moved into the job. The job's
  // own pointer keeps the host alive until it has run.
  WindowHost& host = *windows;
  host.post([windows = std::move(windows)] { open_session_bar(*windows); });
}

void post_close_session_bar(std::shared_ptr<WindowHost> windows) {
  WindowHost& host = *windows;
  host.post([windows = std::move(windows)] { close_session_bar(*windows); });
}

// The settings lock is released before the UI lock is taken. On a failed write the new value stays
// in the settings record, but the mirror keeps the old one and no window changes.
Result<bool> store_host_bar(bool enabled, AppState& state) {
  {
    auto settings = state.settings.lock();
    settings->host_bar = enabled;
    if (auto written = write_settings(*settings); !written) return fail(std::move(written.error()));
  }
  auto ui = state.ui.lock();
  ui->host_bar = enabled;
  // Read under the same lock that stored the choice, so both belong to one moment.
  return ui->in_session;
}

// Switching off closes the bar with or without a session; switching on without a session opens
// nothing.
void follow_host_bar(bool enabled, bool in_session, WindowHost& windows) {
  if (!enabled)
    close_session_bar(windows);
  else if (in_session)
    open_session_bar(windows);
}

// Runs both halves in place, so it has to be called on the window thread; the command body posts
// the second half instead.
Result<void> set_host_bar(bool enabled, AppState& state, WindowHost& windows) {
  auto in_session = store_host_bar(enabled, state);
  if (!in_session) return fail(std::move(in_session.error()));
  follow_host_bar(enabled, *in_session, windows);
  return {};
}

// ---- Window events ----

bool on_window_event(bool support_edition, std::string_view label, WindowEventKind kind, Shell& app,
                     WindowHost& windows) {
  if (kind == WindowEventKind::CloseRequested && label == "main") {
    if (support_edition) {
      app.exit(0);
      return false;
    }
    // The program keeps running in the tray.
    (void)windows.hide(label);
    return true;
  }
  // Uses the destroyed event, not the close request, so the report goes out once the window is
  // really gone. The payload is the ID as a JSON string, quotes included.
  if (kind == WindowEventKind::Destroyed && label.starts_with(kSessionLabelPrefix)) {
    app.emit("session-closed", json_dump(std::string(label.substr(kSessionLabelPrefix.size()))), "main");
  }
  return false;
}

// ---- Bodies ----

void add_session_bodies(CommandBodies& bodies, std::shared_ptr<WindowHost> windows) {
  // Both tasks hand their window work to the window thread and answer from there.
  bodies.set("open_session", [windows](const CommandInput& in) -> BodyResult {
    // The job may run after this body has returned, so arguments, table and answer are captured by
    // value. Returning nullopt leaves the reply to the job.
    windows->post(
        [windows, args = in.args.session_args("args"), pending = in.context.pending, answer = in.call.answer] {
          auto opened = open_session(args, *windows, *pending);
          // Checked after the open, so the window is opened even when nobody waits for a reply.
          if (!answer) return;
          if (!opened) return answer(reply_error(std::move(opened.error())));
          answer(ReplyJson{*opened ? "true" : "false"});
        });
    return std::nullopt;
  });
  bodies.set("take_session", [](const CommandInput& in) -> BodyResult {
    // The label comes from the call, not from an argument, so a page gets only what waits for its
    // own window.
    auto bootstrap = take_session(in.call.window_label, *in.context.pending, *in.context.state);
    return ReplyJson{bootstrap ? std::move(*bootstrap) : std::string("null")};
  });
  bodies.set("open_sessions",
             [windows](const CommandInput&) -> BodyResult { return reply_strings(open_sessions(*windows)); });
  bodies.set("set_host_bar", [windows](const CommandInput& in) -> BodyResult {
    const bool enabled = in.args.boolean("enabled");
    // Storing needs no window and happens before the post; a failed write is answered at once and
    // leaves the windows as they are.
    auto in_session = store_host_bar(enabled, *in.context.state);
    if (!in_session) return reply_result(fail(std::move(in_session.error())));
    windows->post([windows, enabled, in_session = *in_session, answer = in.call.answer] {
      follow_host_bar(enabled, in_session, *windows);
      if (answer) answer(reply_null());
    });
    return std::nullopt;
  });
}

}  // namespace kestro::desktop
