/*
 * Runs one self-update pass as a coroutine and starts such passes from a timer loop or on request.
 * A pass goes through preparing, checking, the right to install, and installing, writing its stage
 * into the shared UI state as it goes. The updater's steps run through run_blocking, so the
 * executor's threads stay free. A request first polls the same UI state until no session runs,
 * then awaits the same check.
 */
#include "desktop/state/update_checks.hpp"

#include <fmt/format.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <utility>

#include "desktop/state/app_log.hpp"

namespace kestro::desktop {

namespace {

// The timer lives in the coroutine's frame, so it lasts until the wait ends. Its steady clock
// ignores changes to the system time.
awaitable<void> wait_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

UpdateChecks::UpdateChecks(std::shared_ptr<AppState> state, UpdateCheckOptions options)
    : state_(std::move(state)), options_(std::move(options)) {}

void UpdateChecks::set_status(std::string text) {
  {
    // The inner block releases the UI lock before status_changed runs, so the callback can take
    // that lock itself.
    auto ui = state_->ui.lock();
    ui->update_status = std::move(text);
  }
  if (options_.status_changed) options_.status_changed();
}

awaitable<Result<bool>> UpdateChecks::check() {
  set_status("Checking for updates…");
  auto prepared = options_.prepare ? options_.prepare() : Result<std::unique_ptr<UpdateSteps>>(fail("no updater"));
  if (!prepared) co_return fail(prepared.error().to_string());
  // Shared ownership lets each blocking job hold the updater for as long as it runs.
  std::shared_ptr<UpdateSteps> steps = std::move(*prepared);
  auto offer = co_await run_blocking([steps] { return steps->check(); });
  if (!offer) {
    set_status("Update check failed: " + offer.error().to_string());
    co_return fail(offer.error().to_string());
  }
  // Two layers: a failed Result was handled above, while an empty optional means the check worked
  // and found nothing newer.
  if (!*offer) {
    set_status("Up to date");
    co_return false;
  }
  const std::string version = **offer;
  // A copy this user cannot replace is never downloaded.
  if (auto allowed = co_await run_blocking([steps] { return steps->can_install(); }); !allowed) {
    set_status(fmt::format("Update {} available: {}", version, allowed.error().to_string()));
    co_return fail(allowed.error().to_string());
  }
  set_status(fmt::format("Downloading update {}…", version));
  auto installed = co_await run_blocking([steps] { return steps->install(); });
  if (!installed) co_return fail(installed.error().to_string());
  set_status(fmt::format("Update {} installed, restarting…", version));
  // The pages get a moment to show the line.
  co_await wait_for(options_.restart_delay);
  if (options_.restart) options_.restart();
  co_return true;
}

awaitable<void> UpdateChecks::loop(std::uint64_t interval_secs) {
  co_await wait_for(options_.first_delay);
  for (;;) {
    (void)co_await check();
    // Day-long steps, so any interval fits the timer's range.
    for (std::uint64_t left = interval_secs; left > 0;) {
      // An interval of 200000 seconds waits 86400, 86400 and then 27200.
      const std::uint64_t step = std::min<std::uint64_t>(left, 86400);
      co_await wait_for(std::chrono::seconds(step));
      left -= step;
    }
  }
}

bool UpdateChecks::request(asio::any_io_executor executor) {
  // exchange returns the earlier value, so of two simultaneous callers just one sees false and
  // starts the task.
  if (request_running_.exchange(true)) return false;
  asio::co_spawn(std::move(executor), [self = shared_from_this()] { return requested(self); }, asio::detached);
  return true;
}

awaitable<void> UpdateChecks::requested(std::shared_ptr<UpdateChecks> self) {
  for (;;) {
    bool in_session = false;
    {
      auto ui = self->state_->ui.lock();
      // Copied out under the lock, which must not stay held across the wait below.
      in_session = ui->in_session;
    }
    if (!in_session) break;
    co_await wait_for(self->options_.session_recheck);
  }
  app_log("server asked for an update");
  (void)co_await self->check();
  // Cleared last, so a request made during the wait or the check is turned down.
  self->request_running_ = false;
}

}  // namespace kestro::desktop
