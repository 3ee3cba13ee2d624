// Stopping pipelines whose change to NULL hangs: the session waits a bounded time, and
// neither the wait nor the release holds a thread of the shared blocking pool.

#include "session/pipeline_stop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace kestro {
namespace {

// Holds the streaming thread of every pipeline inside a buffer probe until released:
// the thread keeps its pad's stream lock, so a change to NULL waits for it.
struct Hold {
  std::mutex mutex;
  std::condition_variable changed;
  int entered = 0;
  bool released = false;
  std::atomic<int> finalised{0};
};

GstPadProbeReturn hold_here(GstPad*, GstPadProbeInfo*, gpointer data) {
  auto* hold = static_cast<Hold*>(data);
  std::unique_lock lock(hold->mutex);
  ++hold->entered;
  hold->changed.notify_all();
  hold->changed.wait(lock, [&] { return hold->released; });
  return GST_PAD_PROBE_REMOVE;
}

GstElement* held_pipeline(Hold& hold) {
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch("fakesrc name=src ! fakesink sync=false", &error);
  EXPECT_TRUE(pipeline) << (error ? error->message : "");
  if (error) g_error_free(error);
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstPad* pad = gst_element_get_static_pad(src, "src");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &hold_here, &hold, nullptr);
  gst_object_unref(pad);
  gst_object_unref(src);
  g_object_weak_ref(
      G_OBJECT(pipeline), [](gpointer data, GObject*) { static_cast<Hold*>(data)->finalised.fetch_add(1); }, &hold);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  return pipeline;
}

TEST(PipelineStop, StopsThatHangHoldNoThreadOfTheBlockingPool) {
  gst_init(nullptr, nullptr);
  Hold hold;
  // More hung pipelines than the pool has threads.
  constexpr int kPipelines = 10;
  std::vector<GstElement*> pipelines;
  for (int i = 0; i < kPipelines; ++i) {
    pipelines.push_back(held_pipeline(hold));
    std::unique_lock lock(hold.mutex);
    ASSERT_TRUE(hold.changed.wait_for(lock, std::chrono::seconds(30), [&] { return hold.entered == i + 1; }));
  }

  asio::io_context io;
  int timed_out = 0;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        for (GstElement* pipeline : pipelines) {
          if (!co_await stop_pipeline_within(pipeline, std::chrono::milliseconds(50))) ++timed_out;
          // As the session does when it is dropped after its bounded stop.
          release_pipeline(pipeline, true);
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(timed_out, kPipelines);

  // Every thread of the pool is still there for the next session's file work.
  constexpr int kJobs = 8;
  std::vector<std::promise<void>> started(kJobs);
  std::promise<void> go;
  std::shared_future<void> going = go.get_future().share();
  for (auto& s : started) {
    asio::post(blocking_pool(), [&s, going] {
      s.set_value();
      going.wait();
    });
  }
  for (auto& s : started) {
    EXPECT_EQ(s.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "a thread of the blocking pool is held by a pipeline's stop";
  }
  go.set_value();

  // Released, the pipelines finish stopping and are freed on their teardown threads.
  {
    std::lock_guard lock(hold.mutex);
    hold.released = true;
  }
  hold.changed.notify_all();
  for (int i = 0; i < 6000 && hold.finalised.load() < kPipelines; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(hold.finalised.load(), kPipelines);
}

TEST(PipelineStop, AStopThatFinishesIsReportedDoneAndTheReleaseFreesThePipeline) {
  gst_init(nullptr, nullptr);
  Hold hold;
  hold.released = true;
  GstElement* pipeline = held_pipeline(hold);
  asio::io_context io;
  bool done = false;
  asio::co_spawn(
      io, [&]() -> awaitable<void> { done = co_await stop_pipeline_within(pipeline, std::chrono::seconds(60)); },
      asio::detached);
  io.run();
  EXPECT_TRUE(done);
  release_pipeline(pipeline, true);
  for (int i = 0; i < 6000 && hold.finalised.load() < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(hold.finalised.load(), 1);
}

}  // namespace
}  // namespace kestro
