#pragma once
// Where the OpenH264 library comes from: a root-owned library of the distribution when
// present (trusted as the system's own), otherwise the publisher's Linux x64 build,
// downloaded once into the data folder and accepted only with a published digest.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace kestro::capture {

// The version is the one of the headers we build with: the encoder's parameter layout
// must match them.
std::string openh264_version();    // "2.3.1"
std::string openh264_file_name();  // "libopenh264-2.3.1-linux64.7.so"

struct OpenH264Source {
  std::filesystem::path data_dir;
  // The publisher's download host; the path is "/" + file name + ".bz2". Only HTTPS is
  // fetched, and redirects are followed only to HTTPS.
  std::string base_url = "https://ciscobinary.openh264.org";
  // Certificate authorities to verify the download host with; empty: the system's store.
  std::filesystem::path ca_file;
  // SHA-256 digests (lowercase hex) of the library files the publisher released for
  // this version; a provisioned file with any other digest is refused.
  std::vector<std::string> sha256;
  // Distribution libraries tried first; used only when they and their folders are
  // root-owned and writable by nobody else.
  std::vector<std::filesystem::path> system_libraries = {"/usr/lib/x86_64-linux-gnu/libopenh264.so.7",
                                                         "/usr/lib64/libopenh264.so.7", "/usr/lib/libopenh264.so.7"};
  std::chrono::seconds connect_timeout{15};
  std::chrono::seconds total_timeout{300};
  // The transfer is abandoned when it stays below this many bytes per second for low_speed_time.
  long low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{30};

  // Defaults, with the program's data folder (data_dir()) and overrides from
  // KESTRO_OPENH264_URL and KESTRO_OPENH264_SHA256 (comma-separated).
  static OpenH264Source from_environment();
};

// The published SHA-256 digests of the Linux x64 build of this version (may be empty:
// then only a distribution library can be used).
std::vector<std::string> published_openh264_digests();

inline constexpr std::size_t kMaxDownloadBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxLibraryBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kMinLibraryBytes = 102400;

// The path of the library in the data folder, downloading it when missing. The stop
// flag (may be null) aborts a running download.
Result<std::filesystem::path> ensure_openh264(const OpenH264Source& source, const std::atomic<bool>* stop);

// A distribution library that may be trusted, if any.
std::filesystem::path trusted_system_openh264(const OpenH264Source& source);

// Lowercase hex SHA-256 of a file, read in chunks; the stop flag aborts.
Result<std::string> sha256_file(const std::filesystem::path& path, const std::atomic<bool>* stop);

}  // namespace kestro::capture
