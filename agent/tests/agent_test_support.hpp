#pragma once
// A host agent on a private socket folder with a recording engine, and a line client.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/host_agent.hpp"

namespace kestro::testing {

// Long enough for a loaded machine; only ever reached when something is broken.
inline constexpr int kWaitMs = 20000;

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A temporary folder anyone may enter (clients of other users reach the socket in it).
inline std::filesystem::path make_temp_dir(const char* name) {
  std::string pattern = std::string("/tmp/") + name + "-XXXXXX";
  if (!::mkdtemp(pattern.data())) return {};
  ::chmod(pattern.c_str(), 0755);
  return pattern;
}

class RecordingEngine {
 public:
  void push(EngineCommand c) {
    std::lock_guard lock(mutex_);
    commands_.push_back(std::move(c));
    changed_.notify_all();
  }
  // Waits until at least n commands have arrived; returns them all.
  std::vector<EngineCommand> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return commands_.size() >= n; });
    return commands_;
  }
  // Waits until a regenerate_password (the tests' marker) has arrived.
  std::vector<EngineCommand> wait_for_marker() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] {
      return !commands_.empty() && std::holds_alternative<command::RegeneratePassword>(commands_.back());
    });
    return commands_;
  }
  std::vector<EngineCommand> take_all() {
    std::lock_guard lock(mutex_);
    return std::exchange(commands_, {});
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<EngineCommand> commands_;
};

class LineClient {
 public:
  explicit LineClient(const std::filesystem::path& socket_path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~LineClient() { close(); }
  bool connected() const { return connected_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void send_raw(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  void send_line(const std::string& line) { send_raw(line + "\n"); }
  // The next line, or none at the end of the stream (or after kWaitMs).
  std::optional<std::string> read_line() {
    for (;;) {
      if (auto pos = buffer_.find('\n'); pos != std::string::npos) {
        std::string line = buffer_.substr(0, pos);
        buffer_.erase(0, pos + 1);
        return line;
      }
      if (!fill(kWaitMs)) return std::nullopt;
    }
  }
  // True when the agent closed the connection (nothing more to read).
  bool sees_end() {
    while (fill(kWaitMs)) {
    }
    return eof_;
  }
  // Nothing has arrived and nothing is waiting.
  bool nothing_pending() {
    if (!buffer_.empty()) return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

 private:
  bool fill(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buffer_;
};

// One agent on its own runtime.
class AgentFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = make_temp_dir("kestro-agent");
    ASSERT_FALSE(base_.empty());
    data_dir_ = base_ / "data";
    pipe_dir_ = base_ / "run";
    std::filesystem::create_directory(data_dir_);
  }
  void TearDown() override {
    // Everything ends by itself once the socket, the connections and the event queue are
    // closed; the runtime is stopped only if something does not.
    if (agent_) agent_->stop();
    agent_.reset();
    if (events_) events_->close();
    work_.reset();
    for (int i = 0; i < kWaitMs / 10 && !threads_.empty() && !io_.stopped(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    io_.stop();
    for (auto& t : threads_) t.join();
    std::filesystem::remove_all(base_);
  }

  HostOptions options() {
    HostOptions o;
    o.data_dir = data_dir_;
    o.pipe_dir = pipe_dir_;
    o.session = LoginSession{"test", session_uid_};
    o.exit_process = [this](int code) {
      std::lock_guard lock(exit_mutex_);
      exit_code_ = code;
      exit_changed_.notify_all();
    };
    return o;
  }

  EngineStarter starter() {
    return [this](const HostConfig& config, std::shared_ptr<EngineEventQueue> events,
                  std::optional<std::string> kept_password) -> Result<EngineCommandSink> {
      started_config_ = config;
      started_password_ = std::move(kept_password);
      events_ = std::move(events);
      return EngineCommandSink([this](EngineCommand c) { engine_.push(std::move(c)); });
    };
  }

  void start_agent(HostOptions o) {
    auto agent = HostAgent::start(io_.get_executor(), std::move(o), starter());
    ASSERT_TRUE(agent) << agent.error().to_string();
    agent_ = *agent;
    asio::co_spawn(agent_->listen_executor(), agent_->serve(), asio::detached);
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void start_agent() { start_agent(options()); }

  void emit(EngineEvent e) { ASSERT_TRUE(events_->try_send(boost::system::error_code{}, std::move(e))); }

  // Sends a harmless command and waits until the engine has it: every line sent before
  // it has been handled by then.
  // Returns (and forgets) what the engine got before the marker.
  std::vector<EngineCommand> sync(LineClient& client) {
    client.send_line(R"({"Command":{"cmd":"regenerate_password"}})");
    auto all = engine_.wait_for_marker();
    if (!all.empty()) {
      EXPECT_TRUE(std::holds_alternative<command::RegeneratePassword>(all.back()));
      all.pop_back();
    }
    engine_.take_all();
    return all;
  }

  std::optional<int> wait_exit() {
    std::unique_lock lock(exit_mutex_);
    exit_changed_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return exit_code_.has_value(); });
    return exit_code_;
  }

  std::string host_log_text() { return read_file(data_dir_ / "host.log"); }

  uid_t session_uid_ = ::getuid();
  std::filesystem::path base_, data_dir_, pipe_dir_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::shared_ptr<HostAgent> agent_;
  std::shared_ptr<EngineEventQueue> events_;
  std::optional<HostConfig> started_config_;
  std::optional<std::string> started_password_;
  RecordingEngine engine_;
  std::mutex exit_mutex_;
  std::condition_variable exit_changed_;
  std::optional<int> exit_code_;
};

}  // namespace kestro::testing
