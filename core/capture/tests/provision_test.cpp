// Provisioning of the OpenH264 library against a loopback HTTP server.
#include <arpa/inet.h>
#include <bzlib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "capture/openh264_provision.hpp"
#include "capture/software_encoder.hpp"

namespace kestro::capture {
namespace {
namespace fs = std::filesystem;

// One-thread HTTP/1.0 server on 127.0.0.1 answering every request with the same reply.
class LoopbackServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    bool stall = false;  // send the headers, then nothing until stopped
  };

  explicit LoopbackServer(Reply reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    done_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_; }
  std::string last_path() {
    std::lock_guard lock(mutex_);
    return last_path_;
  }

 private:
  void serve() {
    while (!done_) {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        auto sp1 = request.find(' '), sp2 = request.find(' ', sp1 + 1);
        if (sp1 != std::string::npos && sp2 != std::string::npos) last_path_ = request.substr(sp1 + 1, sp2 - sp1 - 1);
      }
      ++requests_;
      std::string head = "HTTP/1.0 " + std::to_string(reply_.status) + " X\r\nContent-Length: " +
                         std::to_string(reply_.stall ? reply_.body.size() + 1000 : reply_.body.size()) + "\r\n\r\n";
      send_all(client, head);
      if (reply_.stall) {
        while (!done_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      } else {
        send_all(client, reply_.body);
      }
      ::close(client);
    }
  }
  static void send_all(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  Reply reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::string last_path_;
  std::thread thread_;
};

std::string bzip(const std::string& data) {
  std::string out(data.size() + data.size() / 100 + 1024, '\0');
  unsigned len = static_cast<unsigned>(out.size());
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()),
                                     static_cast<unsigned>(data.size()), 9, 0, 0),
            BZ_OK);
  out.resize(len);
  return out;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string noise(std::size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

const fs::path kSystemLibrary = "/usr/lib/x86_64-linux-gnu/libopenh264.so.7";

class Provision : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kestro-provision-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  OpenH264Source source(const LoopbackServer& server) {
    OpenH264Source s;
    s.data_dir = dir_ / "data";
    s.base_url = server.url();
    s.system_libraries.clear();  // as on a system without the distribution's library
    return s;
  }
  fs::path library_path() const { return dir_ / "data" / openh264_file_name(); }
  fs::path dir_;
};

TEST_F(Provision, FileName) { EXPECT_EQ(openh264_file_name(), "libopenh264-2.3.1-linux64.7.so"); }

TEST_F(Provision, PresentFileIsUsedWhateverItsSize) {
  LoopbackServer server({404, ""});
  auto s = source(server);
  fs::create_directories(s.data_dir);
  std::ofstream(library_path()) << "tiny";
  auto path = ensure_openh264(s, nullptr);
  ASSERT_TRUE(path) << path.error().to_string();
  EXPECT_EQ(*path, library_path());
  EXPECT_EQ(server.requests(), 0);
}

TEST_F(Provision, FailuresLeaveNoLibraryFile) {
  struct Case {
    LoopbackServer::Reply reply;
    std::string error_prefix;  // "{url}" is replaced by the download URL
  };
  const std::string big_body = noise(kMaxDownloadBytes + 10);
  const Case cases[] = {
      {{200, bzip(std::string(100000, 'x'))}, "downloaded library is too small (100000 bytes)"},
      {{200, bzip(std::string(512, 'x'))}, "downloaded library is too small (512 bytes)"},
      {{200, "this is not bzip2"}, "decompressing OpenH264: invalid bzip2 data"},
      {{200, bzip(std::string(200000, 'x')).substr(0, 40)}, "decompressing OpenH264: invalid bzip2 data"},
      {{200, big_body}, "reading download: the response exceeds 16777216 bytes"},
      {{404, "gone"}, "downloading {url}: HTTP status 404"},
  };
  for (const Case& c : cases) {
    LoopbackServer server(c.reply);
    auto s = source(server);
    testing::internal::CaptureStderr();
    auto path = ensure_openh264(s, nullptr);
    std::string log = testing::internal::GetCapturedStderr();
    const std::string url = server.url() + "/libopenh264-2.3.1-linux64.7.so.bz2";
    EXPECT_EQ(log, "[agent] downloading OpenH264 2.3.1 from Cisco (" + url + ")\n");
    EXPECT_EQ(server.last_path(), "/libopenh264-2.3.1-linux64.7.so.bz2");
    ASSERT_FALSE(path);
    std::string expected = c.error_prefix;
    if (auto at = expected.find("{url}"); at != std::string::npos) expected.replace(at, 5, url);
    EXPECT_EQ(path.error().to_string().substr(0, expected.size()), expected);
    EXPECT_FALSE(fs::exists(library_path()));
  }
}

