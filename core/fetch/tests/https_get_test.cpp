// What fails before any answer arrives: refused schemes, time limits and the stop flag,
// against a loopback listener that never answers. Answers themselves (statuses, size
// caps, certificates, redirects) are tested through the downloads that use this.
#include "fetch/https_get.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace kestro::fetch {
namespace {

// Accepts connections into its backlog and never says a word.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 8);
  }
  ~SilentListener() { ::close(fd_); }
  // Waits for the next connection and keeps it open, silent.
  void accept_one() { accepted_.push_back(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)); }
  void close_accepted() {
    for (int fd : accepted_) ::close(fd);
    accepted_.clear();
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/file"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
};

Request request_for(std::string url) {
  Request request;
  request.url = std::move(url);
  request.max_bytes = 1024;
  return request;
}

TEST(HttpsGet, OnlyHttpsIsFetched) {
  for (const char* url : {"http://127.0.0.1:1/file", "ftp://127.0.0.1:1/file", "file:///etc/hostname"}) {
    SCOPED_TRACE(url);
    auto got = https_get(request_for(url));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, Failure::Kind::Transfer);
    EXPECT_EQ(got.error().received, 0u);
    EXPECT_FALSE(got.error().detail.empty());
  }
}

TEST(HttpsGet, TheTimeLimitEndsASilentServer) {
  SilentListener server;
  Request request = request_for(server.url());
  request.total_timeout = std::chrono::seconds(1);
  auto got = https_get(request);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Failure::Kind::Transfer);
  EXPECT_NE(got.error().detail.find("timed out"), std::string::npos) << got.error().detail;
}

TEST(HttpsGet, TheStopFlagEndsATransferFromAnotherThread) {
  SilentListener server;
  std::atomic<bool> stop{false};
  Request request = request_for(server.url());
  request.stop = &stop;
  // Set once the client is connected and waits for the handshake.
  std::thread setter([&] {
    server.accept_one();
    stop = true;
  });
  auto got = https_get(request);
  setter.join();
  server.close_accepted();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Failure::Kind::Stopped);

  // Already set: nothing is waited for.
  auto again = https_get(request);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, Failure::Kind::Stopped);
}

}  // namespace
}  // namespace kestro::fetch
