// Input injection against a real X server: every message goes through queue_input and
// the input thread's XTest calls, and a separate X client records what arrived.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "input/input.hpp"
#include "input/system_actions.hpp"
#include "recorder_client.hpp"

// X headers last: their macros (None, Bool, CursorShape...) clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace kestro::input {
namespace {

using nlohmann::json;

// Two monitors on one 3200 x 1080 screen; the second starts at x 1920.
MonitorRect second_monitor() {
  // A static local, so the monitors are set up once per process, on first use, and stay defined
  // for later tests.
  static MonitorRect rect = [] {
    EXPECT_EQ(std::system("xrandr --setmonitor M1 1920/508x1080/286+0+0 screen"), 0);
    EXPECT_EQ(std::system("xrandr --setmonitor M2 1280/339x1024/271+1920+0 none"), 0);
    MonitorRect found{};
    Display* display = XOpenDisplay(nullptr);
    int count = 0;
    // Reads the layout back from the server instead of trusting the numbers above. If no monitor
    // starts at 1920 the rectangle stays all zero, and the caller's comparison fails.
    XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
    for (int i = 0; i < count; ++i) {
      if (monitors[i].x == 1920) {
        found = {monitors[i].x, monitors[i].y, static_cast<std::uint32_t>(monitors[i].width),
                 static_cast<std::uint32_t>(monitors[i].height)};
      }
    }
    XRRFreeMonitors(monitors);
    XCloseDisplay(display);
    return found;
  }();
  return rect;
}

const MonitorRect kPrimary{0, 0, 1920, 1080};
// Marks the end of a batch of events. events() drops its presses, so a test can't use this key as
// its own input.
constexpr unsigned kSentinelKeycode = 96;  // F12

class XTestInput : public ::testing::Test {
 protected:
  // Input sent before the client records would be lost. A failed assertion here keeps the test
  // body from running.
  void SetUp() override { ASSERT_TRUE(recorder_.ready()) << "the recording client did not start"; }

  static void send(const json& message, MonitorRect rect = kPrimary) { queue_input(message, rect); }

  // Everything recorded up to an F12 tap queued after the messages so far.
  std::vector<std::string> events() {
    // The input thread works in queue order and the server delivers in order, so once the release
    // of F12 arrives, everything sent before it has arrived too. Reading up to the release, not
    // just the press, leaves nothing of the sentinel for the next call. Each call therefore
    // returns just what came since the last one.
    send({{"t", "key"}, {"code", "F12"}, {"down", true}});
    send({{"t", "key"}, {"code", "F12"}});
    std::vector<std::string> lines;
    // The space at the end makes the whole keycode match, not just its first digits.
    std::string sentinel_release = fmt::format("key_release {} ", kSentinelKeycode);
    std::string sentinel_press = fmt::format("key_press {} ", kSentinelKeycode);
    while (auto line = recorder_.next_line()) {
      if (line->starts_with(sentinel_release)) return lines;
      if (!line->starts_with(sentinel_press)) lines.push_back(*line);
    }
    ADD_FAILURE() << "the sentinel key never arrived";
    return lines;
  }

  // For tests of buttons and wheel, where pointer movement may be recorded in between.
  std::vector<std::string> events_without_motion() {
    auto all = events();
    std::erase_if(all, [](const std::string& l) { return l.starts_with("motion"); });
    return all;
  }

  // Googletest builds a new fixture object for each test, so each gets its own recording client.
  testing::Recorder recorder_;
};

TEST_F(XTestInput, KeysArriveAsTheirKeycodes) {
  // ArrowUp and Numpad8 share scan code 0x48 and differ in the extended flag, so this also shows
  // that the flag survives up to the server.
  for (auto code : {"KeyA", "ArrowUp", "Numpad8"}) {
    send({{"t", "key"}, {"code", code}, {"down", true}});
    send({{"t", "key"}, {"code", code}, {"down", false}});
  }
  auto got = events();
  // An assertion, not an expectation, because the lines below index into the list.
  ASSERT_EQ(got.size(), 6u);
  EXPECT_TRUE(got[0].starts_with("key_press 38 ")) << got[0];
  EXPECT_TRUE(got[1].starts_with("key_release 38 ")) << got[1];
  EXPECT_TRUE(got[2].starts_with("key_press 111 ")) << got[2];
  EXPECT_TRUE(got[3].starts_with("key_release 111 ")) << got[3];
  EXPECT_TRUE(got[4].starts_with("key_press 80 ")) << got[4];
  EXPECT_TRUE(got[5].starts_with("key_release 80 ")) << got[5];
}

TEST_F(XTestInput, DownOnlyWhenLiterallyTrue) {
  // A release reaches clients only for a key that is down, so each is pressed first.
  for (json down : {json(1), json("true"), json(false)}) {
    send({{"t", "key"}, {"code", "KeyA"}, {"down", true}});
    send({{"t", "key"}, {"code", "KeyA"}, {"down", down}});
  }
  send({{"t", "key"}, {"code", "KeyA"}, {"down", true}});
  send({{"t", "key"}, {"code", "KeyA"}});
  auto got = events();
  ASSERT_EQ(got.size(), 8u);
  for (std::size_t i = 0; i < got.size(); i += 2) {
    EXPECT_TRUE(got[i].starts_with("key_press 38 ")) << got[i];
    EXPECT_TRUE(got[i + 1].starts_with("key_release 38 ")) << got[i + 1];
  }
}

std::vector<std::string> presses(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.starts_with("key_press")) out.push_back(l);
  }
  return out;
}

