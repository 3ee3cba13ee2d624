#pragma once
// Where the installed service lives. Every path hangs off one root ("/" on a real
// system; KESTRO_SERVICE_ROOT names another, so tests install into a folder of theirs).

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "common/error.hpp"
#include "kestro_version.hpp"

namespace kestro {

inline constexpr std::string_view kServiceUnitName = "kestro.service";
inline constexpr std::string_view kServiceVersion = kVersion;

struct ServicePaths {
  std::filesystem::path root;
  std::filesystem::path install_dir;  // <root>/opt/kestro: the program the service runs
  std::filesystem::path data_dir;     // <root>/var/lib/kestro: the host agent's data folder, 0700
  std::filesystem::path unit_file;    // <root>/etc/systemd/system/kestro.service
  std::filesystem::path run_dir;      // <root>/run/kestro: the agents' sockets and the control socket

  std::filesystem::path executable() const { return install_dir / "kestro"; }
  std::filesystem::path new_executable() const { return install_dir / "kestro.new"; }
  std::filesystem::path old_executable() const { return install_dir / "kestro.old"; }
  std::filesystem::path control_socket() const { return run_dir / "control.sock"; }
  // The one-time password a stopped agent hands to the next one (root's, 0600).
  std::filesystem::path kept_password() const { return run_dir / "kept-password"; }
  std::filesystem::path service_log() const { return data_dir / "service.log"; }
};

ServicePaths service_paths(const std::filesystem::path& root);
// The paths under KESTRO_SERVICE_ROOT, or under "/" when it is unset or empty.
ServicePaths service_paths_from_environment();

// This process's own executable (/proc/self/exe).
std::filesystem::path own_executable();

// Writes a whole file with the given mode through a temporary file beside it and a
// rename, so the path never holds a partial file. The error is the system's text.
Result<void> write_file_replacing(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

}  // namespace kestro
