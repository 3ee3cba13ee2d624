// The real session against an in-process viewer (a second webrtcbin) over loopback.
#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "session/gst_data_channel.hpp"
#include "session/webrtc_session.hpp"
#include "synthetic_h264.hpp"
#include "test_viewer.hpp"
#include "test_wait.hpp"

namespace kestro::testing {
// Tells the hang watchdog (hang_watchdog.cpp) that a long test is still moving.
void note_progress();
}  // namespace kestro::testing

namespace kestro {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using testing::eventually;
using testing::run;

struct Host {
  asio::thread_pool pool{2};
  asio::any_io_executor ex = pool.get_executor();
  std::shared_ptr<Channel<std::string>> signal = std::make_shared<Channel<std::string>>(ex, kUnbounded);
  std::shared_ptr<SessionEventChannel> events = std::make_shared<SessionEventChannel>(ex, kUnbounded);
  std::shared_ptr<testing::CaptureCounters> capture = std::make_shared<testing::CaptureCounters>();
  std::atomic<int> control_tasks{0};
  std::atomic<int> file_tasks{0};
  std::shared_ptr<DataChannel> control, files;
  std::shared_ptr<VideoSettings> settings;
  std::function<void(CaptureThreadArgs)> capture_override;

  SessionModules modules() {
    SessionModules m;
    m.monitor_rect = [](std::uint64_t index) -> Result<MonitorRect> {
      if (index >= 2) return fail(fmt::format("monitor {} not found ({} available)", index, 2));
      return MonitorRect{0, 0, 640, 360};
    };
    m.start_control_tasks = [this](const SessionContext& ctx) {
      EXPECT_TRUE(ctx.control);
      EXPECT_FALSE(ctx.files);  // "files" comes after the control tasks
      control = ctx.control;
      settings = ctx.video_settings;
      ++control_tasks;
    };
    m.start_file_tasks = [this](const SessionContext& ctx) {
      EXPECT_TRUE(ctx.files && ctx.file_requests && ctx.file_events);
      files = ctx.files;
      ++file_tasks;
    };
    m.capture_thread_main = capture_override ? capture_override : testing::synthetic_capture({}, capture);
    return m;
  }

  PeerSessionParams params(std::uint64_t monitor = 0) {
    PeerSessionParams p;
    p.sid = "sid-1";
    p.signal = SignalSender(signal);
    p.session_events = SessionEventSender(events);
    p.ice_servers = json::array();
    p.perms = Permissions{true, true, false};
    // 3000 kbit/s: the estimate starts at 4000 and the estimator at 3000, so the first
    // applied estimate shows.
    p.video = VideoConfig{monitor, 30, 3000, false, false};
    return p;
  }

  std::vector<json> take_signals() { return testing::take_json_messages(*signal); }

  int closed_events() {
    int n = 0;
    while (events->try_receive([&](boost::system::error_code ec, SessionEvent ev) {
      if (!ec && std::holds_alternative<session_event::Closed>(ev.body)) ++n;
    })) {
    }
    return n;
  }

  ~Host() { pool.join(); }
};

// Offer/answer and candidates both ways until the viewer sees both channels open.
struct Connected {
  Host host;
  std::shared_ptr<PeerSession> session;
  testing::TestViewer viewer;
  std::vector<json> signals;

