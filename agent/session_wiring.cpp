/*
 * Fills the WebRTC session's table of callbacks with the real capture, control, clipboard and file
 * modules and builds the factory from it. The control and file callbacks copy what their tasks
 * need out of the SessionContext and start them on the context's executor; the control tasks are
 * spawned detached, so nothing here waits for them. Capture is different: its callback runs the
 * module's main function directly on the calling thread.
 */
#include "agent/session_wiring.hpp"

#include <boost/asio/detached.hpp>

#include "capture/capture_thread.hpp"
#include "capture/monitors.hpp"
#include "clipboard/clipboard.hpp"
#include "control/control.hpp"
#include "files/files.hpp"

namespace kestro {

SessionModules default_session_modules(SessionWiringOptions options) {
  SessionModules modules;
  modules.monitor_rect = [](std::uint64_t index) { return capture::monitor_rect(index); };
  modules.start_control_tasks = [](const SessionContext& ctx) {
    asio::co_spawn(ctx.executor,
                   clipboard_watch_task(ctx.control, ctx.stop_flag, ctx.last_clip_text, ctx.capture_target),
                   asio::detached);
    control::InputChannelParams input;
    input.channel = ctx.control;
    input.target = ctx.capture_target;
    input.video = ctx.video_settings;
    input.last_clip_text = ctx.last_clip_text;
    input.events = ctx.session_events;
    input.sid = ctx.sid;
    asio::co_spawn(ctx.executor, control::input_channel_handler(std::move(input)), asio::detached);
    control::CursorTaskParams cursor;
    cursor.channel = ctx.control;
    cursor.stop_flag = ctx.stop_flag;
    cursor.target = ctx.capture_target;
    asio::co_spawn(ctx.executor, control::cursor_task(std::move(cursor)), asio::detached);
  };
  // The closure owns these three, since options is gone once this function returns.
  modules.start_file_tasks = [identity = std::move(options.file_identity), refusal = std::move(options.file_refusal),
                              rights = std::move(options.file_rights)](const SessionContext& ctx) {
    FileTaskParams files;
    files.channel = ctx.files;
    files.capture_target = ctx.capture_target;
    files.file_requests = ctx.file_requests;
    files.file_events = ctx.file_events;
    files.session_events = ctx.session_events;
    files.sid = ctx.sid;
    // Copied, not moved: a later call, for another session, must find the captured values still
    // set.
    files.identity = identity;
    files.refusal = refusal;
    files.rights = rights;
    spawn_file_tasks(ctx.executor, std::move(files));
  };
  modules.perms_message = [](const CaptureTarget& target) { return control::perms_message(target); };
  modules.capture_thread_main = [](CaptureThreadArgs args) {
    // This options is the capture module's own; the wiring options of the enclosing function are
    // not captured here.
    capture::CaptureOptions options;
    options.send = std::move(args.send);
    capture::capture_thread_main(std::move(args.stop_flag), std::move(args.settings), std::move(args.target),
                                 std::move(args.frames), args.video, std::move(options));
  };
  return modules;
}

std::shared_ptr<SessionFactory> make_session_factory(asio::any_io_executor ex, SessionWiringOptions options,
                                                     SessionTuning tuning) {
  return make_webrtc_session_factory(ex, default_session_modules(std::move(options)), tuning);
}

}  // namespace kestro
