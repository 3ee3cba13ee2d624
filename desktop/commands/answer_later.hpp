#pragma once
// For bodies whose work must not run where the dispatcher calls them (the GUI thread, a
// runtime worker): the work runs on the given executor and answers the call from there.
// The body itself returns no reply.

#include <boost/asio/post.hpp>
#include <utility>

#include "common/async.hpp"
#include "desktop/commands/dispatcher.hpp"

namespace kestro::desktop {

// job: () -> BodyResult; none leaves the call unanswered (the application is ending). The
// job owns copies of what it needs: the call's arguments are gone once the body returns.
template <class Executor, class Job>
BodyResult answer_on(const Executor& where, const CommandInput& in, Job job) {
  asio::post(where, [answer = in.call.answer, job = std::move(job)]() mutable {
    BodyResult result = job();
    if (result && answer) answer(std::move(*result));
  });
  return std::nullopt;
}

// For task bodies whose work blocks for long (an elevation prompt): on the blocking pool, so
// no runtime worker waits.
template <class Job>
BodyResult answer_on_blocking_pool(const CommandInput& in, Job job) {
  return answer_on(blocking_pool().get_executor(), in, std::move(job));
}

}  // namespace kestro::desktop
