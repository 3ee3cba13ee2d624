#include "input/input_plan.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "common/utf8.hpp"

namespace kestro::input {
namespace {

constexpr std::array<std::uint8_t, 26> kLetterScanCodes = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                                           0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                                           0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};

struct NamedKey {
  std::string_view name;
  ScanCode scan;
};

constexpr NamedKey kNamedKeys[] = {
    {"Escape", {0x01, false}},        {"Minus", {0x0C, false}},
    {"Equal", {0x0D, false}},         {"Backspace", {0x0E, false}},
    {"Tab", {0x0F, false}},           {"BracketLeft", {0x1A, false}},
    {"BracketRight", {0x1B, false}},  {"Enter", {0x1C, false}},
    {"NumpadEnter", {0x1C, true}},    {"ControlLeft", {0x1D, false}},
    {"ControlRight", {0x1D, true}},   {"Semicolon", {0x27, false}},
    {"Quote", {0x28, false}},         {"Backquote", {0x29, false}},
    {"ShiftLeft", {0x2A, false}},     {"Backslash", {0x2B, false}},
    {"Comma", {0x33, false}},         {"Period", {0x34, false}},
    {"Slash", {0x35, false}},         {"NumpadDivide", {0x35, true}},
    {"ShiftRight", {0x36, false}},    {"NumpadMultiply", {0x37, false}},
    {"PrintScreen", {0x37, true}},    {"AltLeft", {0x38, false}},
    {"AltRight", {0x38, true}},       {"Space", {0x39, false}},
    {"CapsLock", {0x3A, false}},      {"NumLock", {0x45, true}},
    {"ScrollLock", {0x46, false}},    {"Numpad7", {0x47, false}},
    {"Home", {0x47, true}},           {"Numpad8", {0x48, false}},
    {"ArrowUp", {0x48, true}},        {"Numpad9", {0x49, false}},
    {"PageUp", {0x49, true}},         {"NumpadSubtract", {0x4A, false}},
    {"Numpad4", {0x4B, false}},       {"ArrowLeft", {0x4B, true}},
    {"Numpad5", {0x4C, false}},       {"Numpad6", {0x4D, false}},
    {"ArrowRight", {0x4D, true}},     {"NumpadAdd", {0x4E, false}},
    {"Numpad1", {0x4F, false}},       {"End", {0x4F, true}},
    {"Numpad2", {0x50, false}},       {"ArrowDown", {0x50, true}},
    {"Numpad3", {0x51, false}},       {"PageDown", {0x51, true}},
    {"Numpad0", {0x52, false}},       {"Insert", {0x52, true}},
    {"NumpadDecimal", {0x53, false}}, {"Delete", {0x53, true}},
    {"IntlBackslash", {0x56, false}}, {"MetaLeft", {0x5B, true}},
    {"MetaRight", {0x5C, true}},      {"ContextMenu", {0x5D, true}},
};

// Extended (E0-prefixed) set-1 codes and their Linux input codes. Plain codes up to
// 0x58 equal their Linux input codes.
struct ExtendedKey {
  std::uint8_t scan;
  std::uint8_t evdev;
};
constexpr ExtendedKey kExtendedKeys[] = {
    {0x1C, 96},   // KP Enter
    {0x1D, 97},   // right Ctrl
    {0x35, 98},   // KP divide
    {0x37, 99},   // SysRq / Print
    {0x38, 100},  // right Alt
    {0x45, 69},   // Num Lock
    {0x47, 102},  // Home
    {0x48, 103},  // Up
    {0x49, 104},  // Page Up
    {0x4B, 105},  // Left
    {0x4D, 106},  // Right
    {0x4F, 107},  // End
    {0x50, 108},  // Down
    {0x51, 109},  // Page Down
    {0x52, 110},  // Insert
    {0x53, 111},  // Delete
    {0x5B, 125},  // left Meta
    {0x5C, 126},  // right Meta
    {0x5D, 127},  // Compose / menu
};

constexpr ScanCode kTab{0x0F, false};
constexpr ScanCode kEnter{0x1C, false};
constexpr ScanCode kLeftCtrl{0x1D, false};
constexpr ScanCode kLeftShift{0x2A, false};
constexpr ScanCode kEscape{0x01, false};

// A decimal number: an optional leading "+", then one or more ASCII digits; none on
// anything else or on overflow past 255 (no key number goes that high).
std::optional<unsigned> parse_small_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
  }
  return value;
}

