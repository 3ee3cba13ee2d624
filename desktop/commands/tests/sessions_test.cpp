/*
 * Checks how viewer windows are opened, handed their arguments and closed, and how the session bar
 * is placed and switched. Opening files the arguments in PendingSessions under the window label
 * and creates the window; the page later collects them once through take_session. The label, made
 * of a prefix and the nine-digit ID, is the key that opening, collecting, listing and close events
 * share. FakeWindows and FakeApp stand in for the desktop and keep logs, so the tests can compare
 * both the calls and their order.
 */
#include "desktop/commands/sessions.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "desktop/state/tests/state_test_support.hpp"

namespace kestro::desktop {
namespace {

// Records every operation; creations fail for the labels in refuse.
class FakeWindows : public WindowHost {
 public:
  bool exists(std::string_view label) override { return open.contains(std::string(label)); }
  // The set keeps labels sorted, so lists built from them come out in a fixed order.
  std::vector<std::string> labels() override { return {open.begin(), open.end()}; }
  Result<void> create(const WindowSpec& spec) override {
    // Logged before the refusal check, so a refused attempt still appears in the log.
    log.push_back("create " + spec.label);
    if (refuse.contains(spec.label)) return fail("refused " + spec.label);
    // Only successful creations reach open and specs. An index into specs therefore counts windows
    // made, not attempts.
    open.insert(spec.label);
    specs.push_back(spec);
    return {};
  }
  void bring_to_front(std::string_view label) override { log.push_back("front " + std::string(label)); }
  Result<void> hide(std::string_view label) override {
    log.push_back("hide " + std::string(label));
    return {};
  }
  Result<std::optional<MonitorInfo>> primary_monitor(std::string_view) override { return monitor; }
  Result<void> set_position(std::string_view label, std::int32_t x, std::int32_t y) override {
    log.push_back(fmt::format("position {} {} {}", label, x, y));
    return {};
  }
  Result<void> set_size(std::string_view label, std::uint32_t w, std::uint32_t h) override {
    log.push_back(fmt::format("size {} {} {}", label, w, h));
    return {};
  }
  Result<void> set_click_through(std::string_view label) override {
    log.push_back("click-through " + std::string(label));
    return {};
  }
  Result<void> show(std::string_view label) override {
    log.push_back("show " + std::string(label));
    return {};
  }
  Result<void> destroy(std::string_view label) override {
    log.push_back("destroy " + std::string(label));
    // Erasing a label that is not open does nothing, so closing a window twice is no error here.
    open.erase(std::string(label));
    return {};
  }

