#pragma once
// Folders and files that only their owner may read: created so whatever the umask,
// and tightened when they already exist with rights for others.

#include <filesystem>

#include "common/error.hpp"

namespace kestro {

// Creates dir and its missing parents, each new one 0700.
Result<void> create_private_dirs(const std::filesystem::path& dir);

// Takes the group's and others' rights away from an existing file or folder; a missing
// path is left missing.
Result<void> remove_others_rights(const std::filesystem::path& path);

// Creates file 0600 when missing (an existing one keeps its content) and tightens it.
Result<void> ensure_private_file(const std::filesystem::path& file);

}  // namespace kestro
