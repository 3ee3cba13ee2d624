// Device identity files, the data folder and the random texts of the engine.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/private_files.hpp"
#include "common/utf8.hpp"
#include "engine/engine.hpp"

namespace kestro {

namespace {

// The whole file as text; none when it cannot be read.
std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  // A missing file and an unreadable one both give none, so load_or_create_identity replaces
  // either with a fresh value.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

// Writes text to path through a private temporary file and a rename, so a crash never
// leaves a half-written file.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view text) {
  // The temporary file sits beside its target, because a rename is atomic only within one
  // filesystem. mkstemp overwrites the X's in tmpl, so later uses name the real file.
  std::string tmpl = path.string() + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmpl.data());  // mode 0600
  const std::string what = fmt::format("cannot write {}", path.string());
  if (fd < 0) return fail(Error::os_cause(errno).context(what));
  // The error number is passed in because close and unlink may overwrite errno.
  auto cleanup = [&](int err) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return fail(Error::os_cause(err).context(what));
  };
  const char* p = text.data();
  std::size_t left = text.size();
  // write may take fewer bytes than asked, so the loop goes on from where it stopped, and a call
  // broken by a signal is repeated.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cleanup(errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // empty file.
  if (::fsync(fd) != 0) return cleanup(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return fail(Error::os_cause(err).context(what));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return fail(Error::os_cause(err).context(what));
  }
  return {};
}

bool valid_device_id(std::string_view s) {
  if (s.size() != 9) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::string random_device_id() {
  for (;;) {
    // The high 32 bits of the product are the result, 0 to 899999999. Keeping only low words below
    // 3600000000 = 4 * 900000000 gives each result exactly four draws. A draw of 2147483648 gives
    // 450000000, hence "550000000".
    std::uint64_t m = std::uint64_t{random_u32()} * 900000000ULL;
    if (static_cast<std::uint32_t>(m) > 0xD693A3FFu) continue;  // would bias the result
    return fmt::format("{:09}", (m >> 32) + 100000000ULL);
  }
}

std::string random_hex(std::size_t n) { return hex_encode(random_bytes(n)); }

std::string random_password(std::size_t length) {
  std::string out;
  out.reserve(length);
  while (out.size() < length) {
    // Same method with 64 bits and 31 characters. The bound below is 31 * 2^59, so it must change
    // whenever the alphabet's size does. A draw of 2^63 gives index 15, the letter 's'.
    unsigned __int128 p = static_cast<unsigned __int128>(random_u64()) * kPasswordAlphabet.size();
    if (static_cast<std::uint64_t>(p) >= 0xF800000000000000ULL) continue;  // would bias the result
    out += kPasswordAlphabet[static_cast<std::size_t>(p >> 64)];
  }
  return out;
}

std::string new_session_password() { return random_password(8); }

bool is_session_password(std::string_view text) {
  return text.size() == 8 && std::all_of(text.begin(), text.end(),
                                         [](char c) { return kPasswordAlphabet.find(c) != std::string_view::npos; });
}

// The two files are judged separately, so a bad key never costs a valid number. If writing the key
// fails, a number already written stays and is read next time.
Result<DeviceIdentity> load_or_create_identity(const std::filesystem::path& dir) {
  DeviceIdentity id;
  const auto id_path = dir / "device_id";
  std::optional<std::string_view> trimmed;
  auto id_text = read_text_file(id_path);
  if (id_text && (trimmed = trim_unicode_space(*id_text)) && valid_device_id(*trimmed)) {
    id.device_id = std::string(*trimmed);
  } else {
    id.device_id = random_device_id();
    if (auto r = create_private_dirs(dir); !r) return fail(r.error());
    if (auto r = write_private_file(id_path, id.device_id); !r) return fail(r.error());
  }
  const auto key_path = dir / "device_key";
  auto key_text = read_text_file(key_path);
  // Only the length is checked here; any 64 bytes left after trimming are kept as the key.
  if (key_text && (trimmed = trim_unicode_space(*key_text)) && trimmed->size() == 64) {
    id.device_key = std::string(*trimmed);
  } else {
    id.device_key = random_hex(32);
    if (auto r = create_private_dirs(dir); !r) return fail(r.error());
    if (auto r = write_private_file(key_path, id.device_key); !r) return fail(r.error());
  }
  return id;
}

}  // namespace kestro
