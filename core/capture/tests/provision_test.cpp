// Provisioning of the OpenH264 library against a loopback HTTP server.
#include <arpa/inet.h>
#include <bzlib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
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
#include "common/data_dir.hpp"

namespace kestro::capture {
namespace {
namespace fs = std::filesystem;

// A self-signed certificate for 127.0.0.1, written as PEM for the client to trust.
struct TestCertificate {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // Builds the certificate in memory with a fresh key. The order matters at the end: the signature
  // covers the fields and extensions, so signing has to come last.
  TestCertificate() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago to an hour ahead, which is plenty because the fixture makes a new
    // certificate for each test.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Issuer and subject are the same name, which makes the certificate its own issuer.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    // The client connects by address, so the alternative name must be an IP entry to match the
    // host. CA:TRUE lets the same certificate serve as the authority in the client's CA file.
    for (auto [nid, value] :
         {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      // X509_add_ext stores a copy, so the extension made here must still be freed.
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
  }
  ~TestCertificate() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  // Writes the certificate without its key, which is all the client needs to verify the server.
  void write_pem(const fs::path& path) const {
    FILE* f = std::fopen(path.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
  }
};

// One-thread HTTP/1.0 server on 127.0.0.1 answering every request with the same reply,
// over TLS when given a certificate.
class LoopbackServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    bool stall = false;    // send the headers, then nothing until stopped
    std::string location;  // a redirect's target
  };

