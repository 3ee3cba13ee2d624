#pragma once
// The shell's self-updater: reads a JSON feed over HTTPS, offers a newer version, downloads
// it within limits, verifies its minisign signature in-process and swaps the new
// executable in atomically (a rename in the executable's own folder).
//
// Feed: {"version": "0.14.0", "platforms": {"linux-x86_64": {"url": "https://...",
// "signature": "<Base64 of the .minisig file>"}}}

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace kestro::shell {

inline constexpr const char* kUpdatePlatform = "linux-x86_64";

struct UpdaterOptions {
  std::vector<std::string> endpoints;  // feed URLs, tried in order
  std::string pubkey;                  // Base64 of the minisign public-key file
  std::string current_version;
  std::filesystem::path executable;  // the file an update replaces
  // Trust anchors in place of the system's (a private CA in tests).
  std::optional<std::filesystem::path> ca_file;
  std::size_t max_feed_bytes = 1024 * 1024;
  std::size_t max_download_bytes = 512 * 1024 * 1024;
  long connect_timeout_secs = 30;
  long transfer_timeout_secs = 1800;
  // The feed may also be a plain http:// address on this machine (a local server without
  // TLS); downloads are always HTTPS.
  bool allow_loopback_http = false;
};

struct UpdateOffer {
  std::string version;
  std::string url;
  std::string signature;  // the text of the .minisig file
};

class Updater {
 public:
  // Fails when the public key cannot be read.
  static Result<Updater> prepare(UpdaterOptions options);

  // The offered update when the feed's version is newer than the running one.
  Result<std::optional<UpdateOffer>> check() const;
  // Whether this user can replace the executable; checked before anything is downloaded.
  Result<void> can_install() const;
  // Downloads, verifies and swaps in the offered update. Nothing is replaced unless the
  // signature verifies against the public key.
  Result<void> download_and_install(const UpdateOffer& offer) const;

 private:
  explicit Updater(UpdaterOptions options) : options_(std::move(options)) {}
  UpdaterOptions options_;
};

// GET url over HTTPS (redirects only to HTTPS), at most max_bytes of body.
Result<std::string> https_get(const std::string& url, std::size_t max_bytes, const UpdaterOptions& options);

}  // namespace kestro::shell
