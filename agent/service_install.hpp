#pragma once
// Installing and removing the service: the program copied to the install folder, the
// service data folder (0700, root's) seeded with the invoking user's device identity,
// the systemd unit (restarted on failure, so the exit after a self-update starts the
// new program), then "systemctl daemon-reload" and "systemctl enable --now". Removal
// reverses every step.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "agent/service_paths.hpp"
#include "common/error.hpp"

namespace kestro {

struct InstallOptions {
  ServicePaths paths;
  std::filesystem::path program;        // the program to install (this one by default)
  std::filesystem::path user_data_dir;  // where the user's device_id and device_key are
  std::optional<uid_t> user_uid;        // their owner; files of anyone else are not copied
  std::string systemctl = "systemctl";
};

// Paths under KESTRO_SERVICE_ROOT; the user is the one pkexec (PKEXEC_UID) or sudo
// (SUDO_UID) ran the installer for, else the caller itself. user_data_dir, when given,
// names the user's data folder; otherwise it is the user's default one.
InstallOptions install_options_from_environment(const std::optional<std::filesystem::path>& user_data_dir);

// The text of kestro.service for these paths.
std::string service_unit_text(const ServicePaths& paths);

Result<void> install_service(const InstallOptions& options);
Result<void> uninstall_service(const InstallOptions& options);
// The unit file is present and systemd reports it enabled.
bool service_installed(const ServicePaths& paths, const std::string& systemctl = "systemctl");
bool service_installed();

}  // namespace kestro
