// Device identity files, the data folder and the random texts of the engine.

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/private_files.hpp"
#include "engine/engine.hpp"

namespace kestro {

namespace {

void ensure_sodium() {
  static std::once_flag once;
  // sodium_init only fails when the system has no random source, and then nothing here can work.
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();
  });
}

std::uint32_t random_u32() {
  ensure_sodium();
  std::uint32_t x;
  randombytes_buf(&x, sizeof x);
  return x;
}

std::uint64_t random_u64() {
  ensure_sodium();
  std::uint64_t x;
  randombytes_buf(&x, sizeof x);
  return x;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one UTF-8 sequence at s[i]; none when the bytes are not well-formed UTF-8.
std::optional<std::pair<char32_t, std::size_t>> decode_utf8(std::string_view s, std::size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return std::pair{char32_t{b0}, std::size_t{1}};
  std::size_t len;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  if (i + len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return std::nullopt;
  return std::pair{cp, len};
}

// The text with Unicode white space trimmed at both ends; none when it is not UTF-8.
std::optional<std::string_view> trimmed_utf8(std::string_view s) {
  std::size_t begin = s.size(), end = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto d = decode_utf8(s, i);
    if (!d) return std::nullopt;
    if (!is_unicode_space(d->first)) {
      if (begin == s.size()) begin = i;
      end = i + d->second;
    }
    i += d->second;
  }
  if (begin == s.size()) return std::string_view{};
  return s.substr(begin, end - begin);
}

// The whole file as text; none when it cannot be read.
std::optional<std::string> read_text_file(const std::filesystem::path& path) {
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
  std::string tmpl = path.string() + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmpl.data());  // mode 0600
  const std::string what = fmt::format("cannot write {}", path.string());
  if (fd < 0) return fail(Error::os_cause(errno).context(what));
  auto cleanup = [&](int err) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return fail(Error::os_cause(err).context(what));
  };
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cleanup(errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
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
    std::uint64_t m = std::uint64_t{random_u32()} * 900000000ULL;
    if (static_cast<std::uint32_t>(m) > 0xD693A3FFu) continue;  // would bias the result
    return fmt::format("{:09}", (m >> 32) + 100000000ULL);
  }
}

std::string random_hex(std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    auto byte = static_cast<std::uint8_t>(random_u32());
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
  }
  return out;
}

std::string random_password(std::size_t length) {
  std::string out;
  out.reserve(length);
  while (out.size() < length) {
    unsigned __int128 p = static_cast<unsigned __int128>(random_u64()) * kPasswordAlphabet.size();
    if (static_cast<std::uint64_t>(p) >= 0xF800000000000000ULL) continue;  // would bias the result
    out += kPasswordAlphabet[static_cast<std::size_t>(p >> 64)];
  }
  return out;
}

std::string new_session_password() { return random_password(8); }

Result<DeviceIdentity> load_or_create_identity(const std::filesystem::path& dir) {
  DeviceIdentity id;
  const auto id_path = dir / "device_id";
  std::optional<std::string_view> trimmed;
  auto id_text = read_text_file(id_path);
  if (id_text && (trimmed = trimmed_utf8(*id_text)) && valid_device_id(*trimmed)) {
    id.device_id = std::string(*trimmed);
  } else {
    id.device_id = random_device_id();
    if (auto r = create_private_dirs(dir); !r) return fail(r.error());
    if (auto r = write_private_file(id_path, id.device_id); !r) return fail(r.error());
  }
  const auto key_path = dir / "device_key";
  auto key_text = read_text_file(key_path);
  if (key_text && (trimmed = trimmed_utf8(*key_text)) && trimmed->size() == 64) {
    id.device_key = std::string(*trimmed);
  } else {
    id.device_key = random_hex(32);
    if (auto r = create_private_dirs(dir); !r) return fail(r.error());
    if (auto r = write_private_file(key_path, id.device_key); !r) return fail(r.error());
  }
  return id;
}

}  // namespace kestro
