#include "input/xtest_backend.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <type_traits>

#include "input/system_actions.hpp"
#include "x11/display.hpp"
#include "x11/input_desktop.hpp"

namespace kestro::input {
namespace {

constexpr auto kReconnectInterval = std::chrono::seconds(1);
// A client looks a key event's keysym up in the keymap as it is when it reads the event, not
// as it was when the key was tapped, so a spare keycode is rebound only after a gap in which
// a client that lags behind the typing has read its last tap. Every rebinding also makes
// every client fetch the keymap again: the gap grows with the spares, which holds the
// rebindings to one per kRebindInterval on average (a long text of more distinct characters
// than spares), a pace that slow clients keep up with. The longest gap stays below the input
// queue's idle delay, after which the keymap is put back.
constexpr auto kRebindInterval = std::chrono::milliseconds(10);
constexpr auto kMinRebindGap = std::chrono::milliseconds(100);
constexpr auto kMaxRebindGap = std::chrono::milliseconds(200);
// Keycodes borrowed when the keymap has no free ones.
constexpr int kBorrowedKeys = 8;
constexpr std::uint8_t kWheelAway = 4;
constexpr std::uint8_t kWheelToward = 5;
constexpr std::uint8_t kWheelLeft = 6;
constexpr std::uint8_t kWheelRight = 7;

// Latin-1 keysyms equal their code points; every other character has 0x1000000 + code point.
unsigned long keysym_for(char32_t cp) {
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
  return 0x1000000UL | cp;
}

}  // namespace

void XTestBackend::DisplayCloser::operator()(_XDisplay* display) const { x11::DisplayCloser{}(display); }

XTestBackend::XTestBackend() = default;

XTestBackend::~XTestBackend() {
  if (display_) {
    restore_keymap();
    disconnect();
  }
}

bool XTestBackend::connect(const std::string& name) {
  if (display_ && !x11::connection_lost(display_) && name == display_name_) return true;
  if (display_) {
    restore_keymap();
    disconnect();
    last_connect_attempt_ = {};  // a new display is tried at once
  }
  auto now = std::chrono::steady_clock::now();
  if (last_connect_attempt_ != std::chrono::steady_clock::time_point{} &&
      now - last_connect_attempt_ < kReconnectInterval) {
    return false;
  }
  last_connect_attempt_ = now;
  auto display = x11::open_display(name);
  if (!display) return false;
  int event_base, error_base, major, minor;
  if (!XTestQueryExtension(display->get(), &event_base, &error_base, &major, &minor)) return false;
  connection_.reset(display->release());
  display_ = connection_.get();
  display_name_ = name;
  XDisplayKeycodes(display_, &min_keycode_, &max_keycode_);
  find_spare_keys();
  return true;
}

void XTestBackend::disconnect() {
  connection_.reset();
  display_ = nullptr;
  spares_.clear();
}

void XTestBackend::find_spare_keys() {
  spares_.clear();
  int count = max_keycode_ - min_keycode_ + 1;
  int per = 0;
  KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(min_keycode_), count, &per);
  if (!map || per <= 0) {
    if (map) XFree(map);
    return;
  }
  keysyms_per_keycode_ = per;
  for (int i = 0; i < count; ++i) {
    bool empty = true;
    for (int j = 0; j < per; ++j) empty = empty && map[i * per + j] == NoSymbol;
    if (empty) {
      SpareKey spare;
      spare.keycode = static_cast<std::uint8_t>(min_keycode_ + i);
      spare.original.assign(static_cast<std::size_t>(per), NoSymbol);
      spares_.push_back(std::move(spare));
    }
  }
  if (spares_.empty()) {
    // A full keymap: borrow the highest keycodes and put their keysyms back afterwards.
    for (int i = count - 1; i >= 0 && count - i <= kBorrowedKeys; --i) {
      SpareKey spare;
      spare.keycode = static_cast<std::uint8_t>(min_keycode_ + i);
      spare.original.assign(map + i * per, map + (i + 1) * per);
      spares_.push_back(std::move(spare));
    }
  }
  XFree(map);
}

void XTestBackend::begin_message() {
  // Input goes to the display of the session at the console; when that changes, the
  // thread moves there (and gives the old display its keymap back).
  x11::follow_input_desktop();
  std::string name = x11::current_desktop_name();
  connect(name.empty() ? x11::input_display() : name);
}

void XTestBackend::end_message() {
  if (!display_ || x11::connection_lost(display_)) return;
  XFlush(display_);
  // Our own keymap changes come back as MappingNotify; nothing here reads events, so
  // drop them instead of letting them pile up.
  while (XEventsQueued(display_, QueuedAfterReading) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
  }
}

