#pragma once
// The program's session: the WebRTC session wired to the real capture, control,
// clipboard and file modules. The engine builds its SessionFactory here.

#include <memory>

#include "common/async.hpp"
#include "session/webrtc_session.hpp"

namespace kestro {

SessionModules default_session_modules();

// The SessionFactory the program uses; the session's tasks run on ex.
std::shared_ptr<SessionFactory> make_session_factory(asio::any_io_executor ex, SessionTuning tuning = {});

}  // namespace kestro
