/*
 * Hands a password from one process to the next through a small private file. keep_password writes
 * four lines: format, boot id, time since boot and password. take_kept_password opens the file,
 * removes its name, and then checks owner, mode, size, layout, boot and age through the open
 * descriptor, so any refusal still uses the file up.
 */
#include "agent/kept_password.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <vector>

#include "common/file_handoff.hpp"
#include "common/file_io.hpp"

namespace kestro {

namespace {

constexpr std::string_view kFormat = "kept-password 1";
constexpr std::size_t kMaxFile = 512;

// Milliseconds since boot, suspended time included: wall-clock changes do not move it.
std::int64_t boot_clock_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  // For example, 12 s and 345,678,901 ns give 12345.
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// Tells boots apart, so a time from an earlier boot is never compared with this one's.
std::string boot_id() {
  auto text = read_whole_file("/proc/sys/kernel/random/boot_id");
  if (!text) return "unknown";
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  return text->empty() ? "unknown" : *text;
}

// The views point into text, which must outlive them. A final line end adds no empty line:
// "a\nb\n" gives two lines.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

// The password must not contain a line end, since reading expects exactly four lines.
Result<void> keep_password(const std::filesystem::path& file, std::string_view password) {
  const std::string text = fmt::format("{}\n{}\n{}\n{}\n", kFormat, boot_id(), boot_clock_ms(), password);
  return write_file_atomically(file, text, 0600);
}

Result<std::optional<std::string>> take_kept_password(const std::filesystem::path& file, std::chrono::seconds life) {
  // O_NOFOLLOW makes a symbolic link fail to open, and O_NONBLOCK keeps a FIFO without a writer
  // from blocking the call.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    // Saved first because unlink may overwrite errno.
    const int err = errno;
    ::unlink(file.c_str());
    return fail(Error::os_cause(err).context("open " + file.string()));
  }
  // Taken once: gone before anything else is looked at.
  ::unlink(file.c_str());
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail_os("fstat " + file.string(), errno);
  // Mode 0600 passes; 0640 leaves 040 under the mask and is refused.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return fail(fmt::format("{} is not this user's private file", file.string()));
  }
  std::array<char, kMaxFile> buffer;
  std::string text;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_os("read " + file.string(), errno);
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
    if (text.size() > kMaxFile) return fail(fmt::format("{} is too long", file.string()));
  }
  const auto lines = lines_of(text);
  std::int64_t kept_at = 0;
  // The count is tested first, as the later conditions index up to lines[3].
  if (lines.size() != 4 || lines[0] != kFormat ||
      std::from_chars(lines[2].data(), lines[2].data() + lines[2].size(), kept_at).ec != std::errc{} ||
      lines[3].empty()) {
    return fail(fmt::format("{} does not read", file.string()));
  }
  // Compared before the age, because the boot clock starts again with each boot.
  if (lines[1] != boot_id()) return fail("it was kept before the computer last started");
  const std::int64_t age = boot_clock_ms() - kept_at;
  // With a life of 300 s, an age of 300000 ms is accepted and 300001 is not.
  if (age < 0 || age > std::chrono::duration_cast<std::chrono::milliseconds>(life).count()) {
    return fail(fmt::format("it was kept {} s ago, longer than {} s", age / 1000, life.count()));
  }
  return std::optional<std::string>(std::string(lines[3]));
}

}  // namespace kestro
