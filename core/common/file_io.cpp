/*
 * Reads and writes whole files with plain system calls, retrying reads and writes that a signal
 * interrupts. A write goes to a temporary file beside the target and takes the target's name only
 * after its data is synced; each failure up to that point removes the temporary file and leaves
 * the target as it was.
 */
#include "common/file_io.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kestro {

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      // What was read so far is dropped, so a caller never mistakes a partial file for a whole
      // one.
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

Result<void> create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::filesystem::path partial;
  // Builds the path one component at a time: "a/b" tries "a", then "a/b". Folders made before a
  // later failure are not removed.
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    int err = errno;
    if (err == EEXIST) {
      struct stat st;
      // stat follows symbolic links, so a link to a folder counts as a folder; any other existing
      // entry is reported as ENOTDIR.
      if (::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      err = ENOTDIR;
    }
    return fail(Error::os_cause(err).context(fmt::format("cannot create folder {}", partial.string())));
  }
  return {};
}

namespace {

void sync_folder(const std::filesystem::path& folder) {
  // Makes the rename itself durable; a failure here leaves the file correct, only less
  // certain to survive a power cut, so it is not reported.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                                   ExistingFile existing) {
  const std::string what = fmt::format("cannot write {}", path.string());
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  // The temporary file must share the target's folder, because neither rename nor link works
  // across file systems.
  std::string temp = (folder / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return fail(Error::os_cause(errno).context(what));
  // Takes the error by value, so errno is read before close and unlink can change it.
  auto abandon = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(Error::os_cause(err).context(what));
  };
  if (::fchmod(fd, mode) != 0) return abandon(errno);
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return abandon(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(Error::os_cause(err).context(what));
  }
  // rename replaces an existing target in one step, while link refuses with EEXIST, which is what
  // makes Keep free of a separate existence check.
  const int placed =
      existing == ExistingFile::Replace ? ::rename(temp.c_str(), path.c_str()) : ::link(temp.c_str(), path.c_str());
  const int err = errno;
  // After a successful link the file has two names and the temporary one must go. After a
  // successful rename that name no longer exists.
  if (placed != 0 || existing == ExistingFile::Keep) ::unlink(temp.c_str());
  if (placed != 0) return fail(Error::os_cause(err).context(what));
  sync_folder(folder);
  return {};
}

}  // namespace kestro
