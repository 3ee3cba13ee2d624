#pragma once
// Folders and files that only their owner may read: created so whatever the umask,
// and tightened when they already exist with rights for others.

#include <filesystem>

#include "common/error.hpp"
#include "common/file_io.hpp"  // create_private_dirs

namespace kestro {

// Takes the group's and others' rights away from an existing file or folder; a missing
// path is left missing.
Result<void> remove_others_rights(const std::filesystem::path& path);

// Creates file 0600 when missing (an existing one keeps its content) and tightens it.
Result<void> ensure_private_file(const std::filesystem::path& file);

}  // namespace kestro