  explicit Connected(SessionTuning tuning = {}, std::function<void(CaptureThreadArgs)> capture = {},
                     std::optional<std::size_t> viewer_max_message_size = std::nullopt) {
    host.capture_override = std::move(capture);
    auto factory = make_webrtc_session_factory(host.ex, host.modules(), tuning);
    auto created = run(host.ex, factory->create_peer_session(host.params()));
    EXPECT_TRUE(created) << (created ? "" : created.error().to_string());
    if (!created) return;
    session = *created;
    EXPECT_TRUE(eventually([&] {
      for (auto& m : host.take_signals()) signals.push_back(m);
      return !signals.empty();
    }));
    std::string answer = viewer.answer(signals.at(0).at("sdp").get<std::string>(), viewer_max_message_size);
    EXPECT_TRUE(run(host.ex, session->apply_answer(answer)));
    std::size_t applied = 1;
    eventually([&] {
      for (auto& m : host.take_signals()) signals.push_back(m);
      for (; applied < signals.size(); ++applied) {
        viewer.add_remote_candidate(0, signals[applied]["candidate"]["candidate"].get<std::string>());
      }
      for (auto& c : viewer.take_candidates()) {
        (void)run(host.ex, session->add_ice_candidate(json{{"candidate", c}, {"sdpMLineIndex", 0}}));
      }
      return viewer.channel_open("input") && viewer.channel_open("files");
    });
  }

  ~Connected() {
    if (session) run(host.ex, session->close());
  }
};

TEST(PeerSession, BadMonitorIndexBuildsNothing) {
  Host host;
  auto factory = make_webrtc_session_factory(host.ex, host.modules());
  auto created = run(host.ex, factory->create_peer_session(host.params(3)));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().to_string(), "monitor 3 not found (2 available)");
  EXPECT_TRUE(host.take_signals().empty());
  EXPECT_EQ(host.control_tasks, 0);
}

TEST(PeerSession, ClosedSignallingQueueFailsWithoutAnOffer) {
  Host host;
  host.signal->close();
  auto factory = make_webrtc_session_factory(host.ex, host.modules());
  auto created = run(host.ex, factory->create_peer_session(host.params()));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().to_string(), "channel closed");
}

TEST(PeerSession, OfferThenCandidates) {
  Host host;
  auto factory = make_webrtc_session_factory(host.ex, host.modules());
  auto created = run(host.ex, factory->create_peer_session(host.params()));
  ASSERT_TRUE(created) << created.error().to_string();
  EXPECT_EQ(host.control_tasks, 1);
  EXPECT_EQ(host.file_tasks, 1);

  std::vector<json> signals;
  ASSERT_TRUE(eventually([&] {
    for (auto& m : host.take_signals()) signals.push_back(m);
    return signals.size() >= 2;
  }));
  const json& offer = signals[0];
  EXPECT_EQ(offer["type"], "offer");
  EXPECT_EQ(offer["sid"], "sid-1");
  std::string sdp = offer["sdp"];

  std::smatch m;
  ASSERT_TRUE(std::regex_search(sdp, m, std::regex("m=video [0-9]+ [A-Z/]+ ([0-9 ]+)\r\n")));
  EXPECT_TRUE(m[1].str().starts_with("102")) << m[1];
  EXPECT_NE(sdp.find("a=rtpmap:102 H264/90000\r\n"), std::string::npos);
  EXPECT_NE(sdp.find("a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"),
            std::string::npos)
      << sdp;
  auto nack = sdp.find("a=rtcp-fb:102 nack\r\n");
  auto pli = sdp.find("a=rtcp-fb:102 nack pli\r\n");
  auto fir = sdp.find("a=rtcp-fb:102 ccm fir\r\n");
  auto twcc = sdp.find("a=rtcp-fb:102 transport-cc\r\n");
  ASSERT_NE(nack, std::string::npos) << sdp;
  ASSERT_NE(pli, std::string::npos);
  ASSERT_NE(fir, std::string::npos);
  ASSERT_NE(twcc, std::string::npos);
  EXPECT_LT(nack, pli);
  EXPECT_LT(pli, fir);
  EXPECT_LT(fir, twcc);
  EXPECT_NE(sdp.find("transport-wide-cc-extensions-01"), std::string::npos);
  EXPECT_NE(sdp.find("a=sendrecv\r\n"), std::string::npos);
  // One bundle holding the video and the data section.
  ASSERT_TRUE(std::regex_search(sdp, m, std::regex("a=group:BUNDLE (\\S+) (\\S+)\r\n"))) << sdp;
  auto video_at = sdp.find("m=video"), data_at = sdp.find("m=application ");
  ASSERT_NE(data_at, std::string::npos);
  EXPECT_NE(sdp.find("a=mid:" + m[1].str() + "\r\n", video_at), std::string::npos);
  EXPECT_NE(sdp.find("a=mid:" + m[2].str() + "\r\n", data_at), std::string::npos);
  EXPECT_NE(sdp.find("webrtc-datachannel"), std::string::npos);
  EXPECT_NE(sdp.find("msid:kestro screen"), std::string::npos) << sdp;
  EXPECT_EQ(sdp.find("webrtctransceiver"), std::string::npos);

  for (std::size_t i = 1; i < signals.size(); ++i) {
    const json& ice = signals[i];
    EXPECT_EQ(ice["type"], "ice");
    EXPECT_EQ(ice["sid"], "sid-1");
    ASSERT_EQ(ice["candidate"].size(), 4u) << ice.dump();
    EXPECT_TRUE(ice["candidate"]["candidate"].get<std::string>().starts_with("candidate:"));
    EXPECT_EQ(ice["candidate"]["sdpMLineIndex"], 0);
    EXPECT_TRUE(ice["candidate"]["sdpMid"].is_null());
    EXPECT_TRUE(ice["candidate"]["usernameFragment"].is_null());
  }
  run(host.ex, (*created)->close());
}

