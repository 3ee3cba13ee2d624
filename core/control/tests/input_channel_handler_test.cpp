// The control channel handler against the in-memory data channel pair.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <vector>

#include "control/control.hpp"
#include "input/input_queue.hpp"
#include "input/system_actions.hpp"
#include "test_support.hpp"

namespace kestro::control {
namespace {

// The address sanitizer keeps freed blocks in quarantine and maps shadow memory, so the
// resident size says nothing there about what the host holds.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kResidentSizeMeaningful = false;
#else
constexpr bool kResidentSizeMeaningful = true;
#endif
#else
constexpr bool kResidentSizeMeaningful = true;
#endif

using nlohmann::json;
using testing::next_message;
using testing::run_coroutine;

struct Recorded {
  std::vector<std::string> quality_modes;
  std::vector<std::string> clip_texts;
  std::vector<json> inputs;
};

// Runs the real handler over a memory channel with its services replaced by lambdas that write
// into this fixture. Tests set up the members first, talk to the handler inside run(), and check
// what was recorded after run() returns.
class InputChannel : public ::testing::Test {
 protected:
  // The clipboard right starts switched off, while input and files are allowed; tests that need
  // the clipboard set target_->clipboard themselves.
  InputChannel()
      : target_(std::make_shared<CaptureTarget>(0, MonitorRect{0, 0, 1920, 1080}, Permissions{true, true, false})) {}

  // Runs the handler with body as the viewer; closes the channel afterwards.
  void run(std::function<awaitable<void>(MemoryDataChannel& viewer)> body) {
    run_coroutine([&](asio::io_context& io) -> awaitable<void> {
      auto ends = MemoryDataChannel::pair(io.get_executor(), "input");  // no structured binding: GCC 12 coroutines
      auto host = ends.first;
      auto viewer = ends.second;
      // Events stay buffered here, up to 64, because nothing reads them until drain_chats() runs
      // after the body.
      events_ = std::make_shared<SessionEventChannel>(io.get_executor(), 64);
      InputChannelParams params;
      params.channel = host;
      params.target = target_;
      params.video = std::make_shared<VideoSettings>(30, 8000);
      params.events = SessionEventSender(events_);
      params.sid = "s1";
      // Null unless the test assigned gate_ before calling run().
      params.input_gate = gate_;
      // Reads monitors_ at each call, so a test changes the list by assigning the member.
      params.services.list_monitors = [this] { return monitors_; };
      params.services.set_quality = [this](const std::string& mode, VideoSettings&) {
        recorded_.quality_modes.push_back(mode);
      };
      params.services.apply_viewer_clip = [this](std::string text) -> awaitable<void> {
        recorded_.clip_texts.push_back(std::move(text));
        co_return;
      };
      params.services.queue_input = [this](json& message, std::size_t, MonitorRect rect,
                                           input::SystemActionReport& report) {
        // Copies the message, since the handler keeps ownership of the object it passes by
        // reference.
        recorded_.inputs.push_back(message);
        last_rect_ = rect;
        // As the input thread does: only a performed system action is reported.
        if (report && message.value("a", "") == "lock") report(fail(Error("no login session shows this display")));
        // report is tested first in these conditions because message.value() throws on JSON that
        // isn't an object, and messages such as [1,2] come through here too.
        if (report && message.value("a", "") == "cad") report(fail(std::string(input::kSystemActionUnavailable)));
        if (report && message.value("a", "") == "signout") report({});
        return input::Admission::queued;
      };
      asio::co_spawn(io, input_channel_handler(std::move(params)), asio::detached);
      // The two greeting messages are taken here, so the first message a body receives is the
      // answer to something it sent.
      auto perms = co_await next_message(*viewer);
      auto monitors = co_await next_message(*viewer);
      EXPECT_TRUE(perms && (*perms)["t"] == "perms");
      EXPECT_TRUE(monitors && (*monitors)["t"] == "monitors");
      co_await body(*viewer);
      // Closing the viewer's end is what lets the handler finish, and with it run_coroutine(),
      // which waits for every spawned task.
      viewer->close();
      // The channel must go before the io_context it belongs to.
      chat_lines_ = drain_chats();
      events_.reset();
    });
  }

