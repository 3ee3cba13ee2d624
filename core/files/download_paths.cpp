/*
 * Turns a sender's file name into a file in the download folder without replacing anything there.
 * The folder comes from the environment and user-dirs.dirs; the name is cut to one trimmed
 * component and then numbered until a free one is found. An incoming file is opened first,
 * published under its name once whole, or discarded. Where unnamed files are not supported,
 * opening already claims the name and publishing only returns it.
 */
#include "files/download_paths.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace kestro {

namespace fs = std::filesystem;

namespace {

// Unicode White_Space, decoded from UTF-8; returns its length at i, 0 when none.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  // Compared as unsigned, since a plain char may be signed and would then never equal values such
  // as 0xC2.
  auto u = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = u(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && i + 1 < s.size() && (u(i + 1) == 0x85 || u(i + 1) == 0xA0)) return 2;
  if (i + 2 >= s.size()) return 0;
  char32_t cp = 0;
  if (c == 0xE1 && u(i + 1) == 0x9A && u(i + 2) == 0x80) return 3;  // U+1680
  if (c == 0xE2) {
    // Joins the low six bits of both following bytes: E2 80 AF gives 0x2000 | 0 | 0x2F, which is
    // U+202F, and E2 81 9F gives U+205F.
    cp = 0x2000 | ((u(i + 1) & 0x3F) << 6) | (u(i + 2) & 0x3F);
    if ((cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F) return 3;
  }
  if (c == 0xE3 && u(i + 1) == 0x80 && u(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string_view trim_white_space(std::string_view s) {
  for (;;) {
    if (s.empty()) return s;
    std::size_t n = white_space_at(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  for (;;) {
    bool trimmed = false;
    // Try the possible lengths of a final white-space character.
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      // The match must reach exactly to the end. For a text ending in C2 A0, n = 1 sees a lone A0
      // and finds nothing, then n = 2 finds the two-byte space.
      if (white_space_at(s, s.size() - n) == n) {
        s.remove_suffix(n);
        trimmed = true;
        break;
      }
    }
    if (!trimmed || s.empty()) return s;
  }
}

// Returns the first usable entry, skipping malformed ones. A file that is missing or has no such
// entry gives an empty string, which the caller takes as "use the default".
std::string xdg_download_dir(const fs::path& home, const fs::path& config_home) {
  fs::path config = config_home.empty() ? home / ".config" : config_home;
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = line;
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    if (!l.starts_with("XDG_DOWNLOAD_DIR=")) continue;
    // 17 is the length of "XDG_DOWNLOAD_DIR=", so the opening quote comes next.
    l.remove_prefix(17);
    if (l.size() < 2 || l.front() != '"') continue;
    auto close = l.find('"', 1);
    if (close == std::string_view::npos) continue;
    std::string_view value = l.substr(1, close - 1);
    std::string out;
    // With home /home/u, "$HOME/Files" becomes "/home/u/Files". The home part goes into out before
    // the unescaping loop, so backslashes in it are kept.
    if (value.starts_with("$HOME")) {
      out = home.string();
      value.remove_prefix(5);
    } else if (!value.starts_with('/')) {
      continue;  // only absolute or $HOME-relative paths are valid there
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      out += value[i];
    }
    return out;
  }
  return {};
}

}  // namespace

fs::path download_folder_in(const fs::path& home, const fs::path& config_home) {
  std::string xdg = xdg_download_dir(home, config_home);
  fs::path downloads = xdg.empty() ? home / "Downloads" : fs::path(xdg);
  return downloads / "Kestro";
}

fs::path download_folder() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    if (ec) temp = "/tmp";
    return temp / "Downloads" / "Kestro";
  }
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty XDG_CONFIG_HOME is ignored; the empty path passed instead selects .config
  // under home.
  return download_folder_in(home, config && *config == '/' ? fs::path(config) : fs::path());
}

std::string download_base_name(std::string_view name) {
  // The last component, with both separators, after any drive prefix such as "C:".
  std::string_view rest = name;
  // Matters when no separator follows the prefix: "C:notes.txt" becomes "notes.txt".
  if (rest.size() >= 2 && rest[1] == ':' && std::isalpha(static_cast<unsigned char>(rest[0]))) rest.remove_prefix(2);
  auto sep = rest.find_last_of("/\\");
  std::string_view last = sep == std::string_view::npos ? rest : rest.substr(sep + 1);
  if (last == "..") last = {};
  last = trim_white_space(last);
  // "." and ".." would name the folder itself or its parent. They are tested after trimming
  // because " .. " only becomes ".." there.
  if (last.empty() || last == "." || last == "..") return "file";
  return std::string(last);
}

fs::path download_candidate(const fs::path& folder, const std::string& base, unsigned k) {
  if (k <= 1) return folder / base;
  // The number goes before the last dot only: "a.tar.gz" with k = 2 gives "a.tar (2).gz". A
  // leading dot starts no extension, so ".profile" gives ".profile (2)".
  auto dot = base.rfind('.');
  std::string stem = base, ext;
  if (dot != std::string::npos && dot > 0) {
    stem = base.substr(0, dot);
    ext = base.substr(dot);
  }
  return folder / (stem + " (" + std::to_string(k) + ")" + ext);
}

fs::path unique_download_path(const fs::path& folder, std::string_view name) {
  std::string base = download_base_name(name);
  for (unsigned k = 1;; ++k) {
    fs::path candidate = download_candidate(folder, base, k);
    struct stat st{};
    // Any stat failure ends the search, so a folder that does not exist yields the plain base
    // name. Nothing is created or reserved by this.
    if (::stat(candidate.c_str(), &st) != 0) return candidate;
  }
}

Result<CreatedFile> create_download_file(const fs::path& folder, std::string_view name) {
  std::string base = download_base_name(name);
  for (unsigned k = 1;; ++k) {
    fs::path candidate = download_candidate(folder, base, k);
    // O_EXCL makes the check and the creation one step, so two receivers cannot both get the same
    // name. The umask narrows the 0666 mode.
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return CreatedFile{fd, candidate};
    // O_EXCL also refuses a dangling link: the name is taken either way.
    if (errno == EEXIST) continue;
    // Other errors must end the loop: a missing folder, for example, would fail for every number.
    return fail(Error::os_cause(errno).context("creating " + candidate.string()));
  }
}

Result<IncomingFile> open_incoming_file(const fs::path& folder, std::string_view name) {
  // O_EXCL is left out on purpose: combined with O_TMPFILE it would forbid giving the file a name
  // later with linkat.
  int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd >= 0) return IncomingFile{fd, folder, std::string(name), {}};
  // Only a file system without unnamed files takes the named way; any other error is the
  // folder's and the named way would report it too.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return fail(Error::os_cause(errno).context("creating " + (folder / download_base_name(name)).string()));
  }
  auto created = create_download_file(folder, name);
  if (!created) return fail(std::move(created.error()));
  return IncomingFile{created->fd, folder, std::string(name), std::move(created->path)};
}

