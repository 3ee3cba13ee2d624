#pragma once
// Helpers shared by the file tests: a scratch folder and a viewer that drives the
// host's files channel over a test channel pair.

#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "files/files.hpp"
#include "files/tests/test_channel.hpp"

namespace kestro::testing {

namespace fs = std::filesystem;

class ScratchDir {
 public:
  ScratchDir() {
    static int count = 0;
    path_ = fs::temp_directory_path() / ("kestro-files-" + std::to_string(::getpid()) + "-" + std::to_string(++count));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const fs::path& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

inline std::string pattern(std::size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Everything a test needs around one files channel task.
struct ChannelRig {
  asio::io_context ctx;
  std::shared_ptr<TestChannel> host, viewer;
  std::shared_ptr<CaptureTarget> target =
      std::make_shared<CaptureTarget>(0, MonitorRect{}, Permissions{true, true, true});
  std::shared_ptr<FileRequestQueue> requests = std::make_shared<FileRequestQueue>(ctx, kUnbounded);
  std::shared_ptr<FileEventQueue> events = std::make_shared<FileEventQueue>(ctx, kUnbounded);
  std::vector<nlohmann::json> replies;  // text messages the host sent, in order

  ChannelRig() { std::tie(host, viewer) = TestChannel::pair(ctx.get_executor()); }

  // The viewer's sends. They are queued in order at once (the memory channel takes
  // a message without waiting), so scripts are plain functions: GCC 12 cannot
  // compile braced JSON literals inside a co_await expression.
  void text(const nlohmann::json& message) { raw_text(message.dump()); }
  void raw_text(std::string s) { asio::co_spawn(ctx, viewer->send_text(std::move(s)), asio::detached); }
  void chunk(const std::string& bytes) {
    std::vector<std::uint8_t> v(bytes.begin(), bytes.end());
    asio::co_spawn(ctx, viewer->send_binary(std::move(v)), asio::detached);
  }
  // Waits until the host has handled everything sent so far: an "ls" is answered
  // (with a listing or, with files off, a cancel) only after what came before it.
  awaitable<void> sync() {
    raw_text(R"({"t":"ls","path":"/kestro-sync-probe"})");
    for (;;) {
      auto m = co_await viewer->receive();
      if (!m) co_return;
      auto doc = nlohmann::json::parse(m->data);
      if (doc.value("path", "") == "/kestro-sync-probe") co_return;
      if (doc.value("t", "") == "cancel" && doc.value("reason", "") == kFilesNotAllowed && !target->files) {
        replies.push_back(doc);
        // With files off the probe itself is answered by a cancel: the last one.
        if (++cancels_seen_ == expected_cancels_ + 1) co_return;
        continue;
      }
      replies.push_back(doc);
    }
  }
  void expect_cancels(int n) { expected_cancels_ = n; }

  // Runs the host task and the viewer's steps, each after the host has handled the
  // one before; then closes the channel.
  using Step = std::function<void(ChannelRig&)>;
  void run(std::vector<Step> steps, std::shared_ptr<FileAccess> access = nullptr) {
    asio::co_spawn(ctx, files_channel_task(host, target, requests, events, access), asio::detached);
    asio::co_spawn(
        ctx,
        [this, steps = std::move(steps)]() -> awaitable<void> {
          for (const auto& step : steps) {
            step(*this);
            co_await sync();
          }
          viewer->close();
        },
        asio::detached);
    ctx.run();
  }
  void run(Step step, std::shared_ptr<FileAccess> access = nullptr) {
    run(std::vector<Step>{std::move(step)}, std::move(access));
  }

  std::vector<FileEvent> take_events() {
    std::vector<FileEvent> out;
    for (;;) {
      bool got = false;
      events->try_receive([&](boost::system::error_code ec, FileEvent e) {
        if (!ec) {
          out.push_back(std::move(e));
          got = true;
        }
      });
      if (!got) return out;
    }
  }
  std::vector<fs::path> take_requests() {
    std::vector<fs::path> out;
    for (;;) {
      bool got = false;
      requests->try_receive([&](boost::system::error_code ec, fs::path p) {
        if (!ec) {
          out.push_back(std::move(p));
          got = true;
        }
      });
      if (!got) return out;
    }
  }

 private:
  int cancels_seen_ = 0;
  int expected_cancels_ = 0;
};

// Points HOME at a scratch folder for the test's lifetime, so received files land
// in <scratch>/Downloads/Kestro.
class ScratchHome {
 public:
  ScratchHome() : old_(std::getenv("HOME") ? std::getenv("HOME") : "") {
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ~ScratchHome() { ::setenv("HOME", old_.c_str(), 1); }
  fs::path downloads() const { return dir_.path() / "Downloads" / "Kestro"; }
  const fs::path& path() const { return dir_.path(); }

 private:
  ScratchDir dir_;
  std::string old_;
};

}  // namespace kestro::testing
