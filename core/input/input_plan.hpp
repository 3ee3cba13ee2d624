#pragma once
// What one viewer input message means, worked out without touching the display: the
// message is read strictly and turned into a list of small injection steps, so a
// malformed message yields no steps and the X side only ever performs checked steps.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "channels/channels.hpp"
#include "session_types/capture_types.hpp"

namespace kestro::input {

// A key as the viewer names it: a scan code of scan-code set 1, with the extended flag.
struct ScanCode {
  std::uint8_t code = 0;
  bool extended = false;
  bool operator==(const ScanCode&) const = default;
};

// The scan code of a physical-key code ("KeyA", "ArrowUp", "F5"...), or none when the
// code names no key we inject.
std::optional<ScanCode> scan_code_for(std::string_view code);

// The X keycode of a scan code: the Linux input (evdev) code plus 8.
std::uint8_t x_keycode(ScanCode scan);

// Pointer position for fractions of a monitor: clamped to the monitor, 0.0 its first
// pixel and 1.0 its last, rounded half away from zero.
struct PointerPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PointerPosition&) const = default;
};
PointerPosition map_pointer(double fx, double fy, const MonitorRect& rect);

namespace step {
struct Move {
  PointerPosition to;
  bool operator==(const Move&) const = default;
};
struct Button {
  std::uint8_t x_button = 1;  // 1 left, 2 middle, 3 right
  bool press = false;
  bool operator==(const Button&) const = default;
};
struct Wheel {
  // 120 per notch, clamped to +-1200: vertical positive away from the user (up),
  // horizontal positive to the right.
  std::int32_t delta = 0;
  bool horizontal = false;
  bool operator==(const Wheel&) const = default;
};
struct Key {
  std::uint8_t keycode = 0;  // X keycode
  bool press = false;
  bool operator==(const Key&) const = default;
};
struct Character {
  char32_t code_point = 0;  // typed through a temporarily bound keysym
  bool operator==(const Character&) const = default;
};
enum class SystemAction { kCtrlAltDel, kLock, kSignOut, kClosePrompt };
struct System {
  SystemAction action = SystemAction::kLock;
  bool operator==(const System&) const = default;
};
}  // namespace step

using InputStep = std::variant<step::Move, step::Button, step::Wheel, step::Key, step::Character, step::System>;

// Characters of one "text" message that are typed at most; the rest is dropped.
inline constexpr std::size_t kMaxTextCharacters = 2000;

// The steps of one message. Unknown types and malformed messages give no steps.
std::vector<InputStep> plan_input(const channels::ControlToHost& message, const MonitorRect& rect);
// The same from a document, read as the control channel reads the viewer's messages.
std::vector<InputStep> plan_input(const nlohmann::json& message, const MonitorRect& rect);

// Turns wheel deltas into whole notches; what is left below a notch is kept for the
// next delta, so small deltas add up instead of being lost.
class WheelAccumulator {
 public:
  // Notches to turn: positive away from the user (X button 4), negative toward (button 5).
  std::int32_t add(std::int32_t delta);
  std::int32_t remainder() const { return remainder_; }

 private:
  std::int32_t remainder_ = 0;
};

}  // namespace kestro::input
