#pragma once
// Clipboard sync between the host's X11 CLIPBOARD selection and the viewer.
//
// Entry points for the session and control modules:
//   - apply_viewer_clip: the control channel's "clip" handler awaits it with the
//     viewer's text while the session's clipboard flag is on.
//   - clipboard_watch_task: one per session; polls every 400 ms and sends "clip" and
//     "clipfiles" on the control channel.
//   - write_clipboard_files: the file channel puts a received clipboard group on the
//     host clipboard (blocking; run it on the blocking pool).
// All clipboard access goes through one process-wide X11 thread (x11_clipboard.hpp).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "channels/channels.hpp"
#include "common/async.hpp"
#include "session_types/data_channel.hpp"
#include "session_types/last_clip_text.hpp"
#include "session_types/session_types.hpp"

namespace kestro {

// Clipboard text is limited to this many bytes of UTF-8 in both directions.
inline constexpr std::size_t kClipboardTextLimit = 524'288;
// At most this many names of a clipboard file list are read and announced.
inline constexpr std::size_t kClipboardFilesLimit = 200;

// ---- Platform operations (blocking; run them on the blocking pool) ----

// The clipboard's text as valid UTF-8; none when it holds no text or cannot be read.
// A text longer than max_bytes is not transferred: it reads as none and sets
// *too_large.
std::optional<std::string> read_clipboard_text(std::size_t max_bytes = 16 << 20, bool* too_large = nullptr);
// Changes of the clipboard's owner so far (see X11Clipboard::owner_changes): the
// clipboard holds nothing new while the value stays the same.
std::uint64_t clipboard_owner_changes();
// Makes the host own the clipboard with this text; false when that failed.
bool write_clipboard_text(const std::string& text);
// The clipboard's file list (at most the first 200 names), or none.
std::optional<std::vector<std::filesystem::path>> read_clipboard_files();
// Puts the paths on the clipboard as a file list; on success they become
// last_written_files(). False when the clipboard could not be taken.
bool write_clipboard_files(const std::vector<std::filesystem::path>& paths);

// The file list the host last put on its clipboard itself (process-wide).
std::vector<std::filesystem::path> last_written_files();

// The "clipfiles" entry {dir, name, path, size} of one path, or none when its
// metadata cannot be read or it has no last component.
std::optional<channels::control_to_viewer::ClipFile> clip_file_entry(const std::filesystem::path& path);
// {"files":[entries],"t":"clipfiles"}, paths without an entry left out.
nlohmann::json clipfiles_message(const std::vector<std::filesystem::path>& paths);

// ---- Session operations ----

// The "clip" messages that carry text to a peer taking messages of at most limit bytes:
// {"t":"clip","text":...} when it fits, else {"part":k,"parts":n,"t":"clip","text":piece}
// for k from 1 to n, cut between characters. Empty when not even one character fits.
std::vector<std::string> clip_messages(const std::string& text, std::size_t limit);

// Joins the parts of a long "clip" text from the viewer, at most kClipboardTextLimit
// bytes in all.
class ClipParts {
 public:
  // The whole text once this message completes one (a "clip" without parts is whole by
  // itself); none while parts are missing. A part out of order, or one that takes the
  // text over the limit, drops what was gathered.
  std::optional<std::string> add(const channels::control_to_host::Clip& message);
  // The same from a document's "text", "part" and "parts".
  std::optional<std::string> add(const nlohmann::json& message);

 private:
  std::string text_;
  std::size_t next_ = 0;  // the part expected next; 0: none
  std::size_t parts_ = 0;
};

// Applies a viewer's "clip" text: a text over the limit is dropped; otherwise it is
// remembered in last_clip_text (so it is not sent back) and written to the host
// clipboard. Never fails.
awaitable<void> apply_viewer_clip(std::string text, LastClipText& last_clip_text);

// Watches the host clipboard every 400 ms while the clipboard flag is on, reading it
// only after a new owner took it and only as much text as can be sent, and sends
// {"t":"clip","text":...} and {"files":[...],"t":"clipfiles"} on the control channel.
// What is on the clipboard when it starts is never announced. Returns at the first
// round that finds stop_flag set.
awaitable<void> clipboard_watch_task(std::shared_ptr<DataChannel> control, std::shared_ptr<std::atomic<bool>> stop_flag,
                                     std::shared_ptr<LastClipText> last_clip_text,
                                     std::shared_ptr<CaptureTarget> capture_target);

}  // namespace kestro
