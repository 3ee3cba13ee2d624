#pragma once
// The control channel "input": the host's side of its protocol. input_channel_handler
// serves the viewer's messages (monitors, quality, clipboard text, chat, and input, which
// goes to the input thread); cursor_task reports the host cursor's shape and position.
// Every message the host writes is compact JSON with its keys in ascending order.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "channels/channels.hpp"
#include "clipboard/clipboard.hpp"
#include "common/async.hpp"
#include "common/encoding.hpp"  // base64_encode of cursor shapes
#include "cursor/cursor.hpp"
#include "input/input.hpp"
#include "session_types/data_channel.hpp"
#include "session_types/events.hpp"
#include "session_types/session_types.hpp"

namespace kestro::control {

// Pause between storing a new monitor index and announcing it, so the capture thread has
// switched (or rolled back) by the time the viewer is told.
inline constexpr std::chrono::milliseconds kMonitorSwitchPause{300};
inline constexpr std::chrono::milliseconds kCursorInterval{33};
// Chat lines are cut to this many characters (Unicode scalar values).
inline constexpr std::size_t kMaxChatCharacters = 2000;
// How often a message that found the input queue full is offered again.
inline constexpr std::chrono::milliseconds kInputRetryInterval{20};

// What the handler uses of other modules; the session fills these in.
struct ControlServices {
  // The monitors as a JSON array of {index, name, width, height, primary}, in the
  // system's order; empty when they cannot be listed. Unset: capture::list_monitors.
  std::function<nlohmann::json()> list_monitors;
  // Applies the viewer's quality mode to the session's video settings. Unset:
  // rate::set_quality.
  std::function<void(const std::string& mode, VideoSettings& settings)> set_quality;
  // Puts the viewer's clipboard text on the host clipboard (remembering it as the
  // session's last viewer text); awaited. Unset: kestro::apply_viewer_clip with the
  // params' last_clip_text.
  std::function<awaitable<void>(std::string text)> apply_viewer_clip;
  // Offers an input message (bytes: its size as received) and the monitor's rectangle to
  // the input thread, with whom to tell how a system action went (empty for other
  // messages); moves from message and report only when it was queued. Unset:
  // input::offer_input with the session's input gate.
  std::function<input::Admission(nlohmann::json& message, std::size_t bytes, MonitorRect rect,
                                 input::SystemActionReport& report)>
      queue_input;
};

struct InputChannelParams {
  std::shared_ptr<DataChannel> channel;
  std::shared_ptr<CaptureTarget> target;
  std::shared_ptr<VideoSettings> video;
  std::shared_ptr<LastClipText> last_clip_text;  // the session's; needed for "clip"
  SessionEventSender events;                     // chat lines to the engine
  std::string sid;
  // Lets the session drop queued input when its rights change (revoke()) or it ends
  // (close()). When none is given the handler makes one; either way it follows the
  // target's input_blocked flag and is closed when the channel closes.
  std::shared_ptr<input::InputGate> input_gate;
  ControlServices services;
};

// Serves the control channel until it closes.
awaitable<void> input_channel_handler(InputChannelParams params);

// A gate that follows the target's input_blocked flag (keeps the target alive).
std::shared_ptr<input::InputGate> make_input_gate(const std::shared_ptr<CaptureTarget>& target);

struct CursorTaskParams {
  std::shared_ptr<DataChannel> channel;
  std::shared_ptr<const std::atomic<bool>> stop_flag;
  std::shared_ptr<const CaptureTarget> target;
  // The cursor to report. Unset: the X display's (XFixes).
  std::shared_ptr<cursor::CursorSource> source;
  std::chrono::milliseconds interval = kCursorInterval;
};

// Polls the cursor every interval until the stop flag is set: each shape is sent once
// ("cursor_shape"), position and visibility whenever they change ("cursor").
awaitable<void> cursor_task(CursorTaskParams params);

// {"clipboard":..,"files":..,"input":..,"t":"perms"} from the target's flags as they are now.
std::string perms_message(const CaptureTarget& target);
// {"current":requested_monitor,"list":monitors,"t":"monitors"}.
std::string monitors_message(const CaptureTarget& target, const nlohmann::json& monitors);
// The answer to a "sys" message: {"a":action,"ok":true,"t":"sys"}, or with "ok":false and
// "error" the failure's text.
std::string system_action_message(const std::string& action, const Result<void>& outcome);
// The answer to an input message the input queue could never take:
// {"error":..,"ok":false,"t":"input","type":the message's type}.
std::string input_refused_message(std::string_view type, std::size_t bytes);
// The chat line a "chat" message carries: its text cut to 2000 characters, or none when
// the text is missing, not a string or blank.
std::optional<std::string> chat_line(const channels::control_to_host::Chat& message);
std::optional<std::string> chat_line(const nlohmann::json& message);

}  // namespace kestro::control
