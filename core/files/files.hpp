#pragma once
// The "files" data channel of a session: files from the viewer (files_channel_task),
// host files to the viewer (send_file_task), folder listings, and the relay of file
// events to the engine.
//
// The session's one call is spawn_file_tasks; the three tasks are public for tests
// and for sessions that wire them differently.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/async.hpp"
#include "files/download_paths.hpp"
#include "files/file_access.hpp"
#include "messages/messages.hpp"
#include "session_types/data_channel.hpp"
#include "session_types/events.hpp"
#include "session_types/session_queues.hpp"  // FileRequestQueue, FileEventQueue
#include "session_types/session_types.hpp"

namespace kestro {

// Host-to-viewer chunks are at most this long.
inline constexpr std::size_t kFileChunkSize = 15'360;
// Progress is reported at most once per this many bytes.
inline constexpr std::uint64_t kFileProgressStep = 262'144;
// Sending pauses while more than the high mark waits in the channel's buffer, until
// it is down to the low mark, so a large file never piles up in memory.
inline constexpr std::size_t kSendBufferHigh = 1 << 20;
inline constexpr std::size_t kSendBufferLow = 256 << 10;

inline constexpr const char* kFilesNotAllowed = "File transfer is not allowed in this session";

// The file being received; the task holds none or one.
struct IncomingTransfer {
  std::string name;   // the begin message's name as given (or "file")
  IncomingFile file;  // open for writing, owned; named once whole
  std::optional<std::string> clip;
  std::uint64_t total = 0;
  std::uint64_t done = 0;
  std::uint64_t last_progress = 0;
};

// The viewer's "cancel" of the host file it is receiving, passed from the channel task
// (which reads every viewer message) to the sender. Shared by the two tasks, which may
// run on different threads.
class SendCancel {
 public:
  void request(std::string reason) {
    std::lock_guard lock(mutex_);
    reason_ = std::move(reason);
  }
  // The reason of a cancel since the last call, if any.
  std::optional<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(reason_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> reason_;
};

// Reads everything the viewer sends on the channel until it closes: "begin", binary
// chunks, "end", "cancel", "ls" and "get". A "cancel" while no file is arriving is the
// viewer giving up the host file being sent to it: it goes to send_cancel. access:
// where file work runs (null: the blocking pool with the process's rights).
awaitable<void> files_channel_task(std::shared_ptr<DataChannel> channel, std::shared_ptr<CaptureTarget> capture_target,
                                   std::shared_ptr<FileRequestQueue> file_requests,
                                   std::shared_ptr<FileEventQueue> file_events,
                                   std::shared_ptr<FileAccess> access = nullptr,
                                   std::shared_ptr<SendCancel> send_cancel = nullptr);

// Sends the queued host files, one at a time, until file_requests is closed. A cancel
// on send_cancel stops the file being sent.
awaitable<void> send_file_task(std::shared_ptr<DataChannel> channel, std::shared_ptr<FileRequestQueue> file_requests,
                               std::shared_ptr<FileEventQueue> file_events,
                               std::shared_ptr<FileAccess> access = nullptr,
                               std::shared_ptr<SendCancel> send_cancel = nullptr);

// Passes every file event to the engine as the SessionEvent file variant until
// file_events is closed.
awaitable<void> file_event_relay_task(std::shared_ptr<FileEventQueue> file_events, SessionEventSender session_events,
                                      std::string sid);

// Starts the three tasks of a session's files channel. identity: the signed-in user
// whose rights file work takes when the host runs as root (none: the process's own).
// When the channel task ends (the channel closed), file_requests is closed once the
// paths already queued are served; file_events is closed once both file tasks have
// ended and every event has been relayed.
struct FileTaskParams {
  std::shared_ptr<DataChannel> channel;
  std::shared_ptr<CaptureTarget> capture_target;
  std::shared_ptr<FileRequestQueue> file_requests;
  std::shared_ptr<FileEventQueue> file_events;
  SessionEventSender session_events;
  std::string sid;
  std::optional<FileIdentity> identity;
  // Set when the host must do no file work at all: every request of the viewer is
  // answered with it, and host files are not sent.
  std::optional<Error> refusal;
  // Set when the rights may change while the session runs: identity and refusal then
  // come from here, before each job.
  std::shared_ptr<const FileRightsSource> rights;
};
void spawn_file_tasks(asio::any_io_executor executor, FileTaskParams params);

}  // namespace kestro