  // Tests also edit this set directly, to act as if a window had been opened or closed outside the
  // code under test.
  std::set<std::string> open;
  std::set<std::string> refuse;
  std::vector<std::string> log;
  std::vector<WindowSpec> specs;
  // Reset it to act as a desktop that reports no primary monitor.
  std::optional<MonitorInfo> monitor = MonitorInfo{0, 0, 1920, 1080, 1.0};
};

// Keeps events and exit codes for comparison; the other requests succeed or do nothing.
class FakeApp : public Shell {
 public:
  void emit(std::string_view event, std::string payload, std::optional<std::string> to) override {
    // One line per event: name, payload, then the target window, with * when no target is given.
    emitted.push_back(std::string(event) + " " + payload + " " + to.value_or("*"));
  }
  Result<void> write_clipboard_text(std::string_view) override { return {}; }
  void pick_file(std::function<void(std::optional<std::filesystem::path>)> chosen) override { chosen(std::nullopt); }
  void show_main_window() override {}
  void exit(int code) override { exits.push_back(code); }
  void restart() override {}
  void show_notification(std::string_view, std::string_view) override {}
  Result<void> set_autostart(bool) override { return {}; }
  std::vector<std::string> emitted;
  std::vector<int> exits;
};

// Builds a state with a local engine route and no tray ticks. The settings go in twice, once for
// the stored record and once for the UI state, so both copies start out equal.
AppState make_state(Settings settings = {}) {
  std::array<TrayItem, 5> items;
  return AppState(EngineRoute::local(EngineHandle{}), items, nullptr, nullptr,
                  initial_ui_state(settings, UiStateStart{}), settings);
}

// Fields not named here, such as view_only, keep their defaults.
SessionArgs args_of(std::string id, std::string password = "", std::string name = "") {
  SessionArgs a;
  a.id = std::move(id);
  a.password = std::move(password);
  a.name = std::move(name);
  return a;
}

TEST(OpenSession, RefusesAnythingButNineAsciiDigits) {
  FakeWindows windows;
  PendingSessions pending;
  // The last two look like nine digits but are not ASCII: nine Arabic-Indic digits, and eight
  // ASCII digits followed by a full-width nine. A check that accepted Unicode digits would let
  // them through.
  for (std::string id : {"12345678", "12345678a", "1234567890", "", "١٢٣٤٥٦٧٨٩", "12345678\xef\xbc\x99"}) {
    auto r = open_session(args_of(id), windows, pending);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error(), "A device ID has 9 digits.");
  }
  // The ID is checked before anything else happens, so no window call is made and no entry is
  // filed.
  EXPECT_TRUE(windows.log.empty());
  EXPECT_FALSE(pending.take("session-12345678"));
}

TEST(OpenSession, CreatesOnceThenBringsTheWindowToTheFront) {
  FakeWindows windows;
  PendingSessions pending;
  // The value true means that a new window was made; false, further down, means that one was
  // already open.
  ASSERT_EQ(open_session(args_of("123456789", "pw"), windows, pending), true);
  ASSERT_EQ(windows.specs.size(), 1u);
  const WindowSpec& spec = windows.specs[0];
  EXPECT_EQ(spec.label, "session-123456789");
  EXPECT_EQ(spec.page, "session.html");
  // Without a name the title shows the ID in groups of three digits.
  EXPECT_EQ(spec.title, "123 456 789 - Kestro");
  EXPECT_EQ(spec.width, 1280);
  EXPECT_EQ(spec.height, 800);
  EXPECT_EQ(spec.min_width, 640);
  EXPECT_EQ(spec.min_height, 420);
  EXPECT_FALSE(spec.decorations);
  EXPECT_TRUE(spec.file_drop);
  EXPECT_TRUE(spec.focus);
  EXPECT_FALSE(spec.skip_taskbar);

  // Open already: false, to the front, and the new password is not handed over.
  ASSERT_EQ(open_session(args_of("123456789", "other"), windows, pending), false);
  EXPECT_EQ(windows.log.back(), "front session-123456789");
  // The first password is still waiting because no page has collected it. The second call must not
  // overwrite it, since the open window belongs to the first one.
  EXPECT_EQ(pending.take("session-123456789")->password, "pw");
}

TEST(OpenSession, AFailedCreationTakesItsEntryBack) {
  FakeWindows windows;
  windows.refuse.insert("session-123456789");
  PendingSessions pending;
  auto r = open_session(args_of("123456789"), windows, pending);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "refused session-123456789");
  // If the entry stayed, the arguments, password included, would wait for a window that does not
  // exist.
  EXPECT_FALSE(pending.take("session-123456789"));
}

TEST(OpenSession, AnEntryLeftByAClosedWindowIsReplaced) {
  FakeWindows windows;
  PendingSessions pending;
  ASSERT_EQ(open_session(args_of("123456789", "old"), windows, pending), true);
  windows.open.clear();  // closed before its page asked
  // The entry with "old" is still filed at this point. Only the window's absence counts, so a new
  // window is made and the entry is overwritten.
  ASSERT_EQ(open_session(args_of("123456789", "new"), windows, pending), true);
  EXPECT_EQ(pending.take("session-123456789")->password, "new");
  // The second take finds nothing, so the old entry was replaced and not queued behind the new
  // one.
  EXPECT_FALSE(pending.take("session-123456789"));
}

TEST(SessionTitle, TrimsUnicodeSpaceAndFallsBackToTheGroupedId) {
  // A name made only of white space counts as no name.
  EXPECT_EQ(session_window_title(args_of("123456789", "", " \t\u3000")), "123 456 789 - Kestro");
  EXPECT_EQ(session_window_title(args_of("123456789", "", "  Office PC \n")), "Office PC - Kestro");
  // Trimming works on the ends alone; the letter ü stays whole.
  EXPECT_EQ(session_window_title(args_of("123456789", "", "\u00a0Büro\u2003")), "Büro - Kestro");
}

TEST(TakeSession, AnswersOnlyTheCallersOwnEntryOnce) {
  PendingSessions pending;
  Settings settings;
  settings.server = "wss://example.test/ws";
  settings.theme = "dark";
  settings.language = "zh";
  AppState state = make_state(settings);
  SessionArgs a = args_of("123456789", "pw", "Office");
  a.view_only = true;
  // The key is the full window label, not the bare ID.
  pending.put("session-123456789", a);
  // A caller with another label gets nothing, and asking does not use up the entry: the rightful
  // window still gets it two calls later.
  EXPECT_FALSE(take_session("main", pending, state));
  EXPECT_FALSE(take_session("session-987654321", pending, state));
  auto reply = take_session("session-123456789", pending, state);
  ASSERT_TRUE(reply);
  // The whole text can be compared because the keys come in alphabetical order on both levels. The
  // token is null since these settings hold no account.
  EXPECT_EQ(*reply,
            R"({"language":"zh","server":"wss://example.test/ws","session":{"account":false,"fullscreen":false,)"
            R"("id":"123456789","name":"Office","password":"pw","view_only":true},"theme":"dark","token":null})");
  // The entry went with the first answer, so a page that asks again gets nothing.
  EXPECT_FALSE(take_session("session-123456789", pending, state));
}