  // Sends a query and waits for its answer, so everything sent before has been handled.
  static awaitable<void> settle(MemoryDataChannel& viewer) {
    co_await viewer.send_text(R"({"t":"monitors?"})");
    auto answer = co_await next_message(viewer);
    EXPECT_TRUE(answer && (*answer)["t"] == "monitors");
  }

  // Empties the event channel without waiting and keeps the chat texts in order; other kinds of
  // event are dropped. It needs events_, so it has to run before run() resets that pointer.
  std::vector<std::string> drain_chats() {
    std::vector<std::string> lines;
    while (events_->try_receive([&](boost::system::error_code ec, SessionEvent ev) {
      if (ec) return;
      EXPECT_EQ(ev.sid, "s1");
      if (auto* chat = std::get_if<session_event::Chat>(&ev.body)) lines.push_back(chat->text);
    })) {
    }
    return lines;
  }

  // Two entries, so indexes 0 and 1 are in range and 2 is the first one outside.
  json monitors_ = json::parse(R"([{"index":0,"name":"M1","width":1920,"height":1080,"primary":true},
                                   {"index":1,"name":"M2","width":1280,"height":1024,"primary":false}])");
  std::shared_ptr<CaptureTarget> target_;
  std::shared_ptr<input::InputGate> gate_;
  std::shared_ptr<SessionEventChannel> events_;
  std::vector<std::string> chat_lines_;
  Recorded recorded_;
  // The rectangle that came with the latest input message.
  MonitorRect last_rect_{};
};

TEST_F(InputChannel, OpeningSendsPermsThenMonitorsBeforeAnyAnswer) {
  // Doesn't use run(), which would swallow the opening messages that are under test here.
  run_coroutine([&](asio::io_context& io) -> awaitable<void> {
    auto ends = MemoryDataChannel::pair(io.get_executor(), "input");  // no structured binding: GCC 12 coroutines
    auto host = ends.first;
    auto viewer = ends.second;
    // The viewer's query is already waiting when the handler starts.
    co_await viewer->send_text(R"({"t":"monitors?"})");
    InputChannelParams params;
    params.channel = host;
    params.target = target_;
    // The only service this exchange needs: the list goes into both the greeting and the answer.
    params.services.list_monitors = [this] { return monitors_; };
    asio::co_spawn(io, input_channel_handler(std::move(params)), asio::detached);
    auto first = co_await next_message(*viewer);
    auto second = co_await next_message(*viewer);
    auto third = co_await next_message(*viewer);
    // The rights mirror the fixture's target. Keys appear in sorted order because the json type
    // sorts them.
    EXPECT_EQ(first->dump(), R"({"clipboard":false,"files":true,"input":true,"t":"perms"})");
    json want{{"t", "monitors"}, {"list", monitors_}, {"current", 0}};
    EXPECT_EQ(second->dump(), want.dump());
    // The waiting query gets its own answer, equal to the greeting but sent after it, so the
    // greeting is not taken as the reply.
    EXPECT_EQ(third->dump(), second->dump());
    viewer->close();
  });
}

TEST_F(InputChannel, MonitorSwitchIsAnsweredAfterThePause) {
  run([&](MemoryDataChannel& viewer) -> awaitable<void> {
    // Taken before the send, so the measured time covers the whole pause and can't come out too
    // short.
    auto start = std::chrono::steady_clock::now();
    co_await viewer.send_text(R"({"t":"monitor","index":1})");
    auto answer = co_await next_message(viewer);
    auto waited = std::chrono::steady_clock::now() - start;
    // The new index is already stored in the target by the time the answer arrives.
    EXPECT_EQ(target_->requested_monitor.load(), 1u);
    if (!answer) {
      ADD_FAILURE();
      co_return;
    }
    EXPECT_EQ((*answer)["current"], 1);
    EXPECT_GE(waited, kMonitorSwitchPause);

    // Out of range: nothing changes and the answer comes at once.
    co_await viewer.send_text(R"({"t":"monitor","index":2})");
    answer = co_await next_message(viewer);
    EXPECT_EQ((*answer)["current"], 1);
    EXPECT_EQ(target_->requested_monitor.load(), 1u);

    // Missing, negative and fractional indexes all mean monitor 0.
    for (const char* text : {R"({"t":"monitor"})", R"({"t":"monitor","index":-1})", R"({"t":"monitor","index":1.0})",
                             R"({"t":"monitor","index":"1"})"}) {
      // Put back to 1 before each message, so that a 0 afterwards can only come from that message.
      // 1.0 is in the list because JSON parsing makes it a floating-point number, which is not
      // accepted as an index even though its value is whole.
      target_->requested_monitor = 1;
      co_await viewer.send_text(text);
      answer = co_await next_message(viewer);
      EXPECT_EQ((*answer)["current"], 0) << text;
      EXPECT_EQ(target_->requested_monitor.load(), 0u) << text;
    }
  });
}

TEST_F(InputChannel, WithoutMonitorsEverySwitchIsOutOfRange) {
  // With an empty list even index 0 is out of range. The viewer still gets an answer, with current
  // left at 0.
  monitors_ = json::array();
  run([&](MemoryDataChannel& viewer) -> awaitable<void> {
    co_await viewer.send_text(R"({"t":"monitor","index":0})");
    auto answer = co_await next_message(viewer);
    EXPECT_EQ(answer->dump(), R"({"current":0,"list":[],"t":"monitors"})");
  });
}

TEST_F(InputChannel, QualityModes) {
  run([&](MemoryDataChannel& viewer) -> awaitable<void> {
    // A missing mode and one that is not a string both become "auto". Any string is passed on
    // unchanged, as "ultra" shows, so judging unknown names is left to set_quality.
    for (const char* text : {R"({"t":"quality"})", R"({"t":"quality","mode":5})", R"({"t":"quality","mode":"low"})",
                             R"({"t":"quality","mode":"ultra"})"}) {
      co_await viewer.send_text(text);
    }
    // Quality messages get no answer, so this is what makes sure all four were handled before the
    // channel closes.
    co_await settle(viewer);
  });
  EXPECT_EQ(recorded_.quality_modes, (std::vector<std::string>{"auto", "auto", "low", "ultra"}));
  EXPECT_TRUE(recorded_.inputs.empty());
}

TEST_F(InputChannel, ClipboardTextOnlyWithTheClipboardRight) {
  run([&](MemoryDataChannel& viewer) -> awaitable<void> {
    co_await viewer.send_text(R"({"t":"clip","text":"x"})");
    // Needed before the right is switched on; otherwise "x" might be handled afterwards and be
    // applied.
    co_await settle(viewer);
    target_->clipboard = true;
    co_await viewer.send_text(R"({"t":"clip","text":"y"})");
    // A text that is a number or is missing is ignored even with the right granted.
    co_await viewer.send_text(R"({"t":"clip","text":7})");
    co_await viewer.send_text(R"({"t":"clip"})");
    co_await settle(viewer);
  });
  EXPECT_EQ(recorded_.clip_texts, (std::vector<std::string>{"y"}));
  // Refused and malformed clipboard messages are dropped, not passed on as input.
  EXPECT_TRUE(recorded_.inputs.empty());
}

// The viewer sends a text longer than one of its messages in parts: applied once, whole.
TEST_F(InputChannel, ClipboardTextInPartsIsAppliedWhole) {
  target_->clipboard = true;
  std::string text;
  // Each line holds a three-byte character and quotes that JSON must escape, so both cuts inside a
  // character and growth through escaping would show up as a difference in the joined text.
  for (int i = 0; text.size() < 300'000; ++i) text += fmt::format("line {} \xE2\x82\xAC \"quoted\"\n", i);
  auto messages = clip_messages(text, 65'536);
  // 300,000 bytes in messages of at most 65,536 need at least five, so the text really does travel
  // in parts.
  ASSERT_GT(messages.size(), 4u);
  run([&](MemoryDataChannel& viewer) -> awaitable<void> {
    for (auto& message : messages) co_await viewer.send_text(message);
    // A complete text straight after the last part: it must arrive by itself, with nothing of the
    // joined text left over.
    co_await viewer.send_text(R"({"t":"clip","text":"after"})");
    co_await settle(viewer);
  });
  ASSERT_EQ(recorded_.clip_texts.size(), 2u);
  // Compared as a bool, so a mismatch doesn't print two texts of 300,000 bytes.
  EXPECT_TRUE(recorded_.clip_texts[0] == text);
  EXPECT_EQ(recorded_.clip_texts[1], "after");
}

TEST_F(InputChannel, ChatLinesGoToTheEngine) {
  run([&](MemoryDataChannel& viewer) -> awaitable<void> {
    co_await viewer.send_text(R"({"t":"chat","text":"   "})");
    co_await viewer.send_text(R"({"t":"chat","text":"  hello"})");
    json long_line{{"t", "chat"}, {"text", std::string(2500, 'a')}};
    co_await viewer.send_text(long_line.dump());
    co_await viewer.send_text(R"({"t":"chat"})");
    co_await settle(viewer);
  });
  // Of the four messages two give lines. Blank text and missing text are dropped, leading spaces
  // are kept, and the 2500 characters are cut to 2000.
  EXPECT_EQ(chat_lines_, (std::vector<std::string>{"  hello", std::string(2000, 'a')}));
}

TEST_F(InputChannel, EverythingElseIsInputUnlessInputIsBlocked) {
  // Placed away from the origin so that the check on last_rect_ can tell this rectangle from the
  // fixture's own.
  target_->set_rect(MonitorRect{1920, 0, 1280, 1024});
  run([&](MemoryDataChannel& viewer) -> awaitable<void> {
    // Whatever is valid JSON but not a known type goes to the input queue, even an array or an
    // object without "t". Types are matched by exact case, so "MONITOR" is input and switches
    // nothing. Text that isn't JSON is dropped.
    for (const char* text : {R"({"t":"move","x":0.5,"y":0.5})", R"([1,2])", R"({"x":1})", R"({"t":7})",
                             R"({"t":"Monitors?"})", R"({"t":"MONITOR","index":1})", "not json"}) {
      co_await viewer.send_text(text);
    }
    // Binary messages holding JSON count like text ones.
    std::string key = R"({"t":"key","code":"KeyA","down":true})";
    co_await viewer.send_binary(std::vector<std::uint8_t>(key.begin(), key.end()));
    // Makes sure the messages above were handled while input was still allowed.
    co_await settle(viewer);
    target_->input_blocked = true;
    co_await viewer.send_text(R"({"t":"move","x":0,"y":0})");
    co_await viewer.send_text(R"({"x":1})");
    co_await settle(viewer);
  });
  std::vector<json> want = {json::parse(R"({"t":"move","x":0.5,"y":0.5})"),
                            json::parse("[1,2]"),
                            json::parse(R"({"x":1})"),
                            json::parse(R"({"t":7})"),
                            json::parse(R"({"t":"Monitors?"})"),
                            json::parse(R"({"t":"MONITOR","index":1})"),
                            json::parse(R"({"t":"key","code":"KeyA","down":true})")};
  EXPECT_EQ(recorded_.inputs, want);
  EXPECT_EQ(last_rect_, (MonitorRect{1920, 0, 1280, 1024}));
  // Still 0, which shows that the "MONITOR" message with index 1 did not act as a switch.
  EXPECT_EQ(target_->requested_monitor.load(), 0u);
}

TEST_F(InputChannel, SystemActionsAreAnsweredWithWhatHappened) {
  run([&](MemoryDataChannel& viewer) -> awaitable<void> {
    co_await viewer.send_text(R"({"t":"sys","a":"lock"})");
    auto lock = co_await next_message(viewer);
    // A failed action carries the error text. "unavailable" is absent because this is not the
    // special kSystemActionUnavailable error.
    EXPECT_EQ(lock, json::parse(R"({"a":"lock","error":"no login session shows this display","ok":false,"t":"sys"})"));
    co_await viewer.send_text(R"({"t":"sys","a":"cad"})");
    auto cad = co_await next_message(viewer);
    // The same kind of failure, but this error marks an action the system can't perform at all,
    // and the answer says so with an extra flag that the viewer can test without reading the text.
    EXPECT_EQ(
        cad,
        json::parse(R"({"a":"cad","error":"not available on this system","ok":false,"t":"sys","unavailable":true})"));
    co_await viewer.send_text(R"({"t":"sys","a":"signout"})");
    auto signout = co_await next_message(viewer);
    EXPECT_EQ(signout, json::parse(R"({"a":"signout","ok":true,"t":"sys"})"));
    // Blocked input performs no action, so nothing is answered.
    target_->input_blocked = true;
    co_await viewer.send_text(R"({"t":"sys","a":"lock"})");
    // Also proves the silence: a stray "sys" answer would arrive first and fail the check for
    // "monitors" in settle().
    co_await settle(viewer);
  });
  // Three, not four: the blocked message never reached queue_input.
  EXPECT_EQ(recorded_.inputs.size(), 3u);
}

TEST_F(InputChannel, TheGateClosesWithTheChannel) {
  gate_ = std::make_shared<input::InputGate>();
  // Taken before the handler starts, and still admitted while the channel is open.
  auto ticket = gate_->ticket();
  run([&](MemoryDataChannel& viewer) -> awaitable<void> {
    EXPECT_TRUE(gate_->admits(ticket));
    co_return co_await settle(viewer);
  });
  // A newly issued ticket is refused as well, so closing shuts the gate itself and doesn't merely
  // outdate earlier tickets.
  EXPECT_FALSE(gate_->admits(gate_->ticket()));
}

// A backend that performs nothing until released and counts the messages it finished.
class HeldBackend final : public input::InputBackend {
 public:
  void perform(const input::InputStep&) override {
    std::unique_lock lock(mutex_);
    // The predicate covers a release() that came before the wait as well as spurious wakeups.
    // open_ never goes back to false, so later steps pass straight through.
    released_.wait(lock, [&] { return open_; });
  }
  void end_message() override {
    std::lock_guard lock(mutex_);
    ++messages_;
  }
  void release() {
    {
      // The flag changes under the mutex so that a thread about to wait can't miss it; the lock is
      // dropped before notifying so the woken thread can take it at once.
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    released_.notify_all();
  }
  std::size_t messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool open_ = false;
  std::size_t messages_ = 0;
};

// The first two fields of statm are the total and the resident size, both counted in pages, hence
// the multiplication by the page size.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A viewer that sends text much faster than it can be typed: the host holds a bounded
// amount and the rest waits with the viewer (here: at a stand-in for the connection's
// gate, which lets the viewer send while at most 4 MiB are unread), and every text is
// still typed in the end.
TEST(InputFlood, TextFasterThanTypingWaitsWithTheViewerAndIsAllTyped) {
  constexpr std::size_t kTexts = 2000;
  constexpr std::size_t kGateHigh = 4 << 20;
  auto backend_owner = std::make_unique<HeldBackend>();
  // The queue takes ownership of the backend, so this reference is valid only as long as the queue
  // lives. Both are declared outside the coroutine because the checks at the end still use them.
  HeldBackend& backend = *backend_owner;
  input::InputQueue queue(std::move(backend_owner));
  auto target = std::make_shared<CaptureTarget>(0, MonitorRect{0, 0, 1920, 1080}, Permissions{true, true, true});
  auto gate = make_input_gate(target);
  const std::string text(60'000, 'a');
  // 60,019 bytes each, so the whole flood is about 120 MB and the 70th unread message crosses the
  // 4 MiB mark.
  const std::string message = json{{"t", "text"}, {"s", text}}.dump();
  std::size_t start_rss = 0, held_rss = 0, held_entries = 0, held_bytes = 0;
  run_coroutine([&](asio::io_context& io) -> awaitable<void> {
    auto ends = MemoryDataChannel::pair(io.get_executor(), "input");  // no structured binding: GCC 12 coroutines
    auto host = ends.first;
    auto viewer = ends.second;
    InputChannelParams params;
    params.channel = host;
    params.target = target;
    params.input_gate = gate;
    params.services.list_monitors = [] { return json::array(); };
    params.services.queue_input = [&queue, gate](json& m, std::size_t bytes, MonitorRect rect,
                                                 input::SystemActionReport& report) {
      input::QueuedInput item{std::move(m), rect, gate, gate->ticket(), std::move(report), bytes};
      input::Admission admission = queue.try_push(item);
      // try_push() didn't take the item, so the message and its report are moved back. The handler
      // passed both by reference and would otherwise be left with emptied objects.
      if (admission != input::Admission::queued) {
        m = std::move(item.message);
        report = std::move(item.report);
      }
      return admission;
    };
    asio::co_spawn(io, input_channel_handler(std::move(params)), asio::detached);
    EXPECT_TRUE(co_await next_message(*viewer));  // perms
    EXPECT_TRUE(co_await next_message(*viewer));  // monitors
    // Measured after the greeting, so that setting up the channel and the handler doesn't count as
    // growth.
    start_rss = resident_bytes();
    bool released = false;
    for (std::size_t sent = 0; sent < kTexts; ++sent) {
      // Plays the connection's gate: no sending while more than 4 MiB are unread. The sleeps
      // inside give the handler its turn on the shared io_context.
      while (host->unread_bytes() > kGateHigh) {
        if (!released) {
          // The viewer is held: the host holds what the gate and the input queue take.
          co_await testing::sleep_for(std::chrono::milliseconds(50));
          // All three figures must be taken before release(), while nothing has been typed and the
          // host holds the most.
          held_rss = resident_bytes();
          held_entries = queue.queued_entries();
          held_bytes = queue.queued_bytes();
          backend.release();
          released = true;
        }
        co_await testing::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_TRUE(co_await viewer->send_text(message));
    }
    EXPECT_TRUE(released) << "the host took the whole flood without holding the viewer";
    // Sending ends before typing does. The loop gives the backend at least 60 seconds to finish
    // and stops early once all 2000 messages are counted.
    for (int i = 0; i < 60'000 && backend.messages() < kTexts; ++i) {
      co_await testing::sleep_for(std::chrono::milliseconds(1));
    }
    viewer->close();
  });
  EXPECT_EQ(backend.messages(), kTexts);
  // Waiting texts were held back by the queue's own byte limit, not just by the gate.
  EXPECT_LE(held_bytes, input::InputLimits{}.max_bytes);
  EXPECT_GT(held_entries, 0u);
  // Converted before subtracting: the sizes are unsigned, and a resident size that shrank would
  // wrap to a huge number.
  const double grown_mb = (static_cast<double>(held_rss) - static_cast<double>(start_rss)) / (1 << 20);
  RecordProperty("resident_growth_kib", std::to_string(static_cast<long long>(grown_mb * 1024)));
  if (kResidentSizeMeaningful) {
    // Leaves room above the 4 MiB gate for the queue and the allocator, yet stays far below the
    // 120 MB of the whole flood.
    EXPECT_LT(grown_mb, 12.0) << "resident memory grew by " << grown_mb << " MB while the viewer was held";
  }
}

TEST(InputFlood, AMessageLargerThanTheQueueTakesIsAnswered) {
  // A limit of 1000 bytes, which the message below exceeds even when the queue is empty. The
  // backend is never released, and needn't be, because nothing gets as far as being performed.
  input::InputQueue queue(std::make_unique<HeldBackend>(), input::InputLimits{4, 1000});
  run_coroutine([&](asio::io_context& io) -> awaitable<void> {
    auto ends = MemoryDataChannel::pair(io.get_executor(), "input");  // no structured binding: GCC 12 coroutines
    auto host = ends.first;
    auto viewer = ends.second;
    InputChannelParams params;
    params.channel = host;
    params.target = std::make_shared<CaptureTarget>(0, MonitorRect{0, 0, 10, 10}, Permissions{true, true, true});
    params.services.list_monitors = [] { return json::array(); };
    params.services.queue_input = [&queue](json& m, std::size_t bytes, MonitorRect rect,
                                           input::SystemActionReport& report) {
      input::QueuedInput item{std::move(m), rect, nullptr, 0, std::move(report), bytes};
      auto admission = queue.try_push(item);
      // Gives the refused message back to the handler, whose m was emptied by the move above.
      if (admission != input::Admission::queued) m = std::move(item.message);
      return admission;
    };
    asio::co_spawn(io, input_channel_handler(std::move(params)), asio::detached);
    EXPECT_TRUE(co_await next_message(*viewer));  // perms
    EXPECT_TRUE(co_await next_message(*viewer));  // monitors
    // 2000 characters plus 19 of JSON around them make 2019 bytes, the number expected in the
    // error text.
    const std::string big = json{{"t", "text"}, {"s", std::string(2000, 'b')}}.dump();
    co_await viewer->send_text(big);
    // Waiting for space would never end for such a message, so the viewer is told that it was
    // refused.
    auto answer = co_await next_message(*viewer);
    EXPECT_TRUE(answer);
    if (!answer) co_return;
    EXPECT_EQ((*answer)["t"], "input");
    EXPECT_EQ((*answer)["type"], "text");
    EXPECT_EQ((*answer)["ok"], false);
    EXPECT_EQ((*answer)["error"],
              "input of " + std::to_string(big.size()) + " bytes is more than the host holds for typing");
    viewer->close();
  });
  // The refused message left nothing behind in the queue.
  EXPECT_EQ(queue.queued_entries(), 0u);
}

}  // namespace
}  // namespace kestro::control