TEST_F(Provision, UnreachableHost) {
  OpenH264Source s;
  s.data_dir = dir_ / "data";
  s.base_url = "http://127.0.0.1:1";
  auto path = ensure_openh264(s, nullptr);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().outermost(), "downloading http://127.0.0.1:1/libopenh264-2.3.1-linux64.7.so.bz2");
}

TEST_F(Provision, StopFlagAndTimeLimitEndAStalledDownload) {
  LoopbackServer server({200, "partial", true});
  auto s = source(server);
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
  });
  auto stopped = ensure_openh264(s, &stop);
  setter.join();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().root_cause(), "stopped");

  s.low_speed_time = std::chrono::seconds(1);
  s.low_speed_bytes = 1000;
  auto slow = ensure_openh264(s, nullptr);
  ASSERT_FALSE(slow);
  EXPECT_FALSE(fs::exists(library_path()));
}

TEST_F(Provision, PublishedBuildIsDownloadedOnceAndLoaded) {
  const std::string library = read_all(kSystemLibrary);
  ASSERT_GT(library.size(), kMinLibraryBytes);
  LoopbackServer server({200, bzip(library)});
  auto s = source(server);
  auto digest = sha256_file(kSystemLibrary, nullptr);
  ASSERT_TRUE(digest);
  s.sha256 = {std::string(64, '0'), *digest};
  for (int round = 0; round < 2; ++round) {
    testing::internal::CaptureStderr();
    auto enc = SoftwareEncoder::create(320, 240, 30, 1000, s, nullptr);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(enc) << enc.error().to_string();
    auto au = (*enc)->encode(true, 0);
    ASSERT_TRUE(au) << au.error().to_string();
    EXPECT_FALSE(au->empty());
  }
  EXPECT_EQ(server.requests(), 1);
  EXPECT_EQ(read_all(library_path()), library);
  EXPECT_FALSE(fs::exists(fs::path(library_path()) += ".part"));
}

TEST_F(Provision, ForeignDigestIsRefusedEveryTime) {
  LoopbackServer server({404, ""});
  auto s = source(server);
  s.sha256 = {std::string(64, 'a')};
  fs::create_directories(s.data_dir);
  fs::copy_file(kSystemLibrary, library_path());
  for (int round = 0; round < 2; ++round) {
    auto enc = SoftwareEncoder::create(320, 240, 30, 1000, s, nullptr);
    ASSERT_FALSE(enc);
    EXPECT_EQ(enc.error().outermost(), "loading OpenH264");
    EXPECT_NE(enc.error().root_cause().find("not among the published digests"), std::string::npos);
  }
  EXPECT_EQ(server.requests(), 0);
}

TEST_F(Provision, OtherVersionIsRefused) {
  const char* bin = std::getenv("KESTRO_BINARY_DIR");
  ASSERT_NE(bin, nullptr);
  fs::path fake = fs::path(bin) / "core" / "capture" / "libkestro_fake_openh264.so";
  ASSERT_TRUE(fs::exists(fake)) << fake;
  OpenH264Source s;
  auto checked = check_openh264_library(fake, false, s, nullptr);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().to_string(), fake.string() + " is OpenH264 2.4.0, built against 2.3.1");
}

TEST_F(Provision, SystemLibraryTrustedOnlyWhenRootOwned) {
  OpenH264Source s;
  EXPECT_EQ(trusted_system_openh264(s), fs::canonical(kSystemLibrary));
  fs::create_directories(dir_);
  fs::copy_file(kSystemLibrary, dir_ / "libopenh264.so.7");
  fs::permissions(dir_, fs::perms::all);  // a world-writable folder
  s.system_libraries = {dir_ / "libopenh264.so.7"};
  EXPECT_EQ(trusted_system_openh264(s), fs::path());
}

}  // namespace
}  // namespace kestro::capture
