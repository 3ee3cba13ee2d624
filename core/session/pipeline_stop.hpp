#pragma once
// Stopping a session's pipeline. webrtcbin can block for good in its change to NULL (when
// the association is torn down under it), and a change to NULL joins GStreamer's threads,
// so neither ever runs on the executor or on the blocking pool: each runs on a teardown
// thread of its own, and the session waits for it a bounded time only.

#include <gst/gst.h>

#include <chrono>

#include "common/async.hpp"

namespace kestro {

// Changes the pipeline to NULL on a teardown thread, which holds a reference of its own
// until the change is done. True once it is done; false when it was not done within
// limit (it goes on alone).
awaitable<bool> stop_pipeline_within(GstElement* pipeline, std::chrono::nanoseconds limit);

// Drops the owner's reference on a teardown thread, after a change to NULL unless one
// was started already (a change that hangs holds only its own thread).
void release_pipeline(GstElement* pipeline, bool stop_started);

}  // namespace kestro
