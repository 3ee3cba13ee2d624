// The program's session wiring. Against a real X server: the capture module's monitor
// list decides, and a bad index builds nothing. Against an in-process viewer over a
// real peer connection: the file tasks the wiring starts carry files both ways.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/session_wiring.hpp"
#include "common/file_handoff.hpp"
#include "synthetic_h264.hpp"
#include "test_viewer.hpp"
#include "test_wait.hpp"

namespace kestro {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

using testing::eventually;
using testing::run;

std::string pattern(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

void write_file(const fs::path& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SessionWiring, BadMonitorIndexComesFromTheMonitorList) {
  asio::thread_pool pool(1);
  auto signal = std::make_shared<Channel<std::string>>(pool.get_executor(), kUnbounded);
  auto factory = make_session_factory(pool.get_executor());
  PeerSessionParams params;
  params.sid = "s";
  params.signal = SignalSender(signal);
  params.video.monitor_index = 7;
  auto created = asio::co_spawn(pool, factory->create_peer_session(params), asio::use_future).get();
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().to_string(), "monitor 7 not found (1 available)");
  bool offered = signal->try_receive([](boost::system::error_code, std::string) {});
  EXPECT_FALSE(offered);
  pool.join();
}

// A folder that stands for the signed-in user's home, with a root-only file beside it.
// As root, the user is uid 65534 and owns the home; otherwise the process's own user.
struct UserHome {
  fs::path root;
  std::optional<FileIdentity> identity;

