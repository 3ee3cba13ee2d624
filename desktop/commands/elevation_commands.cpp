// Full control (installing or removing the Kestro systemd service through an elevated
// copy of this program) and admin mode (which Linux does not need).

#include <fmt/format.h>

#include "agent/service_install.hpp"
#include "desktop/commands/answer_later.hpp"
#include "desktop/commands/command_bodies.hpp"
#include "desktop/commands/command_texts.hpp"
#include "desktop/commands/settings_change.hpp"
#include "desktop/state/app_log.hpp"

namespace kestro::desktop {

namespace {

Result<void> store_admin_mode(AppState& state, bool value) {
  return change_settings(
      state, [&](Settings& s) { s.admin_mode = value; }, [&](const Settings&, UiState& u) { u.admin_mode = value; },
      kNothingAfter);
}

// The reason of the installer's last "<role> failed: <reason>" line.
std::optional<std::string> installer_failure_reason(std::string_view role, std::string_view output) {
  const std::string prefix = fmt::format("{} failed: ", role);
  std::optional<std::string> reason;
  while (!output.empty()) {
    const auto end = output.find('\n');
    const std::string_view line = output.substr(0, end);
    if (line.starts_with(prefix)) reason = std::string(line.substr(prefix.size()));
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return reason;
}

BodyResult set_full_control(const CommandInput& in, const ElevationOptions& options) {
  const bool enabled = in.args.boolean("enabled");
  const bool installed = options.service_installed ? options.service_installed() : service_installed();
  if (enabled == installed) return reply_null();
  if (!can_elevate(options.tool)) return reply_error(std::string(texts::kCannotElevateForService));
  // The copy asks for an administrator's password and may wait long for it: the wait
  // runs on the blocking pool, never on a runtime worker or the shell's main thread.
  return answer_on_blocking_pool(in, [enabled, tool = options.tool, app = in.context.app]() -> BodyResult {
    const std::string_view role = enabled ? "--install-service" : "--uninstall-service";
    auto exit = run_elevated_and_wait(tool, {std::string(role)});
    if (!exit) return reply_error(exit.error().to_string());
    if (exit->code != 0) {
      // The copy ran as root, with root's folders: its reason is logged here, in the log
      // this user's page names, and shown on the page's second line.
      const std::string reason =
          installer_failure_reason(role, exit->error_output).value_or(fmt::format("exit code {}", exit->code));
      app_log(fmt::format("{} failed: {}", role, reason));
      return reply_error(
          fmt::format("{}\n{}", enabled ? texts::kServiceNotInstalled : texts::kServiceNotRemoved, reason));
    }
    app_log(enabled ? texts::kServiceInstalledLog : texts::kServiceRemovedLog);
    // The new process chooses local or link mode for the new service state.
    app->restart();
    return std::nullopt;
  });
}

BodyResult set_admin_mode(const CommandInput& in) {
  if (in.args.boolean("enabled")) return reply_error(std::string(texts::kAdminModeUnavailable));
  AppState& state = *in.context.state;
  bool stored = false;
  {
    auto settings = state.settings.lock();
    stored = settings->admin_mode;
  }
  // A settings file from elsewhere may carry the switch; turning it off clears it.
  if (stored)
    if (auto cleared = store_admin_mode(state, false); !cleared) return reply_error(cleared.error().to_string());
  return reply_string("off");
}

}  // namespace

void add_elevation_bodies(CommandBodies& bodies, ElevationOptions options) {
  bodies.set("set_full_control", [options](const CommandInput& in) { return set_full_control(in, options); });
  bodies.set("set_admin_mode", [](const CommandInput& in) { return set_admin_mode(in); });
}

void add_command_bodies(CommandBodies& bodies, FileWorkers* file_workers) {
  add_session_control_bodies(bodies);
  FileCommandOptions files;
  files.workers = file_workers;
  add_file_bodies(bodies, std::move(files));
  add_settings_bodies(bodies);
  add_elevation_bodies(bodies);
}

}  // namespace kestro::desktop
