/*
 * Replaces a file through a synced temporary file, so the target keeps its old content until the
 * rename. Failures name both the file and the system call, as in "/x/a: fsync: Input/output error
 * (os error 5)". Those before or at the rename also remove the temporary file.
 */
#include "common/file_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kestro {

Result<void> write_file_atomically(const std::filesystem::path& file, std::string_view bytes, mode_t mode) {
  std::filesystem::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  std::string temp = (dir / ("." + file.filename().string() + ".XXXXXX")).string();
  // mkstemp creates the file 0600: nobody else can open it before fchmod sets the mode.
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail(Error::os("mkstemp", errno).context(file.string()));
  auto abandon = [&](std::string_view call, int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(Error::os(call, err).context(file.string()));
  };
  if (::fchmod(fd, mode) != 0) return abandon("fchmod", errno);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("write", errno);
    }
    // write may accept only part of the data, so the loop continues with the remainder.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data must reach the disk before the rename, or a crash could leave the new name on
  // incomplete content.
  if (::fsync(fd) != 0) return abandon("fsync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(Error::os("close", err).context(file.string()));
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(Error::os("rename", err).context(file.string()));
  }
  // The rename itself survives a crash only once the folder is on disk.
  if (int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  // Success is returned even when the folder could not be opened or synced, since the new content
  // is already in place.
  return {};
}

}  // namespace kestro