TEST(TakeSession, GivesTheStoredTokenWhateverTheLinkSwitch) {
  PendingSessions pending;
  Settings settings;
  settings.account = AccountLogin{"tok", "a@example.com"};
  // The link is switched off, yet the viewer page must still receive the token.
  settings.account_link = false;
  AppState state = make_state(settings);
  pending.put("session-123456789", args_of("123456789"));
  auto reply = take_session("session-123456789", pending, state);
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find(R"("token":"tok")"), std::string::npos) << *reply;
}

TEST(OpenSessions, ListsTheViewerWindowsOnly) {
  FakeWindows windows;
  EXPECT_TRUE(open_sessions(windows).empty());
  windows.open = {"main", "panel", "frame", "session-123456789", "session-987654321"};
  // The prefix is cut off, leaving the bare IDs; main, panel and frame lack it and are skipped.
  EXPECT_EQ(open_sessions(windows), (std::vector<std::string>{"123456789", "987654321"}));
}

TEST(WindowEvents, MainHidesOrEndsTheSupportEditionAndViewersReportTheirEnd) {
  FakeWindows windows;
  FakeApp app;
  // True is returned for the close that became a hide. The window stays alive, so the app can go
  // on without a visible window.
  EXPECT_TRUE(on_window_event(false, "main", WindowEventKind::CloseRequested, app, windows));
  EXPECT_EQ(windows.log, std::vector<std::string>{"hide main"});
  // With the support edition flag set, the same request ends the app with code 0 instead of hiding
  // the window.
  EXPECT_FALSE(on_window_event(true, "main", WindowEventKind::CloseRequested, app, windows));
  EXPECT_EQ(app.exits, std::vector<int>{0});
  EXPECT_FALSE(on_window_event(false, "session-123456789", WindowEventKind::CloseRequested, app, windows));
  // Asking to close is not yet the end of a viewer; the event is sent only when the window is
  // destroyed.
  EXPECT_TRUE(app.emitted.empty());
  EXPECT_FALSE(on_window_event(false, "session-123456789", WindowEventKind::Destroyed, app, windows));
  EXPECT_FALSE(on_window_event(false, "panel", WindowEventKind::Destroyed, app, windows));
  EXPECT_FALSE(on_window_event(false, "main", WindowEventKind::Destroyed, app, windows));
  // One entry after three destroyed windows: panel and main report nothing. The payload is the ID
  // as a JSON string, sent to main alone.
  EXPECT_EQ(app.emitted, std::vector<std::string>{R"(session-closed "123456789" main)"});
}

