/*
 * Puts the OpenH264 shared library into the data directory. ensure_openh264 returns the file if it
 * is already there; otherwise it downloads a bzip2 archive, unpacks it in memory, writes it under
 * a temporary name and renames it. Its settings come from an OpenH264Source, which
 * from_environment fills. Separate functions look for a system copy by file ownership and compute
 * a file's SHA-256.
 */
#include "capture/openh264_provision.hpp"

#include <bzlib.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "common/crypto.hpp"
#include "common/data_dir.hpp"
#include "common/encoding.hpp"
#include "common/log.hpp"
#include "fetch/https_get.hpp"

// Only the version macros: codec_api.h must stay in one translation unit.
#include <wels/codec_ver.h>

namespace kestro::capture {
namespace fs = std::filesystem;

namespace {

// The shared-object version the publisher gives builds of this release line.
constexpr int kSharedLibraryVersion = 7;

// A path that cannot be read by stat counts as not locked. Mode 0755 passes, while 0775 fails on
// its group write bit.
bool owned_by_root_and_locked(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The fallback applies only when the variable is unset; one set to nothing yields an empty string.
std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

Result<std::string> http_get(const OpenH264Source& source, const std::string& url, const std::atomic<bool>* stop) {
  // Code that we are going to load: HTTPS only, redirects only to HTTPS, certificates
  // and host names verified.
  fetch::Request request;
  request.url = url;
  request.ca_file = source.ca_file;
  request.connect_timeout = source.connect_timeout;
  request.total_timeout = source.total_timeout;
  request.low_speed_bytes = source.low_speed_bytes;
  request.low_speed_time = source.low_speed_time;
  // This bounds the compressed bytes only; bunzip has its own limit for what they expand to.
  request.max_bytes = kMaxDownloadBytes;
  request.stop = stop;
  auto got = fetch::https_get(request);
  if (got) return std::move(got->body);
  const fetch::Failure& failure = got.error();
  const std::string downloading = fmt::format("downloading {}", url);
  switch (failure.kind) {
    case fetch::Failure::Kind::Setup:
      return fail(Error("cannot start the HTTP client").context(downloading));
    case fetch::Failure::Kind::Stopped:
      return fail(Error("stopped").context(downloading));
    case fetch::Failure::Kind::TooLarge:
      return fail(Error(fmt::format("the response exceeds {} bytes", kMaxDownloadBytes)).context("reading download"));
    case fetch::Failure::Kind::HttpStatus:
      return fail(Error(fmt::format("HTTP status {}", failure.status)).context(downloading));
    case fetch::Failure::Kind::Transfer:
      break;
  }
  // A transfer that broke off after data arrived is reported as a reading error, one that never
  // delivered any as a failed download.
  if (failure.received > 0 || failure.cut_short) return fail(Error(failure.summary).context("reading download"));
  return fail(Error(failure.summary).context(downloading));
}

Result<std::string> bunzip(const std::string& packed) {
  bz_stream bz{};
  if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) return fail("cannot start the bzip2 decoder");
  std::string out;
  bz.next_in = const_cast<char*>(packed.data());
  bz.avail_in = static_cast<unsigned>(packed.size());
  int rc = BZ_OK;
  while (rc == BZ_OK) {
    // Checked before each growth, so a small archive cannot expand until memory runs out: a full
    // buffer with the stream still unfinished is an error.
    if (out.size() >= kMaxLibraryBytes) {
      BZ2_bzDecompressEnd(&bz);
      return fail(fmt::format("the library exceeds {} bytes", kMaxLibraryBytes));
    }
    size_t old = out.size();
    // Room grows by 1 MiB a round, the last step cut to the limit. The resize may move the buffer,
    // so next_out is set again each time.
    out.resize(std::min(kMaxLibraryBytes, old + 1024 * 1024));
    bz.next_out = out.data() + old;
    bz.avail_out = static_cast<unsigned>(out.size() - old);
    rc = BZ2_bzDecompress(&bz);
    // Drops the unused room, so that size() is the count of bytes decoded and the next round
    // appends right after them.
    out.resize(out.size() - bz.avail_out);
    // With the input used up and output room left, the decoder can make no more progress and would
    // return BZ_OK for ever, so a truncated archive ends here. If the output is full, more may
    // still be pending and the loop goes on.
    if (rc == BZ_OK && bz.avail_in == 0 && bz.avail_out != 0) rc = BZ_UNEXPECTED_EOF;
  }
  BZ2_bzDecompressEnd(&bz);
  if (rc != BZ_STREAM_END) return fail(fmt::format("invalid bzip2 data (bzip2 error {})", rc));
  return out;
}

// Creates or overwrites the file and flushes it with fsync before reporting success, so
// ensure_openh264 renames it only after its contents were flushed.
Result<void> write_file(const fs::path& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(Error::os_cause(errno));
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return fail(Error::os_cause(e));
    }
    // write may take fewer bytes than asked; the loop goes on with the rest.
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return fail(Error::os_cause(errno));
  return {};
}

}  // namespace