// The next Unicode scalar value of valid UTF-8 text; malformed bytes end the text.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) {
  const auto decoded = decode_utf8_at(text, pos);
  if (!decoded) return std::nullopt;
  pos += decoded->length;
  return decoded->code_point;
}

std::optional<PointerPosition> read_position(const std::optional<double>& x, const std::optional<double>& y,
                                             const MonitorRect& rect) {
  if (!x || !y) return std::nullopt;
  return map_pointer(*x, *y, rect);
}

void tap(std::vector<InputStep>& steps, ScanCode scan) {
  steps.push_back(step::Key{x_keycode(scan), true});
  steps.push_back(step::Key{x_keycode(scan), false});
}

// A wheel delta: a non-zero integer in the signed 64-bit range, clamped to +-1200; none
// otherwise (missing, 0, 1.5, text).
std::optional<std::int32_t> wheel_delta(const std::optional<std::int64_t>& delta) {
  if (!delta || *delta == 0) return std::nullopt;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(*delta, -1200, 1200));
}

void plan_text(const std::string& text, std::vector<InputStep>& steps) {
  std::size_t pos = 0;
  for (std::size_t count = 0; count < kMaxTextCharacters; ++count) {
    auto cp = next_code_point(text, pos);
    if (!cp) break;
    if (*cp == U'\t') {
      tap(steps, kTab);
    } else if (*cp == U'\n') {
      tap(steps, kEnter);
    } else if (*cp < 0x20 || (*cp >= 0x7F && *cp <= 0x9F)) {
      // Carriage returns and other control characters are not typed.
    } else {
      steps.push_back(step::Character{*cp});
    }
  }
}

void plan_system(const std::string& action, std::vector<InputStep>& steps) {
  if (action == "cad") {
    steps.push_back(step::System{step::SystemAction::kCtrlAltDel});
  } else if (action == "lock") {
    steps.push_back(step::System{step::SystemAction::kLock});
  } else if (action == "signout") {
    steps.push_back(step::System{step::SystemAction::kSignOut});
  } else if (action == "closeprompt") {
    steps.push_back(step::System{step::SystemAction::kClosePrompt});
  } else if (action == "taskmgr") {
    // Ctrl+Shift+Esc as six key events.
    for (auto scan : {kLeftCtrl, kLeftShift, kEscape}) steps.push_back(step::Key{x_keycode(scan), true});
    for (auto scan : {kEscape, kLeftShift, kLeftCtrl}) steps.push_back(step::Key{x_keycode(scan), false});
  }
}

// A button press or release: the pointer moves first when the message says where.
template <class Press>
void plan_button(const Press& press, bool down, const MonitorRect& rect, std::vector<InputStep>& steps) {
  if (auto pos = read_position(press.x, press.y, rect)) steps.push_back(step::Move{*pos});
  // Viewer numbering 0 left, 1 middle, 2 right; X numbering 1, 2, 3.
  if (press.b && *press.b <= 2) steps.push_back(step::Button{static_cast<std::uint8_t>(*press.b + 1), down});
}

}  // namespace

