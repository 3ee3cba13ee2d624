#pragma once
// The texts the command bodies answer or show themselves. Where a text names a system
// facility it names the one Kestro uses here: pkexec (polkit) for administrator rights,
// the Kestro systemd service for full control, the desktop's file manager for folders.
// The page dictionary translates the same English keys.

#include <string_view>

#include "agent/elevation.hpp"

namespace kestro::desktop::texts {

// Files
inline constexpr std::string_view kOnlyFilesCanBeSent = "Only files can be sent";
inline constexpr std::string_view kExpectedBinaryBody = "expected binary body";
inline constexpr std::string_view kFileReceived = "File received";
inline constexpr std::string_view kSavedToDownloads = "{name} saved to Downloads/Kestro";
// open_folder when no file manager and no xdg-open program opened anything; the place
// follows on the answer's second line.
inline constexpr std::string_view kNoFileManagerOpened = "No file manager could open the folder. It is here:";

// Settings
inline constexpr std::string_view kUseAtLeast8Characters = "Use at least 8 characters";
inline constexpr std::string_view kServerNeedsWss =
    "Use a wss:// address: unencrypted ws:// is only allowed for a server on this computer (loopback)";

// Full control (the Kestro systemd service)
inline constexpr std::string_view kCannotElevateForService =
    "This user account isn't an administrator, so Kestro can't install its service.";
inline constexpr std::string_view kServiceNotInstalled =
    "The Kestro service couldn't be installed. Details are in kestro.log.";
inline constexpr std::string_view kServiceNotRemoved = "The Kestro service couldn't be removed.";
inline constexpr std::string_view kServiceInstalledLog = "service installed; restarting";
inline constexpr std::string_view kServiceRemovedLog = "service removed; restarting";

// Admin mode: Linux has no elevated scheduled task, and a root window on the user's X
// display takes synthetic input like any other, so there is nothing to switch on.
inline constexpr std::string_view kAdminModeUnavailable =
    "Admin mode isn't available on Linux: windows that run as root on this desktop can already be controlled. "
    "Turn on Full control (the Kestro systemd service) to reach the login screen.";

}  // namespace kestro::desktop::texts
