#pragma once
// The program's own windows besides the main one: a viewer window per outgoing session
// ("session-" and the device ID) with the hand-over of its arguments, and the host's
// session bar ("panel") and frame ("frame") while a remote session runs here.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "desktop/commands/dispatcher.hpp"
#include "desktop/commands/session_args.hpp"
#include "desktop/commands/shell.hpp"
#include "desktop/state/app_state.hpp"

namespace kestro::desktop {

inline constexpr std::string_view kSessionLabelPrefix = "session-";
inline constexpr std::string_view kPanelLabel = "panel";
inline constexpr std::string_view kFrameLabel = "frame";
inline constexpr int kPanelWidth = 480;  // logical pixels
inline constexpr int kPanelHeight = 34;
// The frame page's border, in logical pixels.
inline constexpr int kFrameBorder = 3;

// A window as the commands ask for it; sizes are logical pixels.
struct WindowSpec {
  std::string label;
  std::string page;  // an embedded page
  std::string title;
  std::optional<int> width, height;  // none: the shell's default
  std::optional<int> min_width, min_height;
  bool decorations = true;
  bool resizable = true;
  bool always_on_top = false;
  bool focus = true;  // takes the focus when created
  bool skip_taskbar = false;
  bool shadow = true;
  bool transparent = false;
  bool visible = true;
  bool file_drop = true;  // dropped files reach the page with their paths
  // Without a compositor a transparent window cannot be see-through: it is then cut
  // down to a ring of this width along its edges (the part its page draws).
  std::optional<int> outline_without_compositor;
};

// A monitor in physical pixels of the virtual desktop.
struct MonitorInfo {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  double scale = 1.0;
};

// The window operations of the shell. They run on the window thread only (the Qt shell's
// GUI thread): a caller elsewhere hands the whole operation over with post and takes its
// outcome there, so no thread waits for the GUI thread.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // Runs job on the window thread: at once when called there, else later, in call order.
  virtual void post(std::function<void()> job) { job(); }
  virtual bool exists(std::string_view label) = 0;
  virtual std::vector<std::string> labels() = 0;
  // Fails with the shell's text, for example when the label is taken.
  virtual Result<void> create(const WindowSpec& spec) = 0;
  // Shows, un-minimises and focuses it, in that order.
  virtual void bring_to_front(std::string_view label) = 0;
  virtual Result<void> hide(std::string_view label) = 0;
  // The primary monitor as the window's shell sees it; none when there is none.
  virtual Result<std::optional<MonitorInfo>> primary_monitor(std::string_view label) = 0;
  virtual Result<void> set_position(std::string_view label, std::int32_t x, std::int32_t y) = 0;  // physical
  virtual Result<void> set_size(std::string_view label, std::uint32_t width, std::uint32_t height) = 0;
  virtual Result<void> set_click_through(std::string_view label) = 0;
  virtual Result<void> show(std::string_view label) = 0;
  // At once, without a close request.
  virtual Result<void> destroy(std::string_view label) = 0;
};

// ---- Viewer windows ----

// The name without white space at its ends, else the ID in three groups; then " - Kestro".
std::string session_window_title(const SessionArgs& args);
WindowSpec session_window_spec(const SessionArgs& args);

// True when it created the window, false when the window was open already (it is
// brought to the front and keeps its session), else the error text.
std::expected<bool, std::string> open_session(const SessionArgs& args, WindowHost& windows, PendingSessions& pending);

// The calling window's own arguments with the settings the viewer needs, as the compact
// JSON object of the reply; none when nothing waits for this window.
std::optional<std::string> take_session(std::string_view window_label, PendingSessions& pending, AppState& state);

// The device IDs of the open viewer windows.
std::vector<std::string> open_sessions(WindowHost& windows);

// ---- Session bar and frame ----

WindowSpec frame_window_spec();
WindowSpec panel_window_spec();
// The bar's left edge at the top centre of the monitor, in physical pixels.
std::int32_t panel_x(const MonitorInfo& monitor);

// Creates whichever of the two is missing and places it; failures go to the log.
void open_session_bar(WindowHost& windows);
void close_session_bar(WindowHost& windows);
// The same two from any thread: handed to the window thread.
void post_open_session_bar(std::shared_ptr<WindowHost> windows);
void post_close_session_bar(std::shared_ptr<WindowHost> windows);
Result<void> set_host_bar(bool enabled, AppState& state, WindowHost& windows);
// set_host_bar's first half: stores the choice; true when a session runs (the bar is then
// to be opened when enabled).
Result<bool> store_host_bar(bool enabled, AppState& state);
// Its second half, on the window thread.
void follow_host_bar(bool enabled, bool in_session, WindowHost& windows);

// ---- Window events ----

enum class WindowEventKind { CloseRequested, Destroyed, Other };

// What closing and losing windows mean: closing "main" hides it (the program stays in
// the tray), or ends the support edition; a viewer window that is gone is reported to
// "main" as "session-closed". Returns true when a close request is to be refused.
bool on_window_event(bool support_edition, std::string_view label, WindowEventKind kind, Shell& app,
                     WindowHost& windows);

// Plugs in open_session, take_session, open_sessions and set_host_bar.
void add_session_bodies(CommandBodies& bodies, std::shared_ptr<WindowHost> windows);

}  // namespace kestro::desktop
