#pragma once
// kestro.log in the data directory: one "<unix seconds> <text>\n" entry per call,
// appended; moved to kestro.old.log first once it has grown beyond 1,000,000 bytes.
// Nothing here ever fails towards the caller.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace kestro::desktop {

inline constexpr std::uintmax_t kLogRotateBytes = 1'000'000;

// Appends one entry to kestro.log of the data directory as it is at the moment of the
// call. The folder is not created. Any thread may call it.
void app_log(std::string_view text);
void app_log_in(const std::filesystem::path& data_dir, std::string_view text);

}  // namespace kestro::desktop