std::string openh264_version() { return fmt::format("{}.{}.{}", OPENH264_MAJOR, OPENH264_MINOR, OPENH264_REVISION); }

std::string openh264_file_name() {
  return fmt::format("libopenh264-{}-{}.{}.so", openh264_version(), "linux64", kSharedLibraryVersion);
}

std::vector<std::string> published_openh264_digests() {
  // The publisher's release notes for this version list the download files but no
  // SHA-256 digests, so none is built in: set KESTRO_OPENH264_SHA256 to accept a build.
  return {};
}

OpenH264Source OpenH264Source::from_environment() {
  OpenH264Source s;
  s.data_dir = kestro::data_dir();
  s.base_url = env_or("KESTRO_OPENH264_URL", s.base_url);
  s.sha256 = published_openh264_digests();
  if (const char* list = std::getenv("KESTRO_OPENH264_SHA256")) {
    // Once the variable is set it replaces the built-in list, even if it holds no digest at all.
    s.sha256.clear();
    std::string all(list);
    size_t start = 0;
    // An input of "AB,, cd" gives "ab" and "cd": spaces go, letters are lowered and empty items
    // are dropped. After a trailing comma start equals the size, where substr still validly
    // returns an empty string.
    while (start <= all.size()) {
      size_t comma = all.find(',', start);
      std::string item = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      std::erase_if(item, [](char c) { return c == ' '; });
      std::transform(item.begin(), item.end(), item.begin(), [](unsigned char c) { return std::tolower(c); });
      if (!item.empty()) s.sha256.push_back(item);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return s;
}

fs::path trusted_system_openh264(const OpenH264Source& source) {
  for (const fs::path& candidate : source.system_libraries) {
    std::error_code ec;
    // Symbolic links are resolved first, so the ownership checks apply to the real file and its
    // real directories.
    fs::path real = fs::canonical(candidate, ec);
    if (ec || !fs::is_regular_file(real, ec)) continue;
    bool trusted = owned_by_root_and_locked(real);
    // Each parent directory must pass too, since write access to one would allow the file below it
    // to be swapped. The root is checked before the break, which is needed because the root is its
    // own parent.
    for (fs::path dir = real.parent_path(); trusted; dir = dir.parent_path()) {
      trusted = owned_by_root_and_locked(dir);
      if (dir == dir.root_path()) break;
    }
    if (trusted) return real;
  }
  return {};
}

// Reads in 256 KiB pieces and looks at the stop flag before each one, so a cancel takes effect
// between reads; stop may be null.
Result<std::string> sha256_file(const fs::path& path, const std::atomic<bool>* stop) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::os(fmt::format("reading {}", path.string()), errno));
  Sha256 digest;
  std::vector<char> buf(256 * 1024);
  std::size_t total = 0;
  for (;;) {
    if (stop && stop->load()) {
      ::close(fd);
      return fail("stopped");
    }
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return fail(Error::os(fmt::format("reading {}", path.string()), e));
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    // Counted while reading, so the limit also holds for a file that grows meanwhile.
    if (total > kMaxLibraryBytes) {
      ::close(fd);
      return fail(fmt::format("{} is larger than {} bytes", path.string(), kMaxLibraryBytes));
    }
    digest.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return hex_encode(digest.finish());
}

Result<fs::path> ensure_openh264(const OpenH264Source& source, const std::atomic<bool>* stop) {
  const std::string name = openh264_file_name();
  const fs::path path = source.data_dir / name;
  struct stat st{};
  // The version is part of the name, so a build against another OpenH264 version does not pick up
  // this file.
  if (::stat(path.c_str(), &st) == 0) return path;

  std::string base = source.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = fmt::format("{}/{}.bz2", base, name);
  agent_log("downloading OpenH264 {} from Cisco ({})", openh264_version(), url);
  auto packed = http_get(source, url, stop);
  if (!packed) return fail(std::move(packed.error()));
  auto library = bunzip(*packed);
  if (!library) return fail(std::move(library.error()).context("decompressing OpenH264"));
  // An archive can unpack without error and still be too short to be the library.
  if (library->size() < kMinLibraryBytes) {
    return fail(fmt::format("downloaded library is too small ({} bytes)", library->size()));
  }
  std::error_code ec;
  fs::create_directories(source.data_dir, ec);
  if (ec) return fail(Error::os_cause(ec.value()));
  // The temporary file lies in the same directory, so the rename stays within one file system and
  // replaces the name in one step; a half-written library never appears under the final name.
  fs::path part = path;
  part += ".part";
  if (auto written = write_file(part, *library); !written) return fail(std::move(written.error()));
  if (::rename(part.c_str(), path.c_str()) != 0) return fail(Error::os_cause(errno));
  return path;
}

}  // namespace kestro::capture
