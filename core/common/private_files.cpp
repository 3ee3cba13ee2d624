/*
 * Takes group and other rights away, by path for something that may exist, or through an open
 * descriptor for a file it creates on demand.
 */
#include "common/private_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kestro {

Result<void> remove_others_rights(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(Error::os_cause(errno).context(fmt::format("cannot read the rights of {}", path.string())));
  }
  const mode_t mode = st.st_mode & 07777;
  if ((mode & 077) == 0) return {};
  // Also clears the setuid, setgid and sticky bits: 02750 becomes 0700.
  if (::chmod(path.c_str(), mode & 0700) != 0)
    return fail(Error::os_cause(errno).context(fmt::format("cannot set the rights of {}", path.string())));
  return {};
}

Result<void> ensure_private_file(const std::filesystem::path& file) {
  // O_NOFOLLOW refuses a symbolic link as the last path component, and the descriptor ties the
  // check and the change to one file.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(Error::os_cause(errno).context(fmt::format("cannot open {}", file.string())));
  struct stat st;
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    // Saved at once, since close may overwrite errno.
    err = errno;
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0600) != 0) {
    err = errno;
  }
  ::close(fd);
  if (err != 0) return fail(Error::os_cause(err).context(fmt::format("cannot set the rights of {}", file.string())));
  return {};
}

}  // namespace kestro
