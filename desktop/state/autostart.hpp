#pragma once
// Start at sign-in: an XDG autostart entry ($XDG_CONFIG_HOME/autostart/kestro.desktop)
// that the desktop session runs when the user signs in. Whether it is on is held by the
// file alone, not by the settings.

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace kestro::desktop {

class XdgAutostart {
 public:
  // The entry starts program with arguments.
  XdgAutostart(std::filesystem::path entry_file, std::filesystem::path program, std::vector<std::string> arguments);

  // ~/.config/autostart/kestro.desktop starting this program with "--minimized".
  static XdgAutostart for_this_program();

  // Writes the entry atomically (the folder is created when missing).
  Result<void> enable() const;
  // Removes the entry; none is no error.
  Result<void> disable() const;
  bool is_enabled() const;

  const std::filesystem::path& entry_file() const { return entry_file_; }
  // The entry's exact text.
  std::string entry_text() const;

 private:
  std::filesystem::path entry_file_;
  std::filesystem::path program_;
  std::vector<std::string> arguments_;
};

// $XDG_CONFIG_HOME/autostart/kestro.desktop.
std::filesystem::path default_autostart_entry();

// One argument of an Exec line, quoted and escaped as the Desktop Entry Specification
// asks (also the string escapes of the value as a whole, and "%" doubled).
std::string desktop_exec_argument(std::string_view argument);

}  // namespace kestro::desktop