// The keysym is the last field: "key_press 36 0xff0d" gives "0xff0d".
std::string keysym_of(const std::string& line) { return line.substr(line.rfind(' ') + 1); }

TEST_F(XTestInput, TextIsTypedWithEnterAndWithoutCarriageReturn) {
  send({{"t", "text"}, {"s", "a\r\nb"}});
  auto got = presses(events());
  ASSERT_EQ(got.size(), 3u);
  // For letters the keysym alone is compared, since their keycode depends on the keymap. Enter is
  // sent as fixed keycode 36, so its whole line is known.
  EXPECT_EQ(keysym_of(got[0]), "0x61");
  EXPECT_EQ(got[1], "key_press 36 0xff0d");
  EXPECT_EQ(keysym_of(got[2]), "0x62");
}

TEST_F(XTestInput, CharactersOutsideTheKeymapArriveAsTheirKeysyms) {
  send({{"t", "text"},
        {"s", "\xF0\x9F\x98\x80\xE4\xB8\xAD\xC3\xA9\t"}});  // grinning face, a CJK character, e-acute, tab
  auto got = presses(events());
  ASSERT_EQ(got.size(), 4u);
  // X writes a character beyond Latin-1 as 0x1000000 plus its code point: U+1F600 becomes
  // 0x101f600 and U+4E2D becomes 0x1004e2d. The e-acute is within Latin-1, where the keysym is the
  // code point itself, 0xe9.
  EXPECT_EQ(keysym_of(got[0]), "0x101f600");
  EXPECT_EQ(keysym_of(got[1]), "0x1004e2d");
  EXPECT_EQ(keysym_of(got[2]), "0xe9");
  EXPECT_EQ(got[3], "key_press 23 0xff09");
}

TEST_F(XTestInput, LongTextStopsAtTwoThousandCharacters) {
  std::string text;
  // The cycling alphabet shows which character came last. Index 1999 is 1999 % 26 = 23, an "x";
  // the dropped one at index 2000 would be a "y".
  for (int i = 0; i < 2001; ++i) text += static_cast<char>('a' + i % 26);
  send({{"t", "text"}, {"s", text}});
  auto got = presses(events());
  ASSERT_EQ(got.size(), 2000u);
  EXPECT_EQ(keysym_of(got[1999]), fmt::format("0x{:x}", 'a' + 1999 % 26));
}

TEST_F(XTestInput, WheelTurnsWholeNotchesAndKeepsTheRest) {
  send({{"t", "wheel"}, {"d", 5000}});
  auto got = events_without_motion();
  // 5000 is cut to 1200, ten notches, and each notch is a press and a release of button 4.
  ASSERT_EQ(got.size(), 20u);
  for (std::size_t i = 0; i < got.size(); i += 2) {
    EXPECT_TRUE(got[i].starts_with("button_press 4 ")) << got[i];
    EXPECT_TRUE(got[i + 1].starts_with("button_release 4 ")) << got[i + 1];
  }
  // Two half notches toward the user make one.
  send({{"t", "wheel"}, {"d", -60}});
  // The first -60 turns nothing and waits in the accumulator; the second makes it -120, one notch
  // on button 5.
  send({{"t", "wheel"}, {"d", -60}});
  got = events_without_motion();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].starts_with("button_press 5 "));
  // Neither a zero nor a fractional delta turns anything.
  send({{"t", "wheel"}, {"d", 0}});
  send({{"t", "wheel"}, {"d", 1.5}});
  EXPECT_TRUE(events_without_motion().empty());
}