void XTestBackend::key(std::uint8_t keycode, bool press) {
  if (keycode < min_keycode_ || keycode > max_keycode_) return;
  XTestFakeKeyEvent(display_, keycode, press ? True : False, CurrentTime);
}

void XTestBackend::type_character(char32_t code_point) {
  if (spares_.empty()) return;
  SpareKey* spare = nullptr;
  for (auto& s : spares_) {
    if (s.bound == code_point) spare = &s;
  }
  if (!spare) {
    // The spare tapped longest ago (a free one first), so characters typed again and again
    // keep their keycode.
    spare = &*std::min_element(spares_.begin(), spares_.end(),
                               [](const SpareKey& a, const SpareKey& b) { return a.last_tap < b.last_tap; });
    if (spare->bound != 0) wait_for_rebind_gap(*spare);
    std::vector<KeySym> syms(static_cast<std::size_t>(keysyms_per_keycode_), keysym_for(code_point));
    XChangeKeyboardMapping(display_, spare->keycode, keysyms_per_keycode_, syms.data(), 1);
    spare->bound = code_point;
  }
  XTestFakeKeyEvent(display_, spare->keycode, True, CurrentTime);
  XTestFakeKeyEvent(display_, spare->keycode, False, CurrentTime);
  spare->last_tap = std::chrono::steady_clock::now();
  spare->tap_unsynced = true;
}

std::chrono::milliseconds XTestBackend::rebind_gap() const {
  auto grown = kRebindInterval * static_cast<int>(spares_.size());
  return std::clamp<std::chrono::milliseconds>(grown, kMinRebindGap, kMaxRebindGap);
}

void XTestBackend::wait_for_rebind_gap(SpareKey& spare) {
  if (spare.tap_unsynced) {
    // Taps still in Xlib's buffer reach the server only now: the gap counts from here.
    XSync(display_, False);
    auto now = std::chrono::steady_clock::now();
    for (auto& s : spares_) {
      if (!s.tap_unsynced) continue;
      s.last_tap = now;
      s.tap_unsynced = false;
    }
  }
  auto since_tap = std::chrono::steady_clock::now() - spare.last_tap;
  if (since_tap < rebind_gap()) std::this_thread::sleep_for(rebind_gap() - since_tap);
}

void XTestBackend::restore_keymap() {
  if (!display_ || x11::connection_lost(display_)) return;
  bool changed = false;
  for (auto& spare : spares_) {
    if (spare.bound == 0) continue;
    std::vector<KeySym> syms(spare.original.begin(), spare.original.end());
    XChangeKeyboardMapping(display_, spare.keycode, keysyms_per_keycode_, syms.data(), 1);
    spare.bound = 0;
    changed = true;
  }
  if (changed) XFlush(display_);
}

void XTestBackend::idle() { restore_keymap(); }

Result<void> XTestBackend::perform_system(step::SystemAction action) {
  switch (action) {
    case step::SystemAction::kCtrlAltDel:
      return fail(std::string(kSystemActionUnavailable));
    case step::SystemAction::kLock:
      return lock_session(display_name_);
    case step::SystemAction::kSignOut:
      return terminate_session(display_name_);
    case step::SystemAction::kClosePrompt:
      break;
  }
  // X11 has no separate credential-prompt process to end.
  return fail("this computer has no security prompt to close");
}

void XTestBackend::perform(const InputStep& input_step) {
  if (auto* sys = std::get_if<step::System>(&input_step)) {
    (void)perform_system(sys->action);  // needs no display connection
    return;
  }
  if (!display_ || x11::connection_lost(display_)) return;
  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, step::Move>) {
          XTestFakeMotionEvent(display_, -1, s.to.x, s.to.y, CurrentTime);
        } else if constexpr (std::is_same_v<T, step::Button>) {
          XTestFakeButtonEvent(display_, s.x_button, s.press ? True : False, CurrentTime);
        } else if constexpr (std::is_same_v<T, step::Wheel>) {
          std::int32_t notches = s.horizontal ? horizontal_wheel_.add(s.delta) : wheel_.add(s.delta);
          std::uint8_t button =
              s.horizontal ? (notches > 0 ? kWheelRight : kWheelLeft) : (notches > 0 ? kWheelAway : kWheelToward);
          for (std::int32_t i = 0; i < std::abs(notches); ++i) {
            XTestFakeButtonEvent(display_, button, True, CurrentTime);
            XTestFakeButtonEvent(display_, button, False, CurrentTime);
          }
        } else if constexpr (std::is_same_v<T, step::Key>) {
          key(s.keycode, s.press);
        } else if constexpr (std::is_same_v<T, step::Character>) {
          type_character(s.code_point);
        }
      },
      input_step);
}

}  // namespace kestro::input
