/*
 * Describes each command as constant data: its name, the page arguments to decode, what is
 * injected and where it runs. The dispatcher finds a row by name, walks its argument specs in
 * order to decode the payload, then runs the body at once or posts it as a task. CommandBodies
 * looks names up here too, so a body can only be registered for a name that has a row. Nothing
 * changes at run time, so any thread may read the rows without a lock.
 */
#include "desktop/commands/command_table.hpp"

namespace kestro::desktop {

namespace {

using T = ArgType;

// The rows keep spans over these arrays, so the arrays need static storage. Their order is the
// decoding order: with both "sid" and "input" wrong, the page hears about "sid".
constexpr ArgSpec kAccept[] = {{"sid", T::String}, {"input", T::Bool}, {"files", T::Bool}, {"clipboard", T::Bool}};
constexpr ArgSpec kSid[] = {{"sid", T::String}};
constexpr ArgSpec kPaused[] = {{"paused", T::Bool}};
constexpr ArgSpec kPerms[] = {{"input", T::Bool}, {"files", T::Bool}, {"clipboard", T::Bool}};
constexpr ArgSpec kEnabled[] = {{"enabled", T::Bool}};
constexpr ArgSpec kText[] = {{"text", T::String}};
constexpr ArgSpec kSessionArgs[] = {{"args", T::SessionArgs}};
constexpr ArgSpec kPath[] = {{"path", T::String}};
constexpr ArgSpec kReadChunk[] = {{"path", T::String}, {"offset", T::U64}, {"len", T::U32}};
// For an optional string, a missing key and a JSON null both decode to an empty optional; any
// other type that is not a string is still an error.
constexpr ArgSpec kOptionalPath[] = {{"path", T::OptionalString}};
constexpr ArgSpec kSaveSettings[] = {{"server", T::String}, {"fps", T::U32}, {"bitrateKbps", T::U32}};
constexpr ArgSpec kTheme[] = {{"theme", T::String}};
constexpr ArgSpec kLanguage[] = {{"language", T::String}, {"resolved", T::String}};
constexpr ArgSpec kOptionalPassword[] = {{"password", T::OptionalString}};
constexpr ArgSpec kAccount[] = {{"token", T::OptionalString}, {"email", T::OptionalString}};
constexpr ArgSpec kJoinSupport[] = {{"code", T::OptionalString}, {"note", T::OptionalString}};
constexpr ArgSpec kSavePassword[] = {{"id", T::String}, {"password", T::String}};
constexpr ArgSpec kId[] = {{"id", T::String}};
constexpr ArgSpec kDownloadBegin[] = {{"name", T::String}, {"size", T::U64}};

// With no specs the decoding loop never looks at the payload. That is what lets download_write and
// save_download arrive with raw bytes, which a row with arguments refuses.
constexpr std::span<const ArgSpec> none() { return {}; }

constexpr RunsOn Main = RunsOn::Main;
constexpr RunsOn Task = RunsOn::Task;

// Lookup takes the first match, so a name must appear once; the order of rows has no other effect.
const CommandRow kTable[] = {
    // Session control
    {"accept_request", kAccept, kInjectState, Main},
    {"reject_request", kSid, kInjectState, Main},
    {"end_session", none(), kInjectState, Main},
    {"set_input_paused", kPaused, kInjectState, Main},
    {"set_permissions", kPerms, kInjectState, Main},
    {"set_default_permissions", kPerms, kInjectState, Main},
    {"set_auto_accept", kEnabled, kInjectState, Main},
    {"regenerate_password", none(), kInjectState, Main},
    {"send_chat", kText, kInjectState, Main},
    {"open_chat", none(), kInjectApp, Main},
    {"get_state", none(), kInjectState, Main},
    {"copy_text", kText, kInjectApp, Main},
    {"quit_app", none(), kInjectApp, Main},
    // Session windows, session bar
    {"open_session", kSessionArgs, kInjectApp, Task},
    {"take_session", none(), kInjectWindow | kInjectPending | kInjectState, Main},
    {"open_sessions", none(), kInjectApp, Main},
    {"set_host_bar", kEnabled, kInjectApp, Task},
    // Files
    {"send_file_path", kPath, kInjectState, Main},
    {"pick_and_send_file", none(), kInjectApp, Task},
    {"file_meta", kPath, kInjectNone, Main},
    {"read_chunk", kReadChunk, kInjectNone, Main},
    {"save_download", none(), kInjectRawPayload | kInjectApp, Main},
    {"download_begin", kDownloadBegin, kInjectNone, Main},
    {"download_write", none(), kInjectRawPayload, Main},
    {"download_finish", kId, kInjectApp, Main},
    {"download_abort", kId, kInjectNone, Main},
    {"open_folder", kOptionalPath, kInjectNone, Main},
    // Settings, account and support
    {"save_settings", kSaveSettings, kInjectState, Main},
    {"set_theme", kTheme, kInjectState, Main},
    {"set_language", kLanguage, kInjectState, Main},
    {"set_unattended", kOptionalPassword, kInjectState, Main},
    {"set_autostart", kEnabled, kInjectApp | kInjectState, Main},
    {"set_account", kAccount, kInjectState, Main},
    {"set_account_link", kEnabled, kInjectState, Main},
    {"set_account_trust", kEnabled, kInjectState, Main},
    {"join_support", kJoinSupport, kInjectState, Main},
    // Full control and admin mode
    {"set_full_control", kEnabled, kInjectApp, Task},
    {"set_admin_mode", kEnabled, kInjectApp, Task},
    // Saved passwords, updates
    {"save_password", kSavePassword, kInjectNone, Main},
    {"get_saved_password", kId, kInjectNone, Main},
    {"forget_password", kId, kInjectNone, Main},
    {"saved_password_ids", none(), kInjectNone, Main},
    {"check_for_updates", none(), kInjectApp, Task},
};

// Adding or removing a row means changing this count, and the one stated in the header, with it.
static_assert(std::size(kTable) == 43);

}  // namespace

std::span<const CommandRow> command_table() { return kTable; }

// A linear scan behind a length check. The bounds come from the names: "quit_app" has 8 bytes,
// "regenerate_password" 19 and "set_default_permissions" 23. A new name of, say, 21 bytes would
// never be found until the check is widened, and registering its body would panic. The returned
// pointer stays valid for the whole run, which posted tasks rely on.
const CommandRow* find_command(std::string_view name) {
  // Names are 8 to 19 or 23 bytes long; anything else cannot match.
  if (name.size() < 8 || (name.size() > 19 && name.size() != 23)) return nullptr;
  for (const CommandRow& row : kTable)
    if (row.name == name) return &row;
  return nullptr;
}

}  // namespace kestro::desktop