TEST_F(XTestInput, HorizontalWheelTurnsButtonsSixAndSeven) {
  send({{"t", "wheel"}, {"h", 240}});
  // The first message makes two notches of button 7, events 0 to 3. In this one the vertical turn
  // goes first although "h" is written first: button 4 at 4 and 5, button 6 at 6 and 7.
  send({{"t", "wheel"}, {"h", -120}, {"d", 120}});
  auto got = events_without_motion();
  ASSERT_EQ(got.size(), 8u);
  for (std::size_t i : {0u, 2u}) EXPECT_TRUE(got[i].starts_with("button_press 7 ")) << got[i];
  EXPECT_TRUE(got[4].starts_with("button_press 4 ")) << got[4];
  EXPECT_TRUE(got[6].starts_with("button_press 6 ")) << got[6];
  // Each axis keeps its own remainder.
  send({{"t", "wheel"}, {"h", 60}});
  // With one shared remainder this would complete a notch of button 4. Kept apart, the two
  // horizontal halves make one notch of button 7, and the vertical half turns nothing.
  send({{"t", "wheel"}, {"d", 60}});
  send({{"t", "wheel"}, {"h", 60}});
  got = events_without_motion();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].starts_with("button_press 7 "));
}

TEST_F(XTestInput, SystemActionsReportWhatHappened) {
  // Without a system bus there is no session manager to lock or end a session (and a
  // developer's own desktop session is never touched).
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kestro-test-bus", 1);
  struct Case {
    const char* action;
    std::string error_start;
  };
  // Just the beginning is compared, because the bus library's own text follows. The prefix shows
  // the layers: lock_session adds "locking the session" in front of session_call's "connecting to
  // the system bus".
  const Case cases[] = {
      {"lock", "locking the session: connecting to the system bus: "},
      {"signout", "signing out: connecting to the system bus: "},
      {"closeprompt", "this computer has no security prompt to close"},
      {"cad", "not available on this system"},
  };
  set_control_socket_path("/nonexistent/kestro-control.sock");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    // The action is performed on the input thread, so the promise carries a copy of its result
    // back here. It can be set once; a second report for the same action would throw.
    std::promise<Result<void>> outcome;
    queue_input({{"t", "sys"}, {"a", c.action}}, kPrimary, nullptr,
                [&](const Result<void>& r) { outcome.set_value(r); });
    auto future = outcome.get_future();
    // The time limit turns an answer that never comes into a failure instead of a hang.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto r = future.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string().substr(0, c.error_start.size()), c.error_start) << r.error().to_string();
  }
  // The path is process-wide, so it is put back for the tests that follow.
  set_control_socket_path(kDefaultControlSocketPath);
  // Messages without a system action report nothing.
  bool reported = false;
  queue_input({{"t", "sys"}, {"a", "taskmgr"}}, kPrimary, nullptr, [&](const Result<void>&) { reported = true; });
  // Used as a barrier: when it returns, the message before the sentinel has been handled and a
  // report would have been made. It also takes the chord's key events off the recording.
  events();
  EXPECT_FALSE(reported);
}

TEST_F(XTestInput, PointerLandsOnTheMappedPixelOfTheSecondMonitor) {
  MonitorRect rect = second_monitor();
  ASSERT_EQ(rect, (MonitorRect{1920, 0, 1280, 1024}));
  send({{"t", "move"}, {"x", 1}, {"y", 1}}, rect);
  auto got = events();
  ASSERT_FALSE(got.empty());
  // The last event is the one that counts, since it shows where the pointer came to rest: 1920 +
  // 1279 = 3199 and 1023.
  EXPECT_EQ(got.back(), "motion 3199 1023");
  send({{"t", "move"}, {"x", 0.5}, {"y", 0.5}}, rect);
  got = events();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "motion 2560 512");  // 639.5 and 511.5 round away from zero
  send({{"t", "move"}, {"x", -3}, {"y", 7}}, rect);
  got = events();
  ASSERT_FALSE(got.empty());
  // -3 is clamped to the left edge, 1920, and 7 to the bottom row, 1023.
  EXPECT_EQ(got.back(), "motion 1920 1023");
}

