#pragma once
// host.log in the host agent's data folder: "<unix seconds> <text>\n" per line, appended.

#include <filesystem>
#include <string_view>

namespace kestro {

// Appends one line; the file is created (0600) when missing. Failures are ignored.
void host_log(const std::filesystem::path& data_dir, std::string_view text);

}  // namespace kestro
