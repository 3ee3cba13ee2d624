#include "session/pipeline_stop.hpp"

#include <malloc.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <system_error>
#include <thread>

#include "common/log.hpp"

namespace kestro {

namespace {

// A session's pipeline allocates on dozens of threads of its own, and the allocator
// keeps what they freed in per-thread arenas: without giving it back, the resident size
// of a long-running host grows by megabytes with every ended session.
void release_freed_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace

awaitable<bool> stop_pipeline_within(GstElement* pipeline, std::chrono::nanoseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  gst_object_ref(pipeline);
  auto stopped = std::make_shared<Channel<bool>>(executor, 1);
  try {
    std::thread([pipeline, stopped] {
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(pipeline);
      stopped->try_send(boost::system::error_code{}, true);
    }).detach();
  } catch (const std::system_error& e) {
    agent_log("cannot stop the peer connection: failed to spawn thread: {}", e.what());
    gst_object_unref(pipeline);
    co_return false;
  }
  asio::steady_timer deadline(executor, limit);
  deadline.async_wait([stopped](boost::system::error_code ec) {
    if (!ec) stopped->close();
  });
  boost::system::error_code ec;
  co_await stopped->async_receive(asio::redirect_error(asio::use_awaitable, ec));
  deadline.cancel();
  co_return !ec;
}

void release_pipeline(GstElement* pipeline, bool stop_started) {
  try {
    std::thread([pipeline, stop_started] {
      if (!stop_started) gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(pipeline);
      release_freed_memory();
    }).detach();
  } catch (const std::system_error& e) {
    // Dropped here, a playing pipeline would be finalised while it runs: it is kept.
    agent_log("cannot release the peer connection: failed to spawn thread: {}", e.what());
  }
}

}  // namespace kestro
