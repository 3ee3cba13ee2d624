// The one program; its first argument chooses the role.

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include "agent/host_agent.hpp"
#include "agent/host_log.hpp"
#include "agent/service.hpp"
#include "agent/service_install.hpp"
#ifdef KESTRO_HAVE_ENGINE
#include "agent/host_engine.hpp"
#endif

namespace {

int usage() {
  std::fputs(
      "usage: kestro [--host [DATA_DIR] | --service | --install-service [USER_DATA_DIR] | --uninstall-service]\n"
      "  --host [DATA_DIR]   run the host agent (the engine) for this X session\n"
      "  --service           run the system service (systemd) that keeps a host agent on the active session\n"
      "  --install-service   install and start the service (as root)\n"
      "  --uninstall-service stop and remove the service (as root)\n"
      "  (no arguments)      run the desktop application\n",
      stdout);
  return 0;
}

int host_role(int argc, char** argv) {
  // The data folder travels on as KESTRO_DATA_DIR, empty when not given.
  ::setenv("KESTRO_DATA_DIR", argc > 2 ? argv[2] : "", 1);
  kestro::HostOptions options = kestro::host_options_from_environment();
  const std::filesystem::path data_dir = options.data_dir;
  kestro::host_log(data_dir, fmt::format("host v0.13.0 started in session {}", options.session.id));
#ifdef KESTRO_HAVE_ENGINE
  kestro::Result<void> result = kestro::run_host(
      std::move(options), [](kestro::asio::any_io_executor ex) { return kestro::engine_starter(std::move(ex)); });
#else
  kestro::Result<void> result = kestro::fail("this build has no engine");
#endif
  if (!result) kestro::host_log(data_dir, "host stopped: " + result.error().to_string());
  return 0;
}

int service_role() {
  kestro::ServiceOptions options = kestro::service_options_from_environment();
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
  std::optional<std::filesystem::path> user_data;
  if (argc > 2) user_data = argv[2];
  const kestro::InstallOptions options = kestro::install_options_from_environment(user_data);
  kestro::Result<void> result = install ? kestro::install_service(options) : kestro::uninstall_service(options);
  if (!result) {
    std::fputs(fmt::format("{} failed: {}\n", argv[1], result.error().to_string()).c_str(), stderr);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view role = argc > 1 ? argv[1] : "";
  if (role == "--host") return host_role(argc, argv);
  if (role == "--service") return service_role();
  if (role == "--install-service") return installer_role(argc, argv, true);
  if (role == "--uninstall-service") return installer_role(argc, argv, false);
  return usage();
}
