/*
 * Checks the translation of input messages into steps, with no display and no thread. Key names go
 * through scan_code_for and x_keycode, positions through map_pointer, and whole JSON messages
 * through plan_input, whose returned steps are compared in order. WheelAccumulator is the one
 * piece tested that keeps state between calls, so the order of the calls matters there.
 */
#include "input/input_plan.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestro::input {
namespace {

using nlohmann::json;

// One row of the table below. Where scan is empty the test doesn't look at x_keycode.
struct KeyCase {
  const char* code;
  std::optional<ScanCode> scan;
  int x_keycode;  // 0 when there is no key
};

// Without the extended flag the keycode is the scan code plus 8: KeyA is 0x1E = 30, so 38.
// Extended keys need their own mapping, since the flag alone tells ArrowUp (111) from Numpad8
// (80), both 0x48. NumLock carries the flag and still gets 69 + 8 = 77. The number after "Digit"
// may have a sign, and one too large for an int, as in F99999999999, must give no key.
TEST(ScanCodes, TableOfCodes) {
  const KeyCase cases[] = {
      {"KeyA", ScanCode{0x1E, false}, 38},
      {"KeyZ", ScanCode{0x2C, false}, 52},
      {"KeyAB", ScanCode{0x1E, false}, 38},  // only the letter after "Key" counts
      {"Key", std::nullopt, 0},
      {"Key1", std::nullopt, 0},
      {"Keya", std::nullopt, 0},
      {"Digit1", ScanCode{0x02, false}, 10},
      {"Digit9", ScanCode{0x0A, false}, 18},
      {"Digit0", ScanCode{0x0B, false}, 19},
      {"Digit+5", ScanCode{0x06, false}, 14},
      {"Digit10", std::nullopt, 0},
      {"Digit", std::nullopt, 0},
      {"F1", ScanCode{0x3B, false}, 67},
      {"F10", ScanCode{0x44, false}, 76},
      {"F11", ScanCode{0x57, false}, 95},
      {"F12", ScanCode{0x58, false}, 96},
      {"F0", std::nullopt, 0},
      {"F13", std::nullopt, 0},
      {"F99999999999", std::nullopt, 0},
      {"Escape", ScanCode{0x01, false}, 9},
      {"Enter", ScanCode{0x1C, false}, 36},
      {"NumpadEnter", ScanCode{0x1C, true}, 104},
      {"ControlRight", ScanCode{0x1D, true}, 105},
      {"AltRight", ScanCode{0x38, true}, 108},
      {"PrintScreen", ScanCode{0x37, true}, 107},
      {"NumpadDivide", ScanCode{0x35, true}, 106},
      {"NumLock", ScanCode{0x45, true}, 77},
      {"ArrowUp", ScanCode{0x48, true}, 111},
      {"Numpad8", ScanCode{0x48, false}, 80},
      {"ArrowLeft", ScanCode{0x4B, true}, 113},
      {"ArrowRight", ScanCode{0x4D, true}, 114},
      {"ArrowDown", ScanCode{0x50, true}, 116},
      {"Home", ScanCode{0x47, true}, 110},
      {"End", ScanCode{0x4F, true}, 115},
      {"PageUp", ScanCode{0x49, true}, 112},
      {"PageDown", ScanCode{0x51, true}, 117},
      {"Insert", ScanCode{0x52, true}, 118},
      {"Delete", ScanCode{0x53, true}, 119},
      {"MetaLeft", ScanCode{0x5B, true}, 133},
      {"MetaRight", ScanCode{0x5C, true}, 134},
      {"ContextMenu", ScanCode{0x5D, true}, 135},
      {"IntlBackslash", ScanCode{0x56, false}, 94},
      {"ShiftLeft", ScanCode{0x2A, false}, 50},
      {"escape", std::nullopt, 0},
      {"", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto scan = scan_code_for(c.code);
    EXPECT_EQ(scan, c.scan) << c.code;
    if (scan) {
      EXPECT_EQ(x_keycode(*scan), c.x_keycode) << c.code;
    }
  }
}

TEST(PointerMapping, RoundsHalfAwayFromZeroAndClamps) {
  // A monitor left of the origin, so its x values are negative. The far edge is the last pixel,
  // not the width: -1920 + 1 * 1919 = -1, and 1079 downwards.
  const MonitorRect left{-1920, 0, 1920, 1080};
  EXPECT_EQ(map_pointer(1, 1, left), (PointerPosition{-1, 1079}));
  EXPECT_EQ(map_pointer(0, 0, left), (PointerPosition{-1920, 0}));
  // Fractions outside 0 to 1 are clamped first: -3 counts as 0 and 7 as 1.
  EXPECT_EQ(map_pointer(-3, 7, left), (PointerPosition{-1920, 1079}));
  EXPECT_EQ(map_pointer(0.5, 0.5, MonitorRect{0, 0, 4, 4}), (PointerPosition{2, 2}));  // 1.5 -> 2
  // An empty rectangle gives its own corner, although its size minus one would be below zero.
  EXPECT_EQ(map_pointer(0.5, 0.5, MonitorRect{10, 20, 0, 0}), (PointerPosition{10, 20}));
}

TEST(Plan, UnknownAndMalformedMessagesHaveNoSteps) {
  const MonitorRect rect{0, 0, 100, 100};
  // Type and action names are case-sensitive, and a move needs both coordinates as numbers. A
  // wheel delta must be a whole number other than zero that fits a signed 64-bit integer;
  // 18446744073709551615 doesn't. A button given as 1.0 or "0" is no integer either.
  for (const char* text : {R"([])", R"("move")", R"({})", R"({"t":1})", R"({"t":"MOVE","x":0,"y":0})",
                           R"({"t":"move","x":0})", R"({"t":"move","x":null,"y":0})", R"({"t":"wheel","d":1.5})",
                           R"({"t":"wheel","d":0})", R"({"t":"wheel","d":18446744073709551615})",
                           R"({"t":"key","down":true})", R"({"t":"key","code":3})", R"({"t":"text"})", R"({"t":"sys"})",
                           R"({"t":"sys","a":"Lock"})", R"({"t":"down","b":1.0})", R"({"t":"up","b":"0"})"}) {
    EXPECT_TRUE(plan_input(json::parse(text), rect).empty()) << text;
  }
}

TEST(Plan, ButtonsWheelAndKeys) {
  // The odd size makes the spans round numbers: x is 100 + 0.5 * 100 = 150 and y is 1 * 10 = 10.
  const MonitorRect rect{100, 0, 101, 11};
  auto steps = plan_input(json::parse(R"({"t":"down","b":2,"x":0.5,"y":1})"), rect);
  ASSERT_EQ(steps.size(), 2u);
  // The move comes before the button, so the press lands at the new position. Message button 2 is
  // X button 3.
  EXPECT_EQ(std::get<step::Move>(steps[0]).to, (PointerPosition{150, 10}));
  EXPECT_EQ(std::get<step::Button>(steps[1]), (step::Button{3, true}));
  // A bad button still moves.
  steps = plan_input(json::parse(R"({"t":"down","b":3,"x":0,"y":0})"), rect);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<step::Move>(steps[0]));

  // One message turns at most 1200, ten notches of 120, in either direction.
  EXPECT_EQ(std::get<step::Wheel>(plan_input(json::parse(R"({"t":"wheel","d":5000})"), rect)[0]).delta, 1200);
  EXPECT_EQ(std::get<step::Wheel>(plan_input(json::parse(R"({"t":"wheel","d":-5000})"), rect)[0]).delta, -1200);
  // Without "down" the key is released.
  EXPECT_EQ(std::get<step::Key>(plan_input(json::parse(R"({"t":"key","code":"KeyA"})"), rect)[0]),
            (step::Key{38, false}));
}

TEST(Plan, TextSkipsControlCharactersAndCountsThem) {
  // The carriage return, 0x01, 0x7F and U+0085 (the bytes C2 85) give no step. Line feed and tab
  // become a press and release of keycodes 36 and 23, and the four-byte sequence is one character.
  auto steps = plan_input(json{{"t", "text"}, {"s", "a\r\x01\x7f\xC2\x85\n\t\xF0\x9F\x98\x80"}}, {});
  std::vector<InputStep> want = {step::Character{U'a'}, step::Key{36, true},  step::Key{36, false},
                                 step::Key{23, true},   step::Key{23, false}, step::Character{U'\U0001F600'}};
  EXPECT_EQ(steps, want);

  std::string text(1998, 'x');
  text += "\r\nyz";  // the carriage return counts, the line feed is the 2000th, "yz" is dropped
  steps = plan_input(json{{"t", "text"}, {"s", text}}, {});
  // 1998 characters plus the press and release for the line feed also make 2000 steps. The limit
  // counts characters, not steps: the skipped carriage return uses up a place.
  ASSERT_EQ(steps.size(), 2000u);
  EXPECT_EQ(steps.back(), (InputStep{step::Key{36, false}}));
}

TEST(Plan, SystemActions) {
  using step::SystemAction;
  EXPECT_EQ(plan_input(json::parse(R"({"t":"sys","a":"cad"})"), {}),
            (std::vector<InputStep>{step::System{SystemAction::kCtrlAltDel}}));
  EXPECT_EQ(plan_input(json::parse(R"({"t":"sys","a":"lock"})"), {}),
            (std::vector<InputStep>{step::System{SystemAction::kLock}}));
  EXPECT_EQ(plan_input(json::parse(R"({"t":"sys","a":"signout"})"), {}),
            (std::vector<InputStep>{step::System{SystemAction::kSignOut}}));
  // Unlike the other three actions this one is planned as ordinary keys, released in the reverse
  // order of their presses.
  auto taskmgr = plan_input(json::parse(R"({"t":"sys","a":"taskmgr"})"), {});
  std::vector<InputStep> want = {step::Key{37, true}, step::Key{50, true},  step::Key{9, true},
                                 step::Key{9, false}, step::Key{50, false}, step::Key{37, false}};
  EXPECT_EQ(taskmgr, want);
}

TEST(Wheel, RemainderIsKeptAndResetOnAChangeOfDirection) {
  WheelAccumulator wheel;
  EXPECT_EQ(wheel.add(1200), 10);
  // 60 is half a notch and is kept; the next 60 completes it and leaves nothing over.
  EXPECT_EQ(wheel.add(60), 0);
  EXPECT_EQ(wheel.add(60), 1);
  EXPECT_EQ(wheel.add(100), 0);
  EXPECT_EQ(wheel.remainder(), 100);
  // Had the 100 been kept, 100 - 120 = -20 would turn nothing.
  EXPECT_EQ(wheel.add(-120), -1);  // the half-turned notch up does not swallow it
  EXPECT_EQ(wheel.add(-250), -2);
  // -250 is two notches of -120 with -10 left; the remainder has the sign of the direction.
  EXPECT_EQ(wheel.remainder(), -10);
}

}  // namespace
}  // namespace kestro::input
