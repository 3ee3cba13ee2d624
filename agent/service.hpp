#pragma once
// The service role ("kestro --service", a systemd unit of Type=notify running as root).
// One loop, in rounds of at most a second: keep exactly one host agent running for the
// session that is active on seat0 (logind over the system bus); run as root, the agent
// follows seat0's active session itself (it is told with KESTRO_FOLLOW_SEAT), otherwise
// it is replaced when that session changes; restart it 2 s after it ends (at doubling intervals up to a minute
// while it keeps failing with an error) and 10 s after a failed start; answer
// the control socket ("update": an update check at once; "cad": no X11 counterpart, so
// noted once per session); check for updates of its own program and, once one has
// replaced the installed file, exit with code 1 so systemd starts the new one.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "agent/self_update.hpp"
#include "agent/service_paths.hpp"
#include "common/error.hpp"

namespace kestro {

struct ServiceOptions {
  ServicePaths paths;
  std::filesystem::path agent_program;  // run as "--host <data folder>"; the service's own file by default
  std::string seat = "seat0";
  UpdateOptions update;
  std::chrono::milliseconds first_update_delay{120'000};
  std::chrono::milliseconds update_interval{1'800'000};
  std::chrono::milliseconds restart_delay{2'000};
  // The longest pause before an agent that keeps failing is started again.
  std::chrono::milliseconds max_restart_delay{60'000};
  std::chrono::milliseconds retry_delay{10'000};
  // Run as root for seat0, the agent follows the seat's active session; off, it is
  // replaced at every change instead, as any other agent is (KESTRO_SERVICE_NO_FOLLOW=1).
  bool agent_follows = true;
  // SIGTERM and SIGINT stop the loop (the service role); tests set stop instead.
  bool handle_signals = true;
  std::atomic<bool>* stop = nullptr;
  // Ends the process after an update (tests record the code instead; the loop then returns).
  std::function<void(int)> exit_process;
};

// The options of the installed service: paths under KESTRO_SERVICE_ROOT, the built-in
// update feed and key (KESTRO_UPDATE_FEED names another https feed), agent_follows
// unless KESTRO_SERVICE_NO_FOLLOW=1.
ServiceOptions service_options_from_environment();

// Appends "<unix seconds> <text>\n" to service.log; the folder is not created and
// failures are ignored.
void service_log(const ServicePaths& paths, std::string_view text);

// Runs the service until it is stopped; fails only when it cannot start.
Result<void> run_service(ServiceOptions options);

}  // namespace kestro