  UserHome() {
    char tmpl[] = "/tmp/kestro-wiring-XXXXXX";
    root = ::mkdtemp(tmpl);
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::create_directory(home());
    fs::create_directory(shared());
    fs::permissions(shared(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    if (::geteuid() == 0) {
      EXPECT_EQ(::chown(home().c_str(), 65534, 65534), 0);
      identity = FileIdentity{65534, 65534, {65534}, home()};
    } else {
      ::setenv("HOME", home().c_str(), 1);
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }
  ~UserHome() { fs::remove_all(root); }
  fs::path home() const { return root / "home"; }
  fs::path shared() const { return root / "shared"; }
  fs::path downloads() const { return home() / "Downloads" / "Kestro"; }
};

struct WiredHost {
  asio::thread_pool pool{2};
  asio::any_io_executor ex = pool.get_executor();
  std::shared_ptr<Channel<std::string>> signal = std::make_shared<Channel<std::string>>(ex, kUnbounded);
  std::shared_ptr<SessionEventChannel> events = std::make_shared<SessionEventChannel>(ex, kUnbounded);
  std::vector<FileEvent> file_events;

  // The program's modules with the file tasks as wired; only the display-bound ones
  // (monitors, capture, the control tasks' X clipboard and input) are stood in for.
  SessionModules modules(std::optional<FileIdentity> identity) {
    SessionModules m = default_session_modules(SessionWiringOptions{std::move(identity)});
    m.monitor_rect = [](std::uint64_t) -> Result<MonitorRect> { return MonitorRect{0, 0, 320, 240}; };
    m.start_control_tasks = [](const SessionContext&) {};
    m.capture_thread_main = testing::synthetic_capture({}, std::make_shared<testing::CaptureCounters>());
    return m;
  }

  PeerSessionParams params() {
    PeerSessionParams p;
    p.sid = "sid-files";
    p.signal = SignalSender(signal);
    p.session_events = SessionEventSender(events);
    p.ice_servers = json::array();
    p.perms = Permissions{false, true, false};
    p.video = VideoConfig{0, 15, 1000, false, false};
    return p;
  }

  std::vector<json> take_signals() { return testing::take_json_messages(*signal); }

  // File events relayed to the engine so far, with the session's id.
  const std::vector<FileEvent>& take_file_events() {
    while (events->try_receive([&](boost::system::error_code ec, SessionEvent ev) {
      if (ec) return;
      EXPECT_EQ(ev.sid, "sid-files");
      if (auto* file = std::get_if<session_event::File>(&ev.body)) file_events.push_back(file->event);
    })) {
    }
    return file_events;
  }

  ~WiredHost() { pool.join(); }
};

template <class T>
const T* find_event(const std::vector<FileEvent>& events) {
  for (auto& e : events) {
    if (auto* found = std::get_if<T>(&e)) return found;
  }
  return nullptr;
}

TEST(SessionWiring, FilesTravelBothWaysOverTheSession) {
  UserHome user;
  WiredHost host;
  auto factory = make_webrtc_session_factory(host.ex, host.modules(user.identity));
  auto created = run(host.ex, factory->create_peer_session(host.params()));
  ASSERT_TRUE(created) << created.error().to_string();
  std::shared_ptr<PeerSession> session = *created;
  // Closed on every way out, or the host's pool would wait for the session's tasks for ever.
  struct CloseAtEnd {
    WiredHost& host;
    std::shared_ptr<PeerSession> session;
    ~CloseAtEnd() { run(host.ex, session->close()); }
  } close_at_end{host, session};
  testing::TestViewer viewer;
  std::vector<json> signals;
  ASSERT_TRUE(eventually([&] {
    for (auto& m : host.take_signals()) signals.push_back(m);
    return !signals.empty();
  }));
  ASSERT_TRUE(run(host.ex, session->apply_answer(viewer.answer(signals.at(0).at("sdp").get<std::string>()))));
  std::size_t applied = 1;
  ASSERT_TRUE(eventually([&] {
    for (auto& m : host.take_signals()) signals.push_back(m);
    for (; applied < signals.size(); ++applied) {
      viewer.add_remote_candidate(0, signals[applied]["candidate"]["candidate"].get<std::string>());
    }
    for (auto& c : viewer.take_candidates()) {
      (void)run(host.ex, session->add_ice_candidate(json{{"candidate", c}, {"sdpMLineIndex", 0}}));
    }
    return viewer.channel_open("files");
  }));

  // Viewer to host: a file of 70 chunks lands in the user's download folder as sent.
  const std::string upload = pattern(70 * 15'360 + 123, 1);
  ASSERT_TRUE(viewer.send_text("files", json{{"t", "begin"}, {"name", "upload.bin"}, {"size", upload.size()}}.dump()));
  for (std::size_t at = 0; at < upload.size(); at += 15'360) {
    std::string part = upload.substr(at, 15'360);
    ASSERT_TRUE(viewer.send_binary("files", std::vector<std::uint8_t>(part.begin(), part.end())));
  }
  ASSERT_TRUE(viewer.send_text("files", R"({"t":"end"})"));
  ASSERT_TRUE(eventually([&] { return find_event<file_event::Received>(host.take_file_events()) != nullptr; }));
  const auto* received = find_event<file_event::Received>(host.file_events);
  EXPECT_EQ(received->name, "upload.bin");
  EXPECT_EQ(received->size, upload.size());
  EXPECT_EQ(fs::path(received->path), user.downloads() / "upload.bin");
  EXPECT_TRUE(read_file(received->path) == upload);
  struct stat st{};
  ASSERT_EQ(::stat(received->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user.identity ? user.identity->uid : ::geteuid());

  // Host to viewer: queue_file, as the engine's send_file does; a file the user can read.
  const std::string download = pattern(100 * 15'360 + 77, 2);
  const fs::path shared = user.shared() / "from host.bin";
  write_file(shared, download);
  fs::permissions(shared, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  session->queue_file(shared);
  ASSERT_TRUE(eventually([&] { return viewer.texts("files").size() >= 2; }));
  auto texts = viewer.texts("files");
  EXPECT_EQ(texts[0], json({{"t", "begin"}, {"name", "from host.bin"}, {"size", download.size()}}).dump());
  EXPECT_EQ(texts[1], R"({"t":"end"})");
  std::string got;
  for (auto& b : viewer.binaries("files")) got += b;
  EXPECT_TRUE(got == download) << got.size() << " of " << download.size() << " bytes";
  ASSERT_TRUE(eventually([&] { return find_event<file_event::Sent>(host.take_file_events()) != nullptr; }));
  EXPECT_EQ(*find_event<file_event::Sent>(host.file_events), (file_event::Sent{"from host.bin", download.size()}));

  if (user.identity) {
    // A root-only file goes out only as the file the host agent opened and handed over.
    const fs::path private_file = user.root / "private.txt";
    write_file(private_file, "opened by the agent");
    fs::permissions(private_file, fs::perms::owner_read | fs::perms::owner_write);
    session->queue_file(private_file);
    ASSERT_TRUE(eventually([&] { return viewer.texts("files").size() >= 3; }));
    EXPECT_EQ(json::parse(viewer.texts("files")[2])["t"], "cancel");
    FileHandoff::instance().put(private_file, UniqueFd(::open(private_file.c_str(), O_RDONLY | O_CLOEXEC)));
    session->queue_file(private_file);
    ASSERT_TRUE(eventually([&] { return viewer.texts("files").size() >= 5; }));
    EXPECT_EQ(json::parse(viewer.texts("files")[3])["name"], "private.txt");
    EXPECT_EQ(viewer.binaries("files").back(), "opened by the agent");
  }
}

}  // namespace
}  // namespace kestro
