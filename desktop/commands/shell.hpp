#pragma once
// What the commands need of the desktop shell (the "application handle"). The Qt shell
// implements it; tests use a fake. Every call may come from any thread; the shell
// carries window work over to its GUI thread itself, without making the caller wait.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kestro::desktop {

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends the page event with its JSON payload to one window (by label), or to every
  // window when to_window is none.
  virtual void emit(std::string_view event, std::string payload_json, std::optional<std::string> to_window) = 0;

  // Puts text on the system clipboard; the error is the clipboard service's text.
  virtual Result<void> write_clipboard_text(std::string_view text) = 0;

  // The native open-file dialog. Returns at once; chosen gets the path, or none when the
  // user cancels (or the program ends meanwhile), on the thread the dialog ran on.
  virtual void pick_file(std::function<void(std::optional<std::filesystem::path>)> chosen) = 0;

  // Shows, un-minimises and focuses the window "main" when it exists.
  virtual void show_main_window() = 0;

  // Ends the application with this exit code through the shell's exit handling.
  virtual void exit(int code) = 0;

  // Starts this program again with this process's arguments, then ends this process.
  virtual void restart() = 0;

  // One desktop notification with exactly these texts; a failure is ignored.
  virtual void show_notification(std::string_view title, std::string_view body) = 0;

  // Start at sign-in (the XDG autostart entry, started with "--minimized") on or off;
  // the error is the autostart service's text.
  virtual Result<void> set_autostart(bool enabled) = 0;
};

}  // namespace kestro::desktop
