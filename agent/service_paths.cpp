#include "agent/service_paths.hpp"

#include <cstdlib>
#include <system_error>

namespace kestro {

ServicePaths service_paths(const std::filesystem::path& root) {
  ServicePaths p;
  p.root = root;
  p.install_dir = root / "opt" / "kestro";
  p.data_dir = root / "var" / "lib" / "kestro";
  p.unit_file = root / "etc" / "systemd" / "system" / kServiceUnitName;
  p.run_dir = root / "run" / "kestro";
  return p;
}

ServicePaths service_paths_from_environment() {
  const char* root = std::getenv("KESTRO_SERVICE_ROOT");
  return service_paths(root && *root ? std::filesystem::path(root) : std::filesystem::path("/"));
}

std::filesystem::path own_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

}  // namespace kestro
