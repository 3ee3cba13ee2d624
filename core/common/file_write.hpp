#pragma once
// Writes a whole file so that a crash never leaves it truncated or half-written: a
// temporary file in the same folder (created with the final mode, so a secret is never
// readable by others), written, fsync'ed, renamed over the target, the folder fsync'ed.

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "common/error.hpp"

namespace kestro {

// The folder must exist. mode is the file's (e.g. 0600); the umask does not apply.
Result<void> write_file_atomically(const std::filesystem::path& file, std::string_view bytes, mode_t mode);

}  // namespace kestro
