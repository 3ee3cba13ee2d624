#pragma once
// Reading a file whole, and writing files that hold what must not be lost or read by others: folders made private
// to this user, and whole-file replacement that a crash cannot leave half-written.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kestro {

// The whole content of a regular file; none when it cannot be opened or read (missing,
// no access, a folder).
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// Creates dir and its missing parents; every folder it creates is 0700. An existing
// folder is left as it is.
Result<void> create_private_dirs(const std::filesystem::path& dir);

enum class ExistingFile {
  Replace,  // the new content replaces the file
  Keep,     // the file is written only when it does not exist yet (fails with EEXIST)
};

// Writes bytes to a temporary file in the same folder with the given mode, flushes it to
// disk and then renames (or, with ExistingFile::Keep, links) it into place, so readers
// see the old content or the new one, never a part. The folder is not created. The
// error's context names the file.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600,
                                   ExistingFile existing = ExistingFile::Replace);

}  // namespace kestro
