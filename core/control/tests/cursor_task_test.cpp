// The cursor task with a scripted cursor and the in-memory data channel.

#include <gtest/gtest.h>

#include <mutex>

#include "control/control.hpp"
#include "test_support.hpp"

namespace kestro::control {
namespace {

using nlohmann::json;
using testing::next_message;
using testing::run_coroutine;
using testing::sleep_for;

// Plays the cursor source for the task: a test sets the next reading and read() hands it out until
// another replaces it. The mutex guards all three fields, so read() may run on another thread than
// the test.
class ScriptedCursor final : public cursor::CursorSource {
 public:
  Result<cursor::CursorReading> read() override {
    std::lock_guard lock(mutex_);
    // Counted before the failure check, so rounds() makes progress while reads fail.
    ++reads_;
    if (failing_) return fail("no cursor");
    return reading_;
  }
  // The handle doubles as the image serial, and every pixel is opaque black. Calling it again with
  // the same handle builds a new image object with an equal serial, which the task must still
  // treat as the shape it knows.
  void set(std::int32_t x, std::int32_t y, std::uint64_t handle, bool showing = true, std::uint32_t size = 8) {
    auto image = std::make_shared<cursor::CursorImage>();
    image->serial = handle;
    image->width = image->height = size;
    image->argb.assign(static_cast<std::size_t>(size) * size, 0xFF000000u);
    std::lock_guard lock(mutex_);
    reading_ = {x, y, showing, handle, image};
  }
  void set_failing(bool failing) {
    std::lock_guard lock(mutex_);
    failing_ = failing;
  }
  int reads() {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  std::mutex mutex_;
  cursor::CursorReading reading_;
  bool failing_ = false;
  int reads_ = 0;
};

class CursorTask : public ::testing::Test {
 protected:
  // Runs the cursor task on the host end while body plays the viewer. The task polls every 5 ms,
  // so bodies wait for messages or for rounds() instead of assuming that a change is sent at once.
  void run(std::function<awaitable<void>(MemoryDataChannel& viewer)> body) {
    run_coroutine([&](asio::io_context& io) -> awaitable<void> {
      auto ends = MemoryDataChannel::pair(io.get_executor(), "input");  // no structured binding: GCC 12 coroutines
      auto host = ends.first;
      auto viewer = ends.second;
      CursorTaskParams params{host, stop_, target_, source_, std::chrono::milliseconds(5)};
      asio::co_spawn(io, cursor_task(params), asio::detached);
      // An exception from body is turned into a test failure here so that the stop flag below is
      // still set. Without the flag the task would go on polling and run_coroutine() would not
      // return.
      try {
        co_await body(*viewer);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
      stop_->store(true);
    });
  }

  // Waits for a few more rounds of the task.
  awaitable<void> rounds(int n) {
    // Counts from the reads made so far. The count rises when a read begins, so the work of the
    // last counted round may still be under way when this returns.
    int until = source_->reads() + n;
    while (source_->reads() < until) co_await sleep_for(std::chrono::milliseconds(2));
  }

  // Takes the message out of the channel if there is one, so it can't be used to peek.
  static bool nothing_waiting(MemoryDataChannel& viewer) {
    ChannelMessage m;
    return !viewer.try_receive(m);
  }

  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  // The monitor spans x 1000 to 2000 and y 0 to 500, which makes the expected fractions easy to
  // work out: (1500, 250) gives 0.5 and 0.5.
  std::shared_ptr<CaptureTarget> target_ =
      std::make_shared<CaptureTarget>(0, MonitorRect{1000, 0, 1000, 500}, Permissions{true, true, true});
  std::shared_ptr<ScriptedCursor> source_ = std::make_shared<ScriptedCursor>();
};

TEST_F(CursorTask, ShapeOncePerHandleAndPositionsOnlyOnChange) {
  source_->set(1500, 250, 5);
  run([&](MemoryDataChannel& viewer) -> awaitable<void> {
    auto shape = co_await next_message(viewer);
    if (!shape) {
      ADD_FAILURE();
      co_return;
    }
    EXPECT_EQ((*shape)["t"], "cursor_shape");
    EXPECT_EQ((*shape)["id"], 5);
    EXPECT_EQ((*shape)["w"], 8);
    EXPECT_EQ((*shape)["h"], 8);
    std::string png = (*shape)["png"];
    bool png_signature = png.starts_with("iVBORw0KGgo");
    EXPECT_TRUE(png_signature);
    auto position = co_await next_message(viewer);
    // x is (1500 - 1000) / 1000 and y is 250 / 500. The json type keeps its keys sorted, so
    // comparing the dumped text is stable.
    EXPECT_EQ(position->dump(), R"({"id":5,"t":"cursor","visible":true,"x":0.5,"y":0.5})");

    // Standing still: nothing.
    co_await rounds(5);
    EXPECT_TRUE(nothing_waiting(viewer));

    // Moving with the same shape: positions only.
    source_->set(2000, 500, 5);
    position = co_await next_message(viewer);
    // The far corner, (2000 - 1000) / 1000 and 500 / 500, still counts as visible.
    EXPECT_EQ(position->dump(), R"({"id":5,"t":"cursor","visible":true,"x":1.0,"y":1.0})");

    // Onto the monitor to the left: outside, not visible.
    source_->set(500, 250, 5);
    position = co_await next_message(viewer);
    // (500 - 1000) / 1000 is -0.5: positions outside the monitor are sent as they are, not clamped
    // to 0.
    EXPECT_EQ(position->dump(), R"({"id":5,"t":"cursor","visible":false,"x":-0.5,"y":0.5})");

    // A new shape, then the first one again: only the new one is sent.
    source_->set(1500, 250, 6);
    auto second_shape = co_await next_message(viewer);
    EXPECT_EQ((*second_shape)["t"], "cursor_shape");
    EXPECT_EQ((*second_shape)["id"], 6);
    auto second_position = co_await next_message(viewer);
    EXPECT_EQ((*second_position)["id"], 6);
    // Only the handle changes here, not the place. That alone must cause a position message,
    // because its id tells the viewer which known shape to show.
    source_->set(1500, 250, 5);
    position = co_await next_message(viewer);
    EXPECT_EQ((*position)["t"], "cursor");
    EXPECT_EQ((*position)["id"], 5);

    // A failing read skips rounds without forgetting what was sent.
    source_->set_failing(true);
    co_await rounds(3);
    source_->set_failing(false);
    co_await rounds(3);
    EXPECT_TRUE(nothing_waiting(viewer));
  });
}

TEST_F(CursorTask, HiddenAndOversizedCursorsGetNoShape) {
  source_->set(0, 0, 0, false);  // the first reading is sent even with no cursor at all
  run([&](MemoryDataChannel& viewer) -> awaitable<void> {
    auto position = co_await next_message(viewer);
    // x is (0 - 1000) / 1000, and handle 0 with a hidden cursor brings no shape message before the
    // position.
    EXPECT_EQ(position->dump(), R"({"id":0,"t":"cursor","visible":false,"x":-1.0,"y":0.0})");
    // A 300 by 300 image yields no shape, yet the position still goes out under its id.
    source_->set(1000, 0, 9, true, 300);
    position = co_await next_message(viewer);
    EXPECT_EQ((*position)["t"], "cursor");
    EXPECT_EQ((*position)["id"], 9);
    // One pixel further, so that a new position is due. If the shape were sent now, it would
    // arrive as this message.
    source_->set(1001, 0, 9, true, 300);
    position = co_await next_message(viewer);
    EXPECT_EQ((*position)["t"], "cursor");  // not tried again
  });
}

TEST_F(CursorTask, AShapeLongerThanTheViewerTakesIsGivenUpAndPositionsGoOn) {
  source_->set(1500, 250, 7);
  run_coroutine([&](asio::io_context& io) -> awaitable<void> {
    auto ends = MemoryDataChannel::pair(io.get_executor(), "input");  // no structured binding: GCC 12 coroutines
    auto host = ends.first;
    auto viewer = ends.second;
    // Set before the task starts, which is why this test doesn't use run(). The position text
    // below is 52 characters long, within the limit of 100.
    host->set_max_message_size(100);  // a position fits, the shape does not
    CursorTaskParams params{host, stop_, target_, source_, std::chrono::milliseconds(5)};
    asio::co_spawn(io, cursor_task(params), asio::detached);
    auto position = co_await next_message(*viewer);
    EXPECT_EQ(position->dump(), R"({"id":7,"t":"cursor","visible":true,"x":0.5,"y":0.5})");
    source_->set(2000, 500, 7);
    position = co_await next_message(*viewer);
    EXPECT_EQ(position->dump(), R"({"id":7,"t":"cursor","visible":true,"x":1.0,"y":1.0})");
    stop_->store(true);
  });
}

TEST_F(CursorTask, AMonitorOfWidthZeroCountsAsOne) {
  // With a width and height of 0 the divisor becomes 1, so the result is the plain pixel offset:
  // 13 - 10 = 3.0 and 12 - 10 = 2.0.
  target_->set_rect(MonitorRect{10, 10, 0, 0});
  source_->set(13, 12, 0, false);
  run([&](MemoryDataChannel& viewer) -> awaitable<void> {
    auto position = co_await next_message(viewer);
    EXPECT_EQ(position->dump(), R"({"id":0,"t":"cursor","visible":false,"x":3.0,"y":2.0})");
  });
}

TEST_F(CursorTask, FailedSendsAreRetriedNextRound) {
  source_->set(1500, 250, 5);
  run_coroutine([&](asio::io_context& io) -> awaitable<void> {
    auto ends = MemoryDataChannel::pair(io.get_executor(), "input");  // no structured binding: GCC 12 coroutines
    auto host = ends.first;
    auto viewer = ends.second;
    host->close();  // every send fails
    CursorTaskParams params{host, stop_, target_, source_, std::chrono::milliseconds(5)};
    asio::co_spawn(io, cursor_task(params), asio::detached);
    // Returns only if the task keeps reading; a task that ended at its first failed send would
    // leave this waiting.
    co_await rounds(5);
    stop_->store(true);
  });
  // Still polling after failed sends; the stop flag ends it (run_coroutine returned).
  EXPECT_GE(source_->reads(), 5);
}

}  // namespace
}  // namespace kestro::control
