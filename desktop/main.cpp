// The one program; its first argument chooses the role.

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/host_agent.hpp"
#include "agent/host_log.hpp"
#include "agent/service.hpp"
#include "agent/service_install.hpp"
#include "entry.hpp"
#include "kestro_version.hpp"
#ifdef KESTRO_HAVE_ENGINE
#include "agent/host_engine.hpp"
#endif
#ifdef KESTRO_HAVE_DESKTOP
#include "desktop_app.hpp"
#endif

namespace {

// Printed to stdout for --help, and to stderr below the error line when an option is not known. It
// ends with a newline of its own, so neither caller adds one.
constexpr const char* kUsage =
    "usage: kestro [--host [DATA_DIR]] [--support [CODE]] [--minimized] [--version]\n"
    "  (no role)            run the desktop application (main window and tray)\n"
    "  --host [DATA_DIR]    run the host agent (the engine) for this X session\n"
    "  --service            run the background service (systemd)\n"
    "  --install-service [USER_DATA_DIR]\n"
    "                       install and start the background service (as root)\n"
    "  --uninstall-service  stop and remove the background service (as root)\n"
    "  --support [CODE]     run the support edition, joining the supporter's code\n"
    "  --minimized          start with the main window hidden\n"
    "  --enable-admin PID   finish switching admin mode on\n"
    "  --from-task          started by the admin-mode task\n"
    "  --version            print the version\n"
    "\n"
    "Where Kestro keeps its files:\n"
    "  data folder          $KESTRO_DATA_DIR when set, else $XDG_CONFIG_HOME/kestro\n"
    "                       (~/.config/kestro): settings.json (the settings), kestro.log\n"
    "                       and kestro.old.log (the log), device_id and device_key (this\n"
    "                       computer's ID), passwords.json (saved device passwords),\n"
    "                       webview/ (the pages' storage)\n"
    "  password key         $XDG_DATA_HOME/kestro/keys/passwords.key\n"
    "                       (~/.local/share/kestro/keys)\n"
    "  received files       the XDG download folder's Kestro folder (~/Downloads/Kestro)\n"
    "  start at login       $XDG_CONFIG_HOME/autostart/kestro.desktop\n"
    "  support edition      $XDG_DATA_HOME/Kestro FastAssist (~/.local/share/Kestro FastAssist)\n"
    "  host agent (--host)  host.json and host.log in DATA_DIR; the service's agent uses\n"
    "                       /var/lib/kestro (beside service.log, the service's log)\n";

// Runs the host agent and turns its result into the exit code. The last argument of setenv makes
// it replace a KESTRO_DATA_DIR that the process inherited, also with the empty text when no folder
// was given on the command line.
int host_role(int argc, char** argv) {
  // The data folder travels on as KESTRO_DATA_DIR, empty when not given.
  ::setenv("KESTRO_DATA_DIR", argc > 2 ? argv[2] : "", 1);
  // Read after the variable is set, so that the folder from the command line can take part in the
  // options.
  kestro::HostOptions options = kestro::host_options_from_environment();
  // Copied out now because options is moved into run_host below, while the closing log line still
  // needs the folder.
  const std::filesystem::path data_dir = options.data_dir;
  kestro::host_log(data_dir, fmt::format("host v{} started in session {}", kestro::kVersion, options.session.id));
#ifdef KESTRO_HAVE_ENGINE
  kestro::Result<void> result = kestro::run_host(
      std::move(options), [](kestro::asio::any_io_executor ex) { return kestro::engine_starter(std::move(ex)); });
#else
  // A build without the engine produces an ordinary failure here, so it takes the same path as a
  // failed run: one log line, then exit code 1.
  kestro::Result<void> result = kestro::fail("this build has no engine");
#endif
  if (!result) kestro::host_log(data_dir, "host stopped: " + result.error().to_string());
  // The agent returns only when it could not go on: the service backs off on this.
  return result ? 0 : 1;
}

// Same shape as the host role, but the options come from the environment alone and failures go to
// the service's own log.
int service_role() {
  kestro::ServiceOptions options = kestro::service_options_from_environment();
  // Taken before the move into run_service, since the failure line is written with these paths
  // afterwards.
  const kestro::ServicePaths paths = options.paths;
  kestro::Result<void> result = kestro::run_service(std::move(options));
  if (!result) {
    kestro::service_log(paths, "service stopped: " + result.error().to_string());
    return 1;
  }
  return 0;
}

// --install-service [USER_DATA_DIR] and --uninstall-service.
int installer_role(int argc, char** argv, bool install) {
  // Stays empty without a third argument, which keeps "no folder given" apart from a given one.
  std::optional<std::filesystem::path> user_data;
  if (argc > 2) user_data = argv[2];
  const kestro::InstallOptions options = kestro::install_options_from_environment(user_data);
  // Both directions use the same options and the same result type, so the error handling below
  // serves either.
  kestro::Result<void> result = install ? kestro::install_service(options) : kestro::uninstall_service(options);
  if (!result) {
    // Run through pkexec this is root with root's folders: the desktop that started it
    // reads this line and logs it where its user's page says.
    const std::string text = fmt::format("{} failed: {}", argv[1], result.error().to_string());
    // The text starts with the switch itself, as in "--install-service failed: ...", so the reader
    // can tell which of the two actions it belongs to.
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

// The role is settled before any option is checked, so the unknown-option test applies to the
// desktop application alone. Exit codes are 0 for success, 1 for a role that failed or is not
// built in, and 2 for an unknown option; for the desktop it is what run_desktop returns.
int main(int argc, char** argv) {
  // The copy includes the program name, so indexes agree with argv: args[1] is argv[1].
  const std::vector<std::string> args(argv, argv + argc);
  using kestro::desktop::Role;
  switch (kestro::desktop::role_of(args)) {
    case Role::Host:
      return host_role(argc, argv);
    case Role::Service:
      return service_role();
    case Role::InstallService:
      return installer_role(argc, argv, true);
    case Role::UninstallService:
      return installer_role(argc, argv, false);
    case Role::Version:
      std::printf("kestro %s\n", kestro::kVersion);
      return 0;
    case Role::Help:
      std::fputs(kUsage, stdout);
      return 0;
    // The one case that leaves the switch; the other roles return from inside it.
    case Role::Desktop:
      break;
  }
  // Done before the desktop starts, so a mistyped option ends with the usage text and no window.
  if (auto option = kestro::desktop::unknown_option(args)) {
    std::fprintf(stderr, "kestro: unknown option %s\n%s", option->c_str(), kUsage);
    return 2;
  }
#ifdef KESTRO_HAVE_DESKTOP
  return kestro::desktop::run_desktop(argc, argv);
#else
  std::fputs("kestro: this build has no desktop application (Qt 6 WebEngine was not found)\n", stderr);
  return 1;
#endif
}