TEST(PeerSession, ChannelsVideoKeyframesAndVanishingViewer) {
  Connected c;
  ASSERT_TRUE(c.session);
  // The host made "input" first, then "files"; both open on both sides.
  EXPECT_EQ(c.viewer.channel_labels(), (std::vector<std::string>{"input", "files"}));
  ASSERT_TRUE(c.host.control && c.host.files);
  EXPECT_TRUE(run(c.host.ex, c.host.control->wait_open()));
  EXPECT_TRUE(run(c.host.ex, c.host.files->wait_open()));

  // Both directions, text and binary.
  EXPECT_TRUE(run(c.host.ex, c.session->send_chat("hello")));
  ASSERT_TRUE(eventually([&] { return !c.viewer.texts("input").empty(); }));
  EXPECT_EQ(c.viewer.texts("input")[0], R"({"t":"chat","text":"hello"})");
  std::vector<std::uint8_t> chunk(15360);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 7);
  EXPECT_TRUE(run(c.host.ex, c.host.files->send_binary(chunk)));
  run(c.host.ex, c.host.files->wait_buffered_at_most(0));
  ASSERT_TRUE(eventually([&] { return !c.viewer.binaries("files").empty(); }));
  EXPECT_EQ(c.viewer.binaries("files")[0], std::string(chunk.begin(), chunk.end()));
  ASSERT_TRUE(c.viewer.send_text("files", R"({"t":"end"})"));
  auto received = run(c.host.ex, c.host.files->receive());
  ASSERT_TRUE(received);
  EXPECT_FALSE(received->binary);
  EXPECT_EQ(received->data, R"({"t":"end"})");
  // The viewer advertised no size: the protocol's default holds.
  EXPECT_EQ(c.host.files->max_message_size(), kDefaultMaxMessageSize);
  std::vector<std::uint8_t> too_big(kDefaultMaxMessageSize + 1);
  EXPECT_FALSE(run(c.host.ex, c.host.files->send_binary(too_big)));

  run(c.host.ex, c.session->set_permissions(Permissions{false, true, true}));
  ASSERT_TRUE(eventually([&] { return c.viewer.texts("input").size() >= 2; }));
  EXPECT_EQ(c.viewer.texts("input")[1], R"({"clipboard":true,"files":true,"input":false,"t":"perms"})");

  // Video reaches the viewer's decoder.
  ASSERT_TRUE(eventually([&] { return c.viewer.frames_decoded() >= 30; }))
      << c.viewer.frames_decoded() << " decoded, " << c.host.capture->samples << " samples, "
      << c.host.capture->idr_samples << " IDR";
  // A keyframe request from the viewer brings an IDR.
  int idr_before = c.host.capture->idr_samples;
  c.viewer.request_keyframe();
  EXPECT_TRUE(eventually([&] { return c.host.capture->idr_samples > idr_before; }));
  // Transport-wide feedback reaches the estimator.
  EXPECT_TRUE(eventually([&] { return c.host.settings->estimate_kbps.load() != 4000; }));

  // The viewer goes silent: its RTCP stops, and after the grace the session is closed.
  EXPECT_EQ(c.host.closed_events(), 0);
  c.viewer.vanish();
  EXPECT_TRUE(eventually([&] { return c.host.closed_events() > 0; }, 20s));
}