  // When the constructor returns, the socket is already listening, so a client may connect at once
  // and wait in the queue until the thread accepts it. The certificate is needed only during
  // construction, as OpenSSL takes its own references to it and the key.
  explicit LoopbackServer(Reply reply, const TestCertificate* tls = nullptr) : reply_(std::move(reply)) {
    if (tls) {
      tls_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate(tls_, tls->cert);
      SSL_CTX_use_PrivateKey(tls_, tls->key);
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // The address was bound with port 0, so the kernel chose a free port; it has to be read back
    // for url().
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: done_ ends the serve loop and a stalled reply, shutdown wakes a blocked
  // accept, and the TLS context is freed only after the join, when the thread can no longer use
  // it.
  ~LoopbackServer() {
    done_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    if (tls_) SSL_CTX_free(tls_);
  }
  std::string url() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_; }
  std::string last_path() {
    // The server thread writes the path while the test may read it, so a copy is returned under
    // the lock.
    std::lock_guard lock(mutex_);
    return last_path_;
  }

 private:
  // One accepted connection. A null ssl means plain HTTP, so the code that reads requests and
  // sends replies is the same for both.
  struct Client {
    int fd;
    SSL* ssl;
    ssize_t read(char* buf, size_t n) { return ssl ? SSL_read(ssl, buf, static_cast<int>(n)) : ::read(fd, buf, n); }
    ssize_t write(const char* buf, size_t n) {
      // A client may hang up in the middle of a reply. MSG_NOSIGNAL turns that into an error
      // return instead of a SIGPIPE that would end the test program.
      return ssl ? SSL_write(ssl, buf, static_cast<int>(n)) : ::send(fd, buf, n, MSG_NOSIGNAL);
    }
  };

  // Serves one connection at a time, so a stalled reply holds up later clients until the server is
  // destroyed.
  void serve() {
    while (!done_) {
      int fd = ::accept(fd_, nullptr, nullptr);
      // Accept fails once the destructor has shut the socket down, which ends the thread.
      if (fd < 0) return;
      Client client{fd, nullptr};
      if (tls_) {
        client.ssl = SSL_new(tls_);
        SSL_set_fd(client.ssl, fd);
        if (SSL_accept(client.ssl) != 1) {  // e.g. the client refused our certificate
          SSL_free(client.ssl);
          ::close(fd);
          // Skips the counter below, so a refused handshake does not show up in requests().
          continue;
        }
      }
      std::string request;
      char buf[4096];
      // The blank line ends the request headers. A client that leaves earlier ends the loop too.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = client.read(buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        // The path is the second word of the request line: "GET /file HTTP/1.1" gives "/file". It
        // is stored before the reply goes out, so a test that has its answer sees the path
        // belonging to it.
        auto sp1 = request.find(' '), sp2 = request.find(' ', sp1 + 1);
        if (sp1 != std::string::npos && sp2 != std::string::npos) last_path_ = request.substr(sp1 + 1, sp2 - sp1 - 1);
      }
      ++requests_;
      // A stalling reply promises 1000 bytes more than its body, so the client keeps waiting:
      // "partial" is announced as 1007 bytes.
      std::string head = "HTTP/1.0 " + std::to_string(reply_.status) + " X\r\nContent-Length: " +
                         std::to_string(reply_.stall ? reply_.body.size() + 1000 : reply_.body.size()) + "\r\n";
      if (!reply_.location.empty()) head += "Location: " + reply_.location + "\r\n";
      send_all(client, head + "\r\n");
      if (reply_.stall) {
        while (!done_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      } else {
        send_all(client, reply_.body);
      }
      if (client.ssl) {
        SSL_shutdown(client.ssl);
        SSL_free(client.ssl);
      }
      ::close(fd);
    }
  }
  // A write may take just a part of the data, so it is repeated from the new offset. An error ends
  // it quietly, since a client that gives up, for example at its size limit, is expected here.
  static void send_all(Client& client, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = client.write(data.data() + off, data.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  Reply reply_;
  SSL_CTX* tls_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::string last_path_;
  std::thread thread_;
};

std::string bzip(const std::string& data) {
  // Room for data that does not compress: the input plus one per cent and 1024 bytes. The call
  // then sets len to the size really used.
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

// Bytes that hardly compress, the same on each run because of the fixed seed.
std::string noise(std::size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

const fs::path kSystemLibrary = "/usr/lib/x86_64-linux-gnu/libopenh264.so.7";

// Gives each test its own folder, with the certificate as ca.pem and the library expected under
// data. The data folder is not created here, so a test starts without a library unless it puts one
// there.
class Provision : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep runs at the same time out of each other's folders; what an
    // earlier run left under the same name is removed first.
    dir_ = fs::temp_directory_path() / ("kestro-provision-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    cert_.write_pem(dir_ / "ca.pem");
  }
  void TearDown() override { fs::remove_all(dir_); }
  OpenH264Source source(const LoopbackServer& server) {
    OpenH264Source s;
    s.data_dir = dir_ / "data";
    s.base_url = server.url();
    s.ca_file = dir_ / "ca.pem";
    // The list must not be empty, or nothing would be downloaded. Tests that load a library put
    // its real digest in.
    s.sha256 = {std::string(64, '0')};
    s.system_libraries.clear();  // as on a system without the distribution's library
    return s;
  }
  fs::path library_path() const { return dir_ / "data" / openh264_file_name(); }
  TestCertificate cert_;
  fs::path dir_;
};

TEST_F(Provision, FileName) { EXPECT_EQ(openh264_file_name(), "libopenh264-2.3.1-linux64.7.so"); }

TEST_F(Provision, PresentFileIsUsedWhateverItsSize) {
  LoopbackServer server({404, ""}, &cert_);
  auto s = source(server);
  fs::create_directories(s.data_dir);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // lookup.
  std::ofstream(library_path()) << "tiny";
  auto path = ensure_openh264(s, nullptr);
  ASSERT_TRUE(path) << path.error().to_string();
  EXPECT_EQ(*path, library_path());
  // Four bytes would fail the size check of a download, but a file already in place is returned
  // without one, and the server is not asked.
  EXPECT_EQ(server.requests(), 0);
}

TEST_F(Provision, FailuresLeaveNoLibraryFile) {
  struct Case {
    LoopbackServer::Reply reply;
    std::string error_prefix;  // "{url}" is replaced by the download URL
  };
  // Goes over the download limit by 10 bytes. It is not bzip2 data either, so the expected error
  // shows that the limit acts while reading, before any decompression.
  const std::string big_body = noise(kMaxDownloadBytes + 10);
  // The small libraries are judged by their decompressed size, as the numbers in the messages
  // show. The 40-byte case is a valid stream cut short.
  const Case cases[] = {
      {{200, bzip(std::string(100000, 'x'))}, "downloaded library is too small (100000 bytes)"},
      {{200, bzip(std::string(512, 'x'))}, "downloaded library is too small (512 bytes)"},
      {{200, "this is not bzip2"}, "decompressing OpenH264: invalid bzip2 data"},
      {{200, bzip(std::string(200000, 'x')).substr(0, 40)}, "decompressing OpenH264: invalid bzip2 data"},
      {{200, big_body}, "reading download: the response exceeds 16777216 bytes"},
      {{404, "gone"}, "downloading {url}: HTTP status 404"},
  };
  for (const Case& c : cases) {
    LoopbackServer server(c.reply, &cert_);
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
    // Compares just the start of the message, so details that follow it do not matter.
    EXPECT_EQ(path.error().to_string().substr(0, expected.size()), expected);
    EXPECT_FALSE(fs::exists(library_path()));
  }
}

TEST_F(Provision, UnreachableHost) {
  OpenH264Source s;
  s.data_dir = dir_ / "data";
  s.base_url = "https://127.0.0.1:1";
  auto path = ensure_openh264(s, nullptr);
  ASSERT_FALSE(path);
  // Checks the outer message alone, since the cause beneath it is the network error's own text.
  EXPECT_EQ(path.error().outermost(), "downloading https://127.0.0.1:1/libopenh264-2.3.1-linux64.7.so.bz2");
}

TEST_F(Provision, OnlyVerifiedHttpsIsFetched) {
  const std::string library = bzip(noise(200000));
  LoopbackServer plain({200, library});
  // The first hop is verified HTTPS and answers 302, so the refusal must come from the redirect's
  // target and not from the server itself.
  LoopbackServer to_plain({302, "", false, plain.url() + "/libopenh264-2.3.1-linux64.7.so.bz2"}, &cert_);
  LoopbackServer secure({200, library}, &cert_);
  struct Case {
    const char* what;
    std::string base_url;
    bool trust_certificate;
  };
  const Case cases[] = {
      {"plain HTTP", plain.url(), true},
      {"a redirect to plain HTTP", to_plain.url(), true},
      {"a certificate nobody vouches for", secure.url(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = source(secure);
    s.base_url = c.base_url;
    // Without the test's CA file the self-signed certificate has no authority behind it, so the
    // handshake has to fail.
    if (!c.trust_certificate) s.ca_file.clear();
    testing::internal::CaptureStderr();
    auto path = ensure_openh264(s, nullptr);
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().outermost(), "downloading " + c.base_url + "/libopenh264-2.3.1-linux64.7.so.bz2");
    EXPECT_FALSE(fs::exists(library_path()));
  }
  // Zero covers two cases: the direct plain address and the redirect to it. The one request at
  // to_plain shows that its redirect was really received.
  EXPECT_EQ(plain.requests(), 0);
  EXPECT_EQ(secure.requests(), 0);  // the handshake already failed
  EXPECT_EQ(to_plain.requests(), 1);
}

TEST_F(Provision, WithoutPublishedDigestsNothingIsDownloadedAndTheLogSaysWhyOnce) {
  LoopbackServer server({404, ""}, &cert_);
  auto s = source(server);
  // Without a digest a download could not be checked, so none may be started.
  s.sha256.clear();
  testing::internal::CaptureStderr();
  for (int round = 0; round < 3; ++round) {
    auto enc = SoftwareEncoder::create(320, 240, 30, 1000, s, nullptr);
    ASSERT_FALSE(enc);
    EXPECT_EQ(enc.error().to_string(), "loading OpenH264: OpenH264 is not installed (the libopenh264-7 package)");
  }
  // Capture spans the three attempts and the text is compared whole, so a second copy of the
  // message would fail here.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[agent] no video: OpenH264 is missing. Install the distribution's libopenh264-7 package; the "
            "publisher's libopenh264-2.3.1-linux64.7.so build can't be downloaded instead, because no SHA-256 "
            "digests are published for it\n");
  EXPECT_EQ(server.requests(), 0);
}

TEST_F(Provision, LibraryGoesToTheProgramsDataFolder) {
  ::setenv("KESTRO_DATA_DIR", (dir_ / "program data").c_str(), 1);
  // The environment is read on each call, as the results change within one process.
  // KESTRO_DATA_DIR is taken as it is, while a kestro folder is added below XDG_CONFIG_HOME.
  EXPECT_EQ(OpenH264Source::from_environment().data_dir, dir_ / "program data");
  ::unsetenv("KESTRO_DATA_DIR");
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(OpenH264Source::from_environment().data_dir, fs::path("/cfg/kestro"));
  EXPECT_EQ(OpenH264Source::from_environment().data_dir, kestro::data_dir());
}

TEST_F(Provision, StopFlagAndTimeLimitEndAStalledDownload) {
  LoopbackServer server({200, "partial", true}, &cert_);
  auto s = source(server);
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    // Leaves the download time to reach the stalled reply before the flag is set.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
  });
  auto stopped = ensure_openh264(s, &stop);
  // Joined before the assertion, which returns on failure: destroying a thread that is still
  // joinable would end the program.
  setter.join();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().root_cause(), "stopped");

  s.low_speed_time = std::chrono::seconds(1);
  s.low_speed_bytes = 1000;
  // With no stop flag, the limit of 1000 bytes a second over one second has to end the wait. The
  // server's single thread is still busy with the first stalled reply.
  auto slow = ensure_openh264(s, nullptr);
  ASSERT_FALSE(slow);
  EXPECT_FALSE(fs::exists(library_path()));
}

TEST_F(Provision, PublishedBuildIsDownloadedOnceAndLoaded) {
  const std::string library = read_all(kSystemLibrary);
  ASSERT_GT(library.size(), kMinLibraryBytes);
  LoopbackServer server({200, bzip(library)}, &cert_);
  auto s = source(server);
  // The digest is that of the library itself, not of the bzip2 file the server sends.
  auto digest = sha256_file(kSystemLibrary, nullptr);
  ASSERT_TRUE(digest);
  // The matching digest comes second, so the check has to go through the list and not stop at the
  // first entry.
  s.sha256 = {std::string(64, '0'), *digest};
  // The first round downloads and the second must find the file in the data folder, which is why
  // one request is expected in total.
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
  // A finished download must not leave its partial file beside the library.
  EXPECT_FALSE(fs::exists(fs::path(library_path()) += ".part"));
}

TEST_F(Provision, ForeignDigestIsRefusedEveryTime) {
  LoopbackServer server({404, ""}, &cert_);
  auto s = source(server);
  s.sha256 = {std::string(64, 'a')};
  fs::create_directories(s.data_dir);
  // A working library placed where a download would go, but with a digest that is not listed.
  // Being loadable and present is not enough.
  fs::copy_file(kSystemLibrary, library_path());
  // The second round shows that a refusal neither lets the file through next time nor starts a
  // download to replace it.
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
  // The result is the resolved path, so the expected one must have its symbolic links resolved
  // too.
  EXPECT_EQ(trusted_system_openh264(s), fs::canonical(kSystemLibrary));
  fs::create_directories(dir_);
  fs::copy_file(kSystemLibrary, dir_ / "libopenh264.so.7");
  // When the tests run as root, the copy belongs to root as well, so the open folder has to be
  // reason enough to refuse it.
  fs::permissions(dir_, fs::perms::all);  // a world-writable folder
  s.system_libraries = {dir_ / "libopenh264.so.7"};
  // An empty path means that no library in the list qualified.
  EXPECT_EQ(trusted_system_openh264(s), fs::path());
}

}  // namespace
}  // namespace kestro::capture