TEST_F(XTestInput, ButtonsPressWhereTheyPoint) {
  send({{"t", "down"}, {"b", 0}, {"x", 0.0}, {"y", 0.0}});
  send({{"t", "up"}, {"b", 0}, {"x", 0.0}, {"y", 0.0}});
  send({{"t", "down"}, {"b", 2}, {"x", 1}, {"y", 1}});
  send({{"t", "up"}, {"b", 2}, {"x", 1}, {"y", 1}});
  // Without coordinates the button acts where the pointer already is, hence 1919 1079 again.
  // Message buttons 0, 1 and 2 are X buttons 1, 2 and 3.
  send({{"t", "down"}, {"b", 1}});
  send({{"t", "up"}, {"b", 1}});
  // Button 3 has no X counterpart: the pointer still moves, but that motion is filtered out and no
  // press is expected.
  send({{"t", "down"}, {"b", 3}, {"x", 0.5}, {"y", 0.5}});
  auto got = events_without_motion();
  std::vector<std::string> want = {"button_press 1 0 0",       "button_release 1 0 0",
                                   "button_press 3 1919 1079", "button_release 3 1919 1079",
                                   "button_press 2 1919 1079", "button_release 2 1919 1079"};
  EXPECT_EQ(got, want);
}

TEST_F(XTestInput, TaskManagerIsCtrlShiftEscape) {
  send({{"t", "sys"}, {"a", "taskmgr"}});
  auto got = events();
  std::vector<std::string> codes;
  // Cuts off the keysym, which can change with the modifiers held, and keeps the event and its
  // keycode: "key_press 37".
  for (const auto& l : got) codes.push_back(l.substr(0, l.rfind(' ')));
  std::vector<std::string> want = {"key_press 37",  "key_press 50",   "key_press 9",
                                   "key_release 9", "key_release 50", "key_release 37"};
  EXPECT_EQ(codes, want);
}

TEST_F(XTestInput, MalformedAndUnknownMessagesInjectNothing) {
  // The list is compared with motion included, so a stray pointer move would fail it as well. That
  // is why the bad button comes without coordinates: with them it would still move the pointer.
  // "closeprompt" is a known action but sends no input.
  for (const char* text :
       {R"([1,2])", R"({"x":1})", R"({"t":7})", R"({"t":"Move","x":0.5,"y":0.5})", R"({"t":"move","x":"0.5","y":0.5})",
        R"({"t":"key","code":"Keya","down":true})", R"({"t":"key","code":"F13","down":true})",
        R"({"t":"key","code":"Digit10","down":true})", R"({"t":"key","code":"","down":true})", R"({"t":"text","s":5})",
        R"({"t":"wheel","d":"120"})", R"({"t":"sys","a":"reboot"})", R"({"t":"sys","a":"closeprompt"})",
        R"({"t":"down","b":-1})"}) {
    send(json::parse(text));
  }
  EXPECT_TRUE(events().empty());
}

TEST_F(XTestInput, AClosedGateLetsNothingThrough) {
  auto gate = std::make_shared<InputGate>();
  gate->close();
  // One gate is closed outright, the other is blocked through its shared flag; both stop the key.
  // The sentinel is queued without a gate, so it still arrives and ends the recording.
  queue_input({{"t", "key"}, {"code", "KeyA"}, {"down", true}}, kPrimary, gate);
  auto blocked = std::make_shared<std::atomic<bool>>(true);
  auto blocking_gate = std::make_shared<InputGate>(blocked);
  queue_input({{"t", "key"}, {"code", "KeyB"}, {"down", true}}, kPrimary, blocking_gate);
  EXPECT_TRUE(events().empty());
}

TEST_F(XTestInput, CtrlAltDelIsAnsweredAsNotAvailable) {
  // X11 has no secure attention sequence: nothing may be sent anywhere, not even to a
  // service listening on the control socket, and the answer says so.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("kestro-input-{}", getpid());
  std::filesystem::create_directories(dir);
  auto path = dir / "control.sock";
  // Non-blocking, so that accept() below returns at once when nobody has connected.
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // From here on a connection would succeed and wait in the backlog even without accept(), so a
  // request could not go unnoticed.
  ASSERT_EQ(listen(listener, 4), 0);
  set_control_socket_path(path);
  std::promise<Result<void>> outcome;
  queue_input({{"t", "sys"}, {"a", "cad"}}, kPrimary, nullptr, [&](const Result<void>& r) { outcome.set_value(r); });
  auto future = outcome.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto r = future.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), kSystemActionUnavailable);
  // No key of the chord reaches the display, and no request reached the socket.
  EXPECT_TRUE(events().empty());
  // Checked after the answer has come, when the action is over. A negative result means that no
  // connection is waiting.
  EXPECT_LT(accept(listener, nullptr, nullptr), 0);
  close(listener);
  std::filesystem::remove_all(dir);
  set_control_socket_path(kDefaultControlSocketPath);
}

}  // namespace
}  // namespace kestro::input