TEST(PeerSession, OfferAdvertisesTheMessageSizeItTakes) {
  Host host;
  auto factory = make_webrtc_session_factory(host.ex, host.modules());
  auto created = run(host.ex, factory->create_peer_session(host.params()));
  ASSERT_TRUE(created) << created.error().to_string();
  std::vector<json> signals;
  ASSERT_TRUE(eventually([&] {
    for (auto& m : host.take_signals()) signals.push_back(m);
    return !signals.empty();
  }));
  std::string sdp = signals[0]["sdp"];
  auto data_at = sdp.find("m=application ");
  ASSERT_NE(data_at, std::string::npos);
  EXPECT_NE(sdp.find("a=max-message-size:65536\r\n", data_at), std::string::npos) << sdp;
  run(host.ex, (*created)->close());
}

std::vector<std::uint8_t> numbered_bytes(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return bytes;
}

TEST(PeerSession, HostSendsUpToWhatTheViewerTakes) {
  // A browser's answer says 256 KiB: the host sends up to that (the browser takes such
  // messages whole; the in-process viewer's SCTP hands them over in 64 KiB pieces), and
  // refuses longer ones with the reason.
  Connected c({}, {}, 262'144);
  ASSERT_TRUE(c.session);
  ASSERT_TRUE(run(c.host.ex, c.host.files->wait_open()));
  EXPECT_EQ(c.host.files->max_message_size(), 262'144u);
  EXPECT_EQ(c.host.control->max_message_size(), 262'144u);

  auto big = numbered_bytes(262'144, 3);
  ASSERT_TRUE(run(c.host.ex, c.host.files->send_binary(big)));
  auto arrived = [&] {
    std::string all;
    for (const auto& piece : c.viewer.binaries("files")) all += piece;
    return all;
  };
  ASSERT_TRUE(eventually([&] { return arrived().size() >= big.size(); }));
  EXPECT_TRUE(arrived() == std::string(big.begin(), big.end()));

  auto refused = run(c.host.ex, c.host.files->send_binary(numbered_bytes(262'145, 1)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), message_too_large(262'145, 262'144));

  // From the viewer: a message of 64 KiB arrives whole.
  auto from_viewer = numbered_bytes(65'536, 9);
  ASSERT_TRUE(c.viewer.send_binary("files", from_viewer));
  auto received = run(c.host.ex, c.host.files->receive());
  ASSERT_TRUE(received);
  EXPECT_TRUE(received->binary);
  EXPECT_TRUE(received->data == std::string(from_viewer.begin(), from_viewer.end()));
}

TEST(PeerSession, AReaderThatFallsBehindHoldsTheViewerBack) {
  // Nobody reads "files" on the host while the viewer sends 24 MiB: what the host holds
  // stays bounded, the rest waits in the viewer, the session stays up, and every byte
  // arrives in order once the host reads.
  Connected c;
  ASSERT_TRUE(c.session);
  ASSERT_TRUE(run(c.host.ex, c.host.files->wait_open()));
  auto* files = dynamic_cast<GstDataChannel*>(c.host.files.get());
  ASSERT_TRUE(files);
  constexpr std::size_t kChunk = 15'360, kCount = 24 * 1024 * 1024 / kChunk;
  for (std::size_t i = 0; i < kCount; ++i) {
    auto chunk = numbered_bytes(kChunk, static_cast<std::uint8_t>(i));
    ASSERT_TRUE(c.viewer.send_binary("files", chunk));
  }
  constexpr std::size_t kBound = (4 << 20) + (4 << 20);
  ASSERT_TRUE(eventually([&] { return files->unread_bytes() >= (4u << 20); })) << files->unread_bytes();
  // Held back, not lost: the viewer still has most of it queued.
  ASSERT_TRUE(eventually([&] { return c.viewer.buffered_amount("files") > (8u << 20); }))
      << c.viewer.buffered_amount("files");
  EXPECT_LE(files->unread_bytes(), kBound);

  std::size_t got = 0;
  while (got < kCount) {
    auto message = run(c.host.ex, c.host.files->receive());
    ASSERT_TRUE(message);
    auto expected = numbered_bytes(kChunk, static_cast<std::uint8_t>(got));
    ASSERT_TRUE(message->data == std::string(expected.begin(), expected.end())) << "message " << got;
    ++got;
    EXPECT_LE(files->unread_bytes(), kBound);
  }
  EXPECT_EQ(c.host.closed_events(), 0);
}

struct ProcessFootprint {
  std::size_t threads = 0, fds = 0, rss_kb = 0, heap_kb = 0;
};

std::size_t entries_in(const char* folder) {
  std::size_t n = 0;
  if (DIR* dir = ::opendir(folder)) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++n;
    }
    ::closedir(dir);
  }
  return n;
}

ProcessFootprint footprint() {
  ProcessFootprint f;
  f.threads = entries_in("/proc/self/task");
  f.fds = entries_in("/proc/self/fd");
  // The viewer in this process frees its own pipeline after the host gave its memory
  // back: give the allocator's free pages back here too, so both readings are alike.
  ::malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  f.rss_kb = resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) / 1024;
  // What the program holds allocated, whatever the allocator keeps cached besides.
  struct mallinfo2 heap = ::mallinfo2();
  f.heap_kb = (heap.uordblks + heap.hblkhd) / 1024;
  return f;
}

std::string describe(const ProcessFootprint& f) {
  return fmt::format("{} threads, {} fds, {} kB resident, {} kB allocated", f.threads, f.fds, f.rss_kb, f.heap_kb);
}

TEST(PeerSession, RepeatedSessionsLeaveNothingBehind) {
  // Each session, with video and both channels used, ends and is released; after many
  // of them the process holds no more threads, descriptors or memory than after the
  // first ones. Every session that stayed behind would hold an ICE thread, about nine
  // descriptors and several MB.
  const int sessions = [] {
    const char* n = std::getenv("KESTRO_SESSION_REPEATS");
    return n ? std::max(1, std::atoi(n)) : 20;
  }();
  SessionTuning tuning;
  // The statistics task sleeps a whole period before it sees the stop; a short one lets
  // each session's executor finish soon after the session ends.
  tuning.stats_period = 200ms;
  auto one_session = [&] {
    Connected c(tuning);
    ASSERT_TRUE(c.session);
    ASSERT_TRUE(eventually([&] { return c.viewer.frames_decoded() >= 3; }));
    ASSERT_TRUE(run(c.host.ex, c.session->send_chat("hello")));
    ASSERT_TRUE(c.viewer.send_text("files", R"({"t":"ls","path":"/"})"));
    ASSERT_TRUE(run(c.host.ex, c.host.files->receive()));
    run(c.host.ex, c.session->close());
    c.session.reset();
  };
  // The first sessions set up what lives as long as the process (plugins, the DTLS
  // certificate, thread pools, allocator arenas).
  for (int i = 0; i < 2; ++i) {
    one_session();
    if (::testing::Test::HasFatalFailure()) return;
  }
  // Teardown finishes on threads of its own: measure once it has.
  auto settle = [](std::optional<ProcessFootprint> base) {
    ProcessFootprint now = footprint();
    eventually(
        [&] {
          ProcessFootprint next = footprint();
          bool steady = next.threads == now.threads && next.fds == now.fds;
          now = next;
          return steady && (!base || (now.threads <= base->threads + 3 && now.fds <= base->fds + 4));
        },
        base ? 60s : 5s);
    return now;
  };
  const ProcessFootprint before = settle(std::nullopt);
  for (int i = 0; i < sessions; ++i) {
    SCOPED_TRACE(i);
    one_session();
    if (::testing::Test::HasFatalFailure()) return;
    testing::note_progress();
  }
  const ProcessFootprint after = settle(before);
  const std::string figures = fmt::format("after {} sessions: {} -> {}", sessions, describe(before), describe(after));
  std::printf("%s\n", figures.c_str());
  SCOPED_TRACE(figures);
  // A few threads of shared pools come and go with the load; a single session left
  // behind keeps nine descriptors open.
  EXPECT_LE(after.threads, before.threads + 3);
  EXPECT_LE(after.fds, before.fds + 4);
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  // The sanitizers keep their own heap (and hold freed memory back on purpose), so memory
  // says nothing here; threads and descriptors still do.
  return;
#endif
#endif
  // Caches grow a little (well under 100 kB a session); a session's pipeline left
  // behind holds more than 500 kB allocated and about 1.5 MB resident.
  EXPECT_LE(after.heap_kb, before.heap_kb + 4 * 1024);
  EXPECT_LE(after.rss_kb, before.rss_kb + 20 * 1024);
}

TEST(PeerSession, CaptureThatEndsOnItsOwnEndsTheSession) {
  // A capture that fails for good (its thread returns and closes the frame channel) must
  // not leave the viewer looking at a frozen picture.
  Connected c({}, [](CaptureThreadArgs args) { args.frames->close(); });
  ASSERT_TRUE(c.session);
  EXPECT_TRUE(eventually([&] { return c.host.closed_events() > 0; }));
}

TEST(PeerSession, ViewerThatComesBackWithinTheGraceIsSpared) {
  // Silence is noticed within 2.5 s and RTCP coming back within 0.5 s: a silence of 6 s
  // is seen as one disconnection however late the checks run on a loaded machine, and
  // the viewer is back well before the watchdog looks.
  SessionTuning tuning;
  tuning.rtcp_silence = 2s;
  tuning.disconnect_grace = 10s;
  Connected c(tuning);
  ASSERT_TRUE(c.session);
  ASSERT_TRUE(eventually([&] { return c.viewer.frames_decoded() >= 10; }));
  ::testing::internal::CaptureStderr();
  c.viewer.mute_rtcp(true);
  std::this_thread::sleep_for(6s);  // silent long enough to count as disconnected
  c.viewer.mute_rtcp(false);
  std::this_thread::sleep_for(8s);  // past the watchdog of that disconnection
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("connection state: disconnected"), std::string::npos) << log;
  EXPECT_NE(log.find("connection state: connected"), std::string::npos) << log;
  EXPECT_EQ(c.host.closed_events(), 0);
}

}  // namespace
}  // namespace kestro

namespace kestro {
namespace {

TEST(SyntheticSource, ForcedKeyframeComesOut) {
  testing::SyntheticH264 source({});
  int idr = 0, frames = 0;
  while (frames < 40) {
    auto sample = source.pull(std::chrono::seconds(15));  // the encoder runs in real time, slowly when loaded
    ASSERT_TRUE(sample);
    ++frames;
    if (testing::is_idr(sample->data)) ++idr;
    if (frames == 20) source.force_keyframe();
  }
  EXPECT_EQ(idr, 2);
}

}  // namespace
}  // namespace kestro
