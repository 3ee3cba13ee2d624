/*
 * Holds X cookies by display number and publishes them as one authority file in memory, which
 * XAUTHORITY names through a fixed descriptor number. keep_display_authorities seeds the set from
 * the inherited file, publishes it and then changes the environment; set_display_authority later
 * swaps the entries of one display and publishes again. Both read files through entries_for, and
 * publish writes all held entries anew each time. One mutex guards the descriptor and the held
 * cookies.
 */
#include "x11/authority.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include "common/file_handoff.hpp"
#include "common/file_io.hpp"

namespace kestro::x11 {
namespace {

// Authority files are a few entries; anything far larger is not one.
constexpr std::size_t kMaxAuthorityFile = 1 << 20;

std::mutex g_authority_mutex;
// Stays -1 until the first publish. After that the number must not change, since the path in
// XAUTHORITY contains it.
int g_authority_fd = -1;  // the file XAUTHORITY names; replaced in place with dup3
std::map<std::string, std::vector<AuthorityEntry>> g_held_cookies;  // by display number

// The number of a local display (":1", ":1.0", "unix:1" give "1").
std::optional<std::string> display_number(std::string_view display) {
  // Drops "unix" but keeps the colon, so "unix:1" goes on as ":1".
  if (display.starts_with("unix:")) display.remove_prefix(4);
  if (!display.starts_with(':')) return std::nullopt;
  display.remove_prefix(1);
  // Cuts off the screen: "1.0" becomes "1". Without a dot, find gives npos and substr keeps
  // everything.
  display = display.substr(0, display.find('.'));
  if (display.empty() || display.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return std::string(display);
}

// The entries of a file that serve display number: those of that number and those of any
// number, the latter narrowed to it, so another display never takes this one's cookie.
Result<std::vector<AuthorityEntry>> entries_for(const std::string& number, const std::filesystem::path& file) {
  auto bytes = read_whole_file(file);
  if (!bytes) return fail("cannot read the X authority file " + file.string());
  if (bytes->size() > kMaxAuthorityFile) return fail(file.string() + " is too large for an X authority file");
  auto entries = parse_authority(*bytes);
  if (!entries) return fail(std::move(entries.error()).context(file.string()));
  std::vector<AuthorityEntry> kept;
  for (AuthorityEntry& e : *entries) {
    // An empty number stands for any display. For display "1", a file with entries "1", "2" and ""
    // yields two entries, both numbered "1".
    if (!e.number.empty() && e.number != number) continue;
    e.number = number;
    kept.push_back(std::move(e));
  }
  return kept;
}

// With g_authority_mutex held: writes the held cookies to a new memory file and puts it in place.
Result<void> publish() {
  std::vector<AuthorityEntry> all;
  for (const auto& [number, entries] : g_held_cookies) all.insert(all.end(), entries.begin(), entries.end());
  const std::string bytes = format_authority(all);
  // A new file each time, so a reader that has already opened the old one still sees it complete.
  UniqueFd fd(::memfd_create("kestro-xauthority", MFD_CLOEXEC));
  if (!fd) return fail_os("memfd_create", errno);
  // A write may take only part of the bytes, so the loop goes on from done. An error returns
  // before the descriptor is replaced.
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail_os("writing the X authority", errno);
    done += static_cast<std::size_t>(n);
  }
  // The first file's descriptor passes from fd to the global, which keeps it open.
  if (g_authority_fd < 0) {
    g_authority_fd = fd.release();
    return {};
  }
  // Closes the old file and puts the new one under the same number in one step; fd then closes its
  // own copy. O_CLOEXEC is given again because a duplicate does not inherit that flag.
  if (::dup3(fd.get(), g_authority_fd, O_CLOEXEC) < 0) return fail_os("dup3", errno);
  return {};
}

// High byte first: 258 becomes the bytes 1 and 2.
void put_u16(std::string& out, std::size_t v) {
  out += static_cast<char>((v >> 8) & 0xff);
  out += static_cast<char>(v & 0xff);
}

}  // namespace

Result<std::vector<AuthorityEntry>> parse_authority(std::string_view bytes) {
  std::vector<AuthorityEntry> entries;
  auto u16 = [&](unsigned& v) {
    if (bytes.size() < 2) return false;
    // Without the unsigned casts, a byte from 0x80 up could be sign-extended and spoil the value.
    v = (static_cast<unsigned char>(bytes[0]) << 8) | static_cast<unsigned char>(bytes[1]);
    bytes.remove_prefix(2);
    return true;
  };
  auto counted = [&](std::string& s) {
    unsigned n = 0;
    // The length is checked against what is left before the view is cut, so a truncated file fails
    // here.
    if (!u16(n) || bytes.size() < n) return false;
    s.assign(bytes.substr(0, n));
    bytes.remove_prefix(n);
    return true;
  };
  // Each pass consumes one entry from the front of bytes. Empty input gives an empty list, while a
  // partial last entry refuses the whole file.
  while (!bytes.empty()) {
    AuthorityEntry e;
    if (!u16(e.family) || !counted(e.address) || !counted(e.number) || !counted(e.name) || !counted(e.data)) {
      return fail("not an X authority file");
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

std::string format_authority(const std::vector<AuthorityEntry>& entries) {
  std::string out;
  for (const AuthorityEntry& e : entries) {
    put_u16(out, e.family);
    // The order must match the reads in parse_authority.
    for (const std::string* s : {&e.address, &e.number, &e.name, &e.data}) {
      put_u16(out, s->size());
      out += *s;
    }
  }
  return out;
}

Result<void> keep_display_authorities() {
  std::lock_guard lock(g_authority_mutex);
  // A repeated call changes nothing.
  if (g_authority_fd >= 0) return {};
  const char* display = std::getenv("DISPLAY");
  const char* file = std::getenv("XAUTHORITY");
  if (display && file && *file) {
    if (auto number = display_number(display)) {
      auto entries = entries_for(*number, file);
      if (!entries) return fail(std::move(entries.error()));
      g_held_cookies[*number] = std::move(*entries);
    }
  }
  // Must precede setenv, which needs the descriptor's number. With no usable DISPLAY or
  // XAUTHORITY, this publishes an empty file.
  if (auto published = publish(); !published) return published;
  ::setenv("XAUTHORITY", fmt::format("/proc/self/fd/{}", g_authority_fd).c_str(), 1);
  return {};
}

Result<void> set_display_authority(std::string_view display, const std::optional<std::filesystem::path>& file) {
  const auto number = display_number(display);
  if (!number) return fail(fmt::format("display \"{}\" is not a local X display", display));
  std::vector<AuthorityEntry> entries;
  if (file) {
    // Read before the lock is taken, so slow file access does not hold up other callers.
    auto read = entries_for(*number, *file);
    if (!read) return fail(std::move(read.error()));
    entries = std::move(*read);
  }
  std::lock_guard lock(g_authority_mutex);
  // Otherwise publish would create a file that XAUTHORITY does not name.
  if (g_authority_fd < 0) return fail("the process keeps no X authority of its own");
  auto it = g_held_cookies.find(*number);
  if (it != g_held_cookies.end() && it->second == entries) return {};
  g_held_cookies[*number] = std::move(entries);
  return publish();
}

}  // namespace kestro::x11