Result<fs::path> publish_incoming_file(IncomingFile& file) {
  // The file was created under its name or published before, so a repeated call makes no second
  // link.
  if (!file.path.empty()) return file.path;
  const std::string base = download_base_name(file.name);
  // The descriptor's link in /proc names the unnamed file without extra privileges.
  const std::string self = fmt::format("/proc/self/fd/{}", file.fd);
  // AT_SYMLINK_FOLLOW is needed because the /proc entry is itself a symbolic link; without it
  // linkat would try to link that entry and not the open file.
  for (unsigned k = 1;; ++k) {
    fs::path candidate = download_candidate(file.folder, base, k);
    // linkat never follows or replaces what is at the new name, a dangling link included.
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      file.path = std::move(candidate);
      return file.path;
    }
    if (errno == EEXIST) continue;
    return fail(Error::os_cause(errno).context("naming " + candidate.string()));
  }
}

void discard_incoming_file(IncomingFile& file) {
  // An unnamed file disappears with its last descriptor. Setting fd to -1 keeps a second call from
  // closing a number that has since been reused.
  if (file.fd >= 0) ::close(std::exchange(file.fd, -1));
  // The path is also set after publishing, so a discard then removes the finished file.
  if (!file.path.empty()) ::unlink(file.path.c_str());
}

}  // namespace kestro
