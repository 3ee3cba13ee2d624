/*
 * Turns start at sign-in on and off by writing or removing one desktop entry file. The entry's
 * text is built from the program and its arguments, each escaped for the Exec line, and no other
 * state is kept.
 */
#include "desktop/state/autostart.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "common/file_io.hpp"
#include "common/xdg.hpp"

namespace kestro::desktop {

namespace fs = std::filesystem;

fs::path default_autostart_entry() { return xdg_config_home() / "autostart" / "kestro.desktop"; }

XdgAutostart::XdgAutostart(fs::path entry_file, fs::path program, std::vector<std::string> arguments)
    : entry_file_(std::move(entry_file)), program_(std::move(program)), arguments_(std::move(arguments)) {}

XdgAutostart XdgAutostart::for_this_program() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // Falls back to the bare name, left to be found through PATH.
  if (ec) self = "kestro";
  // A program with a data folder of its own starts at login with that folder: the same
  // identity, not the default folder's.
  if (const char* data = std::getenv("KESTRO_DATA_DIR"); data && *data) {
    // An Exec line has no syntax for setting variables, so env does it: /usr/bin/env
    // KESTRO_DATA_DIR=/data/k, then the program and "--minimized".
    return XdgAutostart(default_autostart_entry(), "/usr/bin/env",
                        {std::string("KESTRO_DATA_DIR=") + data, self.string(), "--minimized"});
  }
  return XdgAutostart(default_autostart_entry(), std::move(self), {"--minimized"});
}

std::string desktop_exec_argument(std::string_view argument) {
  // Inside the quotes: ", `, $ and \ take a backslash.
  std::string quoted = "\"";
  // This pass must come first, as the second one also escapes the backslashes it adds: a$b becomes
  // "a\$b" and then "a\\$b", and a single backslash ends up as four.
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // Then the value's own escapes; "%" starts a field code, so it is doubled.
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string XdgAutostart::entry_text() const {
  std::string exec = desktop_exec_argument(program_.string());
  // Quoted one by one, so a space inside an argument does not split it.
  for (const std::string& argument : arguments_) exec += " " + desktop_exec_argument(argument);
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Kestro\n"
         "Comment=Keeps this computer reachable for remote support\n"
         "Icon=kestro\n"
         "Exec=" +
         exec +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Result<void> XdgAutostart::enable() const {
  std::error_code ec;
  fs::create_directories(entry_file_.parent_path(), ec);
  // A folder that already exists sets no error.
  if (ec) return fail(Error::os_cause(ec.value()).context("creating " + entry_file_.parent_path().string()));
  return write_file_atomically(entry_file_, entry_text(), 0644);
}

Result<void> XdgAutostart::disable() const {
  std::error_code ec;
  fs::remove(entry_file_, ec);
  if (ec && ec.value() != ENOENT) return fail(Error::os_cause(ec.value()).context("removing " + entry_file_.string()));
  return {};
}

bool XdgAutostart::is_enabled() const {
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling symlink counts as enabled. The
  // content is not read, and a failed lookup counts as off.
  return fs::exists(fs::symlink_status(entry_file_, ec));
}

}  // namespace kestro::desktop
