#include "session/session_wiring.hpp"

#include "capture/capture_thread.hpp"
#include "capture/monitors.hpp"

namespace kestro {

SessionModules default_session_modules() {
  SessionModules modules;
  modules.monitor_rect = [](std::uint64_t index) { return capture::monitor_rect(index); };
  modules.capture_thread_main = [](CaptureThreadArgs args) {
    capture::capture_thread_main(std::move(args.stop_flag), std::move(args.settings), std::move(args.target),
                                 std::move(args.frames), args.video);
  };
  return modules;
}

std::shared_ptr<SessionFactory> make_session_factory(asio::any_io_executor ex, SessionTuning tuning) {
  return make_webrtc_session_factory(ex, default_session_modules(), tuning);
}

}  // namespace kestro
