#pragma once
// The per-session records that create_peer_session makes and hands to the channel
// tasks of the control, clipboard and file modules.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/async.hpp"
#include "messages/messages.hpp"
#include "session_types/capture_types.hpp"
#include "session_types/data_channel.hpp"
#include "session_types/events.hpp"
#include "session_types/last_clip_text.hpp"
#include "session_types/session_types.hpp"

namespace kestro {

// Host files to send to the viewer (the engine's send_file and the viewer's "get").
using FileRequestQueue = Channel<std::filesystem::path>;
// File events on their way to the engine.
using FileEventQueue = Channel<FileEvent>;
// Encoded frames from the capture thread to the video task; capacity 4, and the
// capture thread only ever try_send()s.
using EncodedFrameChannel = Channel<EncodedSample>;
inline constexpr std::size_t kEncodedFrameChannelCapacity = 4;

using StopFlag = std::atomic<bool>;

// Everything the session's tasks share, as create_peer_session builds it.
struct SessionContext {
  asio::any_io_executor executor;
  std::string sid;
  std::shared_ptr<StopFlag> stop_flag;
  std::shared_ptr<VideoSettings> video_settings;
  std::shared_ptr<CaptureTarget> capture_target;
  std::shared_ptr<LastClipText> last_clip_text;
  std::shared_ptr<DataChannel> control;  // "input"
  std::shared_ptr<DataChannel> files;    // "files"; null until it is created
  std::shared_ptr<FileRequestQueue> file_requests;
  std::shared_ptr<FileEventQueue> file_events;
  SessionEventSender session_events;
  SignalSender signal;
  VideoConfig video;
  std::uint32_t ssrc = 0;  // the video track's
};

}  // namespace kestro
