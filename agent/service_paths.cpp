/*
 * Joins the service's fixed folder layout onto one root and replaces files whole, reporting system
 * errors as text. Building the paths reads nothing from disk and creates nothing, so the folder
 * must exist before a write into it.
 */
#include "agent/service_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
  // An empty path stands for a failed lookup, so the caller has to check for it.
  return ec ? std::filesystem::path() : path;
}

Result<void> write_file_replacing(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  const std::filesystem::path temporary = path.string() + ".part";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return fail(Error::os_cause(errno).to_string());
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // write() returning 0 sets no errno, so EIO stands in.
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(temporary.c_str());
      return fail(Error::os_cause(e).to_string());
    }
    done += static_cast<std::size_t>(n);
  }
  // fchmod sets the exact mode, which open leaves to the umask, or to a leftover .part file's old
  // mode. fsync before the rename keeps a crash from leaving the new name on unwritten data.
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(temporary.c_str());
    return fail(Error::os_cause(e).to_string());
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(temporary.c_str());
    return fail(Error::os_cause(e).to_string());
  }
  return {};
}

}  // namespace kestro
