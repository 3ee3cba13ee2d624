/*
 * Installs and removes the program as a systemd service. Installing takes the InstallOptions built
 * from the environment, clears an enabled earlier install, copies the program and the user's
 * device identity files into the service's folders, writes the unit file, then has systemctl load,
 * enable and start it. Removal runs the other way: systemctl stops and disables the unit before
 * its file and the folders go. The steps share no state beyond the paths and the files on disk, so
 * their order matters. The first failing step of an install ends it with an error, and earlier
 * steps are not rolled back.
 */
#include "agent/service_install.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "agent/run_tool.hpp"
#include "common/file_handoff.hpp"

namespace kestro {

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kMaxIdentityFile = 4096;
constexpr const char* kIdentityFiles[] = {"device_id", "device_key"};

std::string os_text(int err) { return Error::os_cause(err).to_string(); }

// Takes the whole text as a decimal number: "1000" gives 1000, "1000x" and an empty or unset
// variable give nothing. The largest value let through is 4294967294, since 4294967295 is
// (uid_t)-1, which system calls such as chown treat as "no user".
std::optional<uid_t> uid_from(const char* text) {
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || value > 0xFFFFFFFEul) return std::nullopt;
  return static_cast<uid_t>(value);
}

Result<std::string> read_whole(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_text(errno));
  UniqueFd owned(fd);
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_text(errno));
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

// A device identity file of the user's: a regular file of theirs (never followed
// through a link, which could make root copy someone else's file), small.
enum class Identity { Missing, Copied };
// A file that does not exist is a successful result, Missing, so a user without an identity can
// still install; every other obstacle is an error.
Result<Identity> copy_identity_file(const fs::path& from, const fs::path& to, std::optional<uid_t> owner) {
  // O_NONBLOCK keeps the open from hanging when the name turns out to be a FIFO without a writer;
  // the S_ISREG check then refuses it.
  int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return Identity::Missing;
    return fail(os_text(errno));
  }
  UniqueFd owned(fd);
  // Checked on the open descriptor, not on the path, so the file examined is the one read below
  // even if the name is replaced meanwhile.
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(os_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (owner && st.st_uid != *owner && st.st_uid != 0) return fail("belongs to another user");
  if (static_cast<std::size_t>(st.st_size) > kMaxIdentityFile) return fail("too large for an identity file");
  // One byte more than the limit, so a file that grew after fstat shows itself: reading 4097 bytes
  // means too large, rather than a silently cut copy.
  std::string bytes(kMaxIdentityFile + 1, '\0');
  ssize_t n = ::read(fd, bytes.data(), bytes.size());
  if (n < 0) return fail(os_text(errno));
  if (static_cast<std::size_t>(n) > kMaxIdentityFile) return fail("too large for an identity file");
  bytes.resize(static_cast<std::size_t>(n));
  if (auto written = write_file_replacing(to, bytes, 0600); !written) return fail(std::move(written.error()));
  return Identity::Copied;
}

// systemd's unit syntax: "%" starts a specifier, and a path with blanks is quoted.
std::string unit_word(const fs::path& path) {
  // For example, /opt/my app/50% becomes "/opt/my app/50%%", quotes included.
  std::string text;
  for (char c : path.string()) {
    if (c == '%') text += '%';
    if (c == '"' || c == '\\') text += '\\';
    text += c;
  }
  if (text.find_first_of(" \t") != std::string::npos) text = "\"" + text + "\"";
  return text;
}

Result<void> remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return fail(fmt::format("{}: {}", path.string(), ec.message()));
  return {};
}

}  // namespace

InstallOptions install_options_from_environment(const std::optional<fs::path>& user_data_dir) {
  InstallOptions options;
  options.paths = service_paths_from_environment();
  options.program = own_executable();
  // pkexec and sudo run this as root, so the user who asked is taken from their variables first;
  // the process's own uid is the fallback.
  std::optional<uid_t> uid = uid_from(std::getenv("PKEXEC_UID"));
  if (!uid) uid = uid_from(std::getenv("SUDO_UID"));
  if (!uid) uid = ::getuid();
  options.user_uid = uid;
  // The first source that applies wins. XDG_CONFIG_HOME counts only when the user is the process's
  // own and the path is absolute, because under pkexec or sudo it need not be that user's. If
  // nothing applies the folder stays empty and no identity is copied.
  if (user_data_dir) {
    options.user_data_dir = *user_data_dir;
  } else if (const char* dir = std::getenv("KESTRO_DATA_DIR"); dir && *dir) {
    options.user_data_dir = dir;
  } else if (*uid == ::getuid() && std::getenv("XDG_CONFIG_HOME") && std::getenv("XDG_CONFIG_HOME")[0] == '/') {
    options.user_data_dir = fs::path(std::getenv("XDG_CONFIG_HOME")) / "kestro";
  } else if (const passwd* pw = ::getpwuid(*uid); pw && pw->pw_dir) {
    options.user_data_dir = fs::path(pw->pw_dir) / ".config" / "kestro";
  }
  return options;
}