std::optional<ScanCode> scan_code_for(std::string_view code) {
  if (code.empty()) return std::nullopt;
  if (code.size() > 3 && code.starts_with("Key")) {
    char letter = code[3];
    if (letter >= 'A' && letter <= 'Z') return ScanCode{kLetterScanCodes[letter - 'A'], false};
    return std::nullopt;
  }
  if (code.starts_with("Digit")) {
    if (auto n = parse_small_number(code.substr(5)); n && *n <= 9) {
      return ScanCode{static_cast<std::uint8_t>(*n == 0 ? 0x0B : *n + 1), false};
    }
  }
  if (code.starts_with("F")) {
    if (auto n = parse_small_number(code.substr(1))) {
      if (*n >= 1 && *n <= 10) return ScanCode{static_cast<std::uint8_t>(0x3A + *n), false};
      if (*n == 11) return ScanCode{0x57, false};
      if (*n == 12) return ScanCode{0x58, false};
      return std::nullopt;
    }
  }
  for (const auto& key : kNamedKeys) {
    if (key.name == code) return key.scan;
  }
  return std::nullopt;
}

std::uint8_t x_keycode(ScanCode scan) {
  if (scan.extended) {
    for (const auto& key : kExtendedKeys) {
      if (key.scan == scan.code) return static_cast<std::uint8_t>(key.evdev + 8);
    }
  }
  return static_cast<std::uint8_t>(scan.code + 8);
}

PointerPosition map_pointer(double fx, double fy, const MonitorRect& rect) {
  auto axis = [](double f, std::int32_t origin, std::uint32_t size) {
    // NaN (only from in-process callers; JSON has none) counts as 0.
    f = std::isnan(f) ? 0.0 : std::clamp(f, 0.0, 1.0);
    double span = size == 0 ? 0.0 : static_cast<double>(size) - 1.0;
    double offset = std::round(span * f);  // half away from zero
    double pixel = static_cast<double>(origin) + offset;
    constexpr double kMin = std::numeric_limits<std::int32_t>::min();
    constexpr double kMax = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::clamp(pixel, kMin, kMax));
  };
  return {axis(fx, rect.x, rect.width), axis(fy, rect.y, rect.height)};
}

std::vector<InputStep> plan_input(const nlohmann::json& message, const MonitorRect& rect) {
  auto read = channels::read_control_to_host_document(message);
  if (!read) return {};
  return plan_input(*read, rect);
}

std::vector<InputStep> plan_input(const channels::ControlToHost& message, const MonitorRect& rect) {
  namespace in = channels::control_to_host;
  std::vector<InputStep> steps;
  if (const auto* move = std::get_if<in::Move>(&message)) {
    if (auto pos = read_position(move->x, move->y, rect)) steps.push_back(step::Move{*pos});
  } else if (const auto* down = std::get_if<in::Down>(&message)) {
    plan_button(*down, true, rect, steps);
  } else if (const auto* up = std::get_if<in::Up>(&message)) {
    plan_button(*up, false, rect, steps);
  } else if (const auto* wheel = std::get_if<in::Wheel>(&message)) {
    // "d" turns the vertical wheel, "h" the horizontal one (tilt wheels, touchpads).
    if (auto d = wheel_delta(wheel->d)) steps.push_back(step::Wheel{*d, false});
    if (auto h = wheel_delta(wheel->h)) steps.push_back(step::Wheel{*h, true});
  } else if (const auto* key = std::get_if<in::Key>(&message)) {
    if (!key->code) return steps;
    auto scan = scan_code_for(*key->code);
    if (!scan) return steps;
    steps.push_back(step::Key{x_keycode(*scan), key->down});
  } else if (const auto* text = std::get_if<in::Text>(&message)) {
    if (text->s) plan_text(*text->s, steps);
  } else if (const auto* sys = std::get_if<in::Sys>(&message)) {
    if (sys->a) plan_system(*sys->a, steps);
  }
  return steps;
}

std::int32_t WheelAccumulator::add(std::int32_t delta) {
  // A turn the other way starts afresh: a half notch up must not swallow a notch down.
  if ((delta < 0) != (remainder_ < 0)) remainder_ = 0;
  std::int32_t total = remainder_ + delta;
  std::int32_t notches = total / 120;  // toward zero, so the remainder keeps the sign
  remainder_ = total - notches * 120;
  return notches;
}

}  // namespace kestro::input
