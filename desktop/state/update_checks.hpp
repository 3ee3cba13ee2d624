#pragma once
// The update checks: one check routine that runs the self-updater's steps in order and
// reports each stage as the state's update status line, and the ways a check starts (the
// periodic loop, the tray, the page's "Check now", the server's update request). Every
// one of them runs the same check; only the server's request waits while a session runs,
// and only one of those runs at a time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/async.hpp"
#include "common/error.hpp"
#include "desktop/state/app_state.hpp"

namespace kestro::desktop {

inline constexpr std::uint64_t kFirstUpdateCheckDelaySecs = 10;
inline constexpr std::uint64_t kDefaultUpdateIntervalSecs = 21600;
inline constexpr std::uint64_t kUpdateSessionRecheckSecs = 30;
inline constexpr std::uint64_t kUpdateRestartDelaySecs = 2;

// One prepared self-updater. Its steps block (network, disk), so they run on the blocking
// pool, one after the other.
class UpdateSteps {
 public:
  virtual ~UpdateSteps() = default;
  // The version the feed offers when it is newer than the running one.
  virtual Result<std::optional<std::string>> check() = 0;
  // Whether this user can replace the program; asked before anything is downloaded.
  virtual Result<void> can_install() = 0;
  // Downloads, verifies and installs what check offered.
  virtual Result<void> install() = 0;
};

struct UpdateCheckOptions {
  std::function<Result<std::unique_ptr<UpdateSteps>>()> prepare;
  std::function<void()> status_changed;  // after each new status line (the pages' event)
  std::function<void()> restart;         // starts the program again; the process ends
  std::chrono::milliseconds first_delay{std::chrono::seconds(kFirstUpdateCheckDelaySecs)};
  std::chrono::milliseconds restart_delay{std::chrono::seconds(kUpdateRestartDelaySecs)};
  std::chrono::milliseconds session_recheck{std::chrono::seconds(kUpdateSessionRecheckSecs)};
};

// Held by a shared_ptr: a request's task keeps the object alive.
class UpdateChecks : public std::enable_shared_from_this<UpdateChecks> {
 public:
  UpdateChecks(std::shared_ptr<AppState> state, UpdateCheckOptions options);

  // One whole check: false when the running version is current, true once an update is
  // installed (the restart follows restart_delay later), else the updater's error text.
  awaitable<Result<bool>> check();

  // First check after first_delay, then one after each interval (from the end of the
  // previous check); runs until the executor stops.
  awaitable<void> loop(std::uint64_t interval_secs);

  // The server asked for an update: a check once no session runs, looking again every
  // session_recheck. False, starting nothing, while an earlier request is still waiting or
  // checking.
  bool request(asio::any_io_executor executor);

 private:
  void set_status(std::string text);
  static awaitable<void> requested(std::shared_ptr<UpdateChecks> self);

  std::shared_ptr<AppState> state_;
  UpdateCheckOptions options_;
  std::atomic<bool> request_running_{false};
};

}  // namespace kestro::desktop