std::string service_unit_text(const ServicePaths& paths) {
  std::string environment;
  if (paths.root != "/") environment = fmt::format("Environment=\"KESTRO_SERVICE_ROOT={}\"\n", paths.root.string());
  return fmt::format(
      "[Unit]\n"
      "Description=Kestro\n"
      "After=network-online.target systemd-logind.service\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart={} --service\n"
      "{}"
      "Restart=on-failure\n"
      "RestartSec=3\n"
      "NoNewPrivileges=yes\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      unit_word(paths.executable()), environment);
}

bool service_installed(const ServicePaths& paths, const std::string& systemctl) {
  std::error_code ec;
  // Without a unit file systemctl is not run at all; a systemctl that cannot be run counts as not
  // installed.
  if (!fs::is_regular_file(paths.unit_file, ec)) return false;
  auto enabled = run_tool({systemctl, "is-enabled", "--quiet", std::string(kServiceUnitName)});
  return enabled && enabled->exit_code == 0;
}

bool service_installed() { return service_installed(service_paths_from_environment()); }

Result<void> install_service(const InstallOptions& options) {
  const ServicePaths& paths = options.paths;
  // Uninstalling removes the data folder too, so the identity is copied afresh from the user's
  // folder below.
  if (service_installed(paths, options.systemctl)) {
    if (auto removed = uninstall_service(options); !removed) return removed;
  }
  if (options.program.empty()) return fail("the program's own path is not known");

  std::error_code ec;
  fs::create_directories(paths.install_dir, ec);
  if (ec) return fail(fmt::format("{}: {}", paths.install_dir.string(), ec.message()));
  ::chmod(paths.install_dir.c_str(), 0755);
  auto program = read_whole(options.program);
  if (!program) return fail(std::move(program.error()).context("copy"));
  if (auto copied = write_file_replacing(paths.executable(), *program, 0755); !copied) {
    return fail(std::move(copied.error()).context("copy"));
  }

  fs::create_directories(paths.data_dir.parent_path(), ec);
  // An existing folder is accepted here; the chmod and chown that follow give it the same mode and
  // owner as a new one.
  if (::mkdir(paths.data_dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_text(errno));
  // Root's alone: the device key and the agent's settings live here.
  if (::chmod(paths.data_dir.c_str(), 0700) != 0) return fail(os_text(errno));
  if (::geteuid() == 0 && ::chown(paths.data_dir.c_str(), 0, 0) != 0) return fail(os_text(errno));

  for (const char* name : kIdentityFiles) {
    if (options.user_data_dir.empty()) break;
    auto copied = copy_identity_file(options.user_data_dir / name, paths.data_dir / name, options.user_uid);
    if (!copied) return fail(std::move(copied.error()).context(name));
  }
  ::unlink((paths.data_dir / "host.json").c_str());

  fs::create_directories(paths.unit_file.parent_path(), ec);
  if (ec) return fail(fmt::format("{}: {}", paths.unit_file.parent_path().string(), ec.message()));
  if (auto unit = write_file_replacing(paths.unit_file, service_unit_text(paths), 0644); !unit) {
    return fail(std::move(unit.error()).context(paths.unit_file.string()));
  }
  // systemd must reread its unit files before it can enable the one just written. As the unit is
  // Type=notify, starting it waits for the service's READY=1, so a failed start is reported here.
  if (auto reload = run_tool_checked({options.systemctl, "daemon-reload"}); !reload) return reload;
  return run_tool_checked({options.systemctl, "enable", "--now", std::string(kServiceUnitName)});
}

Result<void> uninstall_service(const InstallOptions& options) {
  const ServicePaths& paths = options.paths;
  std::error_code ec;
  // Without a unit file there is nothing to stop, and only the folders are removed.
  if (fs::exists(paths.unit_file, ec)) {
    // Stops the service (and with it the host agent) and removes its enablement; a
    // failure leaves everything in place.
    if (auto disabled = run_tool_checked({options.systemctl, "disable", "--now", std::string(kServiceUnitName)});
        !disabled) {
      return disabled;
    }
    if (::unlink(paths.unit_file.c_str()) != 0 && errno != ENOENT) {
      return fail(fmt::format("{}: {}", paths.unit_file.string(), os_text(errno)));
    }
    (void)run_tool({options.systemctl, "daemon-reload"});
  }
  // Up to ten tries, half a second apart, about five seconds in all; the loop ends early once the
  // folder is gone.
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (remove_tree(paths.install_dir) || !fs::exists(paths.install_dir, ec)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  (void)remove_tree(paths.data_dir);
  (void)remove_tree(paths.run_dir);
  return {};
}

}  // namespace kestro