TEST(SessionBar, PanelXAtTheTopCentre) {
  struct Case {
    MonitorInfo monitor;
    std::int32_t x;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The panel is 480 wide before scaling, so x is the monitor's left edge plus half of what
  // remains. At scale 1.5 it takes 720 pixels and (2560 - 720) / 2 = 920. On the monitor at -1920
  // it is -1920 + (1920 - 480) / 2 = -1200. A huge scale stops at the smallest 32-bit value
  // instead of overflowing.
  for (const Case& c : std::vector<Case>{
           {{0, 0, 2560, 1440, 1.5}, 920},
           {{0, 0, 2560, 1440, 1.0}, 1040},
           {{-1920, 0, 1920, 1080, 1.0}, -1200},
           {{0, 0, 481, 100, 1.0}, 1},    // 0.5 rounds away from zero
           {{-1, 0, 480, 100, 1.0}, -1},  // -1 exactly
           {{-2, 0, 479, 100, 1.0}, -3},  // -2.5 rounds away from zero
           {{0, 0, 100, 100, nan}, 0},    // not a number
           {{0, 0, 100, 100, 1e12}, std::numeric_limits<std::int32_t>::min()},
       }) {
    EXPECT_EQ(panel_x(c.monitor), c.x) << c.monitor.width << " " << c.monitor.scale;
  }
}

TEST(SessionBar, OpensWhatIsMissingAndPlacesIt) {
  FakeWindows windows;
  windows.monitor = MonitorInfo{-1920, 0, 1920, 1080, 1.0};
  open_session_bar(windows);
  // The frame is placed, sized and made click-through before it is shown, so it never appears in
  // the wrong place or catches clicks. The panel is created after it.
  EXPECT_EQ(windows.log,
            (std::vector<std::string>{"create frame", "position frame -1920 0", "size frame 1920 1080",
                                      "click-through frame", "show frame", "create panel", "position panel -1200 0"}));
  const WindowSpec& frame = windows.specs[0];
  EXPECT_EQ(frame.page, "frame.html");
  EXPECT_EQ(frame.title, "Kestro session frame");
  EXPECT_TRUE(frame.transparent && frame.always_on_top && frame.skip_taskbar);
  // The frame starts hidden, which is what makes the later show call necessary; the panel starts
  // visible and gets none.
  EXPECT_FALSE(frame.visible || frame.focus || frame.resizable || frame.decorations || frame.shadow);
  EXPECT_EQ(frame.outline_without_compositor, 3);
  const WindowSpec& panel = windows.specs[1];
  EXPECT_EQ(panel.page, "panel.html");
  EXPECT_EQ(panel.title, "Kestro session");
  EXPECT_EQ(panel.width, 480);
  // Width and height are unscaled; panel_x multiplies the same 480 by the monitor's scale.
  EXPECT_EQ(panel.height, 34);
  EXPECT_TRUE(panel.visible && panel.always_on_top && panel.skip_taskbar && panel.shadow);
  EXPECT_FALSE(panel.focus || panel.resizable || panel.decorations || panel.transparent);

  // Both open: nothing changes.
  windows.log.clear();
  open_session_bar(windows);
  EXPECT_TRUE(windows.log.empty());
  // Only the bar open: the frame alone is made.
  windows.open.erase("frame");
  windows.monitor.reset();
  open_session_bar(windows);
  // Without a monitor there is nothing to place or size the frame by. Those two steps drop out,
  // and the frame is still shown.
  EXPECT_EQ(windows.log, (std::vector<std::string>{"create frame", "click-through frame", "show frame"}));
}

TEST(SessionBar, AFailedFrameDoesNotStopTheBar) {
  testing::TempDir dir;
  ::setenv("KESTRO_DATA_DIR", dir.path().c_str(), 1);
  FakeWindows windows;
  windows.refuse.insert("frame");
  open_session_bar(windows);
  EXPECT_EQ(windows.open, std::set<std::string>{"panel"});
  // The data folder variable points into the temporary folder, so the log line is looked for
  // there.
  EXPECT_NE(testing::read_file(dir.path() / "kestro.log").find("frame window failed: refused frame"),
            std::string::npos);
  // Only the panel is open here, so closing must cope with a missing frame.
  close_session_bar(windows);
  EXPECT_TRUE(windows.open.empty());
  ::unsetenv("KESTRO_DATA_DIR");
}

TEST(SetHostBar, StoresAppliesAndLeavesEverythingWhenTheWriteFails) {
  testing::TempDir dir;
  ::setenv("KESTRO_DATA_DIR", (dir.path() / "data").c_str(), 1);
  FakeWindows windows;
  AppState state = make_state();
  // No session: stored and mirrored, no window.
  ASSERT_TRUE(set_host_bar(true, state, windows));
  EXPECT_TRUE(state.ui.copy().host_bar);
  EXPECT_TRUE(windows.log.empty());
  // Loading again from disk proves that the value was written and not just kept in memory.
  EXPECT_TRUE(load_settings().host_bar);
  // In a session: on opens both, off closes both.
  state.ui.lock()->in_session = true;
  // The setting is already true from the first call. The windows must open all the same, so the
  // code may not stop early when the value is unchanged.
  ASSERT_TRUE(set_host_bar(true, state, windows));
  EXPECT_EQ(windows.open, (std::set<std::string>{"frame", "panel"}));
  ASSERT_TRUE(set_host_bar(false, state, windows));
  EXPECT_TRUE(windows.open.empty());
  EXPECT_FALSE(state.ui.copy().host_bar);

  // A data folder that cannot be made: the error, the setting kept in memory only.
  testing::write_file(dir.path() / "blocker", "x");
  ::setenv("KESTRO_DATA_DIR", (dir.path() / "blocker" / "data").c_str(), 1);
  // Cleared so that the last check sees only the calls made by the failing attempt.
  windows.log.clear();
  auto r = set_host_bar(true, state, windows);
  EXPECT_FALSE(r);
  EXPECT_TRUE(state.settings.copy().host_bar);
  // The UI copy follows only after a successful write, while the settings record above changes
  // before it. The session is still on, so an empty log shows that no window is opened either.
  EXPECT_FALSE(state.ui.copy().host_bar);
  EXPECT_TRUE(windows.log.empty());
  ::unsetenv("KESTRO_DATA_DIR");
}

}  // namespace
}  // namespace kestro::desktop
