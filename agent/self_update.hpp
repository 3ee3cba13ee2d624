#pragma once
// The service's own update: the feed over HTTPS, the offered version against the
// running one, the download verified with the built-in minisign key, then the installed
// executable swapped by rename (the old one stays as kestro.old until the new one runs).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace kestro {

// This platform's entry in the feed's "platforms".
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";

struct UpdateOptions {
  std::string feed_url;    // https only
  std::string public_key;  // base64 of the text of a minisign public-key file
  // Trust this CA file instead of the system's (tests, which serve the feed themselves).
  std::filesystem::path ca_file;
  std::size_t max_feed_bytes = 10 * 1024 * 1024;
  std::size_t max_download_bytes = 300 * 1024 * 1024;
  std::chrono::seconds connect_timeout{20};
  std::chrono::seconds feed_timeout{60};
  std::chrono::seconds download_timeout{900};
  // A transfer slower than 1 KiB/s for this long is given up, so a stalled server never
  // holds the service loop.
  std::chrono::seconds stall_timeout{30};
};

// The built-in settings: the maker's feed and update-signing key (build settings).
UpdateOptions default_update_options();

struct NoUpdate {
  bool operator==(const NoUpdate&) const = default;
};
struct UpdateInstalled {
  std::string version;  // as the feed gave it
  bool operator==(const UpdateInstalled&) const = default;
};
using UpdateOutcome = std::variant<NoUpdate, UpdateInstalled>;

// One check; blocking. The installed program is install_dir/kestro.
Result<UpdateOutcome> service_update_check(const std::filesystem::path& install_dir, std::string_view running_version,
                                           const UpdateOptions& options);

// "0.13.1" -> {0, 13, 1}; a component that is not a plain unsigned 32-bit number reads 0.
std::vector<std::uint32_t> parse_version(std::string_view text);
// Offered is newer: the first differing number is greater, or equal prefix and longer.
bool version_newer(const std::vector<std::uint32_t>& offered, const std::vector<std::uint32_t>& running);

// The version a signature's trusted comment vouches for: its "version:" field.
std::string signed_version(std::string_view trusted_comment);

}  // namespace kestro
