#pragma once
// For task bodies whose work blocks for long (a dialog, an elevation prompt): the work
// runs on the blocking pool, so no runtime worker waits, and answers the call from
// there. The body itself returns no reply.

#include <boost/asio/post.hpp>
#include <utility>

#include "common/async.hpp"
#include "desktop/commands/dispatcher.hpp"

namespace kestro::desktop {

// job: () -> BodyResult; none leaves the call unanswered (the application is ending).
template <class Job>
BodyResult answer_on_blocking_pool(const CommandInput& in, Job job) {
  asio::post(blocking_pool(), [answer = in.call.answer, job = std::move(job)]() mutable {
    BodyResult result = job();
    if (result && answer) answer(std::move(*result));
  });
  return std::nullopt;
}

}  // namespace kestro::desktop
