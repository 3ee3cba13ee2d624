#pragma once
// The command bodies of session control, files, settings and full control, and the few
// operations the tray shares with them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/elevation.hpp"
#include "desktop/commands/dispatcher.hpp"
#include "desktop/commands/file_workers.hpp"

namespace kestro::desktop {

// ---- Session control ----

// accept_request, reject_request, end_session, set_input_paused, set_permissions,
// set_default_permissions, set_auto_accept, regenerate_password, send_chat, open_chat,
// copy_text and quit_app.
void add_session_control_bodies(CommandBodies& bodies);

// Stores auto_accept, and once settings.json is written mirrors it in the state, the
// tray's check item and the engine. The tray's item runs it too.
Result<void> set_auto_accept(AppState& state, bool enabled);

// ---- Files ----

struct FileCommandOptions {
  // Where received files go; empty: the download folder of this user.
  std::filesystem::path download_folder;
  // How long open_folder waits for the file manager's answer over D-Bus.
  std::uint64_t file_manager_timeout_usec = 3'000'000;
  // Where the bodies' disk and D-Bus work runs; none: default_file_workers().
  FileWorkers* workers = nullptr;
};

// file_meta, read_chunk, save_download, download_begin, download_write, download_finish,
// download_abort, send_file_path, pick_and_send_file, open_folder.
void add_file_bodies(CommandBodies& bodies, FileCommandOptions options = {});

// The last component of a path read the Windows way ("/" and "\" both separate, a
// drive or UNC prefix is no name); none for "..", an empty path, a bare drive or a root.
std::optional<std::string> file_name_part(std::string_view path);

// At most this much comes back from one read_chunk.
inline constexpr std::uint32_t kReadChunkCap = 4 * 1024 * 1024;
Result<std::vector<std::uint8_t>> read_file_chunk(const std::filesystem::path& path, std::uint64_t offset,
                                                  std::uint32_t length);

// The name save_download stores a received file under, from its "x-name" header.
std::string received_file_name(const std::optional<std::string>& header);
// Writes bytes to a new file in folder (created when missing) under name, or the first
// free "stem (k).ext"; never through a link and never over anything that exists. The file
// is named only once it is whole.
Result<std::filesystem::path> save_received_file(const std::filesystem::path& folder, const std::string& name,
                                                 std::span<const std::uint8_t> bytes);

// ---- Settings, account and support ----

// save_settings, set_theme, set_language, set_unattended, set_autostart, set_account,
// set_account_link, set_account_trust, join_support.
void add_settings_bodies(CommandBodies& bodies);

// Start at sign-in on or off through the shell; then the state and the tray's check
// item follow. The tray's item runs it too.
Result<void> set_autostart(Shell& app, AppState& state, bool enabled);

// A support code, or a link that carries one (".../s/CODE"), as the bare lower-case
// code; may be empty.
std::string parse_support_code(std::string_view text);

// None when the server address may be stored; else why not (ws:// to a host that is
// not this computer).
std::optional<std::string> server_address_refusal(std::string_view server);

// ---- Full control and admin mode ----

struct ElevationOptions {
  ElevationTool tool;                       // pkexec and this program
  std::function<bool()> service_installed;  // empty: the systemd unit's state
};

// set_full_control, set_admin_mode.
void add_elevation_bodies(CommandBodies& bodies, ElevationOptions options = {});

// Every body of this header, with the default options but the file workers given.
void add_command_bodies(CommandBodies& bodies, FileWorkers* file_workers = nullptr);

}  // namespace kestro::desktop
