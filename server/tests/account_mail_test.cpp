// Mail for the codes: SMTP with STARTTLS through a loopback sink (aiosmtpd) whose
// certificate is checked, and the outbox when no relay is set.

#include <regex>

#include "account_fixture.hpp"
#include "loopback_port.hpp"
#include "test_certificate.hpp"

namespace kestro::server::testing {
namespace {

// aiosmtpd on loopback with STARTTLS required, keeping each mail in a maildir.
class SmtpSink {
 public:
  // True means the port already takes connections, so the caller can hand port() and cert() to the
  // server at once. Before this call port() is 0.
  bool start(const std::filesystem::path& folder) {
    cert_ = folder / "smtp-cert.pem";
    const auto key = folder / "smtp-key.pem";
    make_certificate(cert_, key);
    maildir_ = folder / "maildir";
    port_ = free_port();
    std::vector<std::string> args = {
        "/usr/bin/python3", "-m",           "aiosmtpd", "-n",         "-l", fmt::format("127.0.0.1:{}", port_),
        "--tlscert",        cert_.string(), "--tlskey", key.string(), "-c", "aiosmtpd.handlers.Mailbox",
        maildir_.string()};
    // posix_spawn wants a null-terminated array of char*. The pointers lead into the strings of
    // args, so args must stay unchanged until the call has returned.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The program is given by its full path because posix_spawn, unlike posix_spawnp, does not
    // search PATH. Setting pid_ back to -1 on failure keeps the destructor from signalling a
    // process that was never started.
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      return false;
    }
    // A successful spawn only means the process exists; Python still has to load and listen. If it
    // never does, start answers false with pid_ set, and the destructor still ends the child.
    return wait_until([&] { return accepts(); });
  }
  ~SmtpSink() {
    // The check matters because kill with -1 would signal every process this user may signal.
    // waitpid then collects the child so that no zombie is left behind.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& cert() const { return cert_; }
  // Before the first delivery the folder may not exist; the error_code overload turns that into an
  // empty list, so this can be polled. The order is whatever the directory gives, so front() is
  // only meaningful with a single mail.
  std::vector<std::string> mails() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(maildir_ / "new", ec)) {
      std::ifstream in(entry.path(), std::ios::binary);
      out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
  }

 private:
  bool accepts() const {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    return !ec;
  }
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::filesystem::path cert_;
  std::filesystem::path maildir_;
};

using Mail = AccountServer;

// The sink's own certificate is given to the server as --smtp-ca; the next test leaves that option
// out and expects the delivery to fail.
TEST_F(Mail, CodesGoThroughTheRelayWithVerifiedStartTls) {
  SmtpSink sink;
  ASSERT_TRUE(sink.start(dir_.path())) << "aiosmtpd did not start";
  start({"--smtp-relay", fmt::format("smtp://127.0.0.1:{}", sink.port()), "--smtp-ca", sink.cert().string(),
         "--mail-from", "Kestro <codes@kestro.test>"});
  ASSERT_EQ(post("/signup", {{"email", "xena@example.org"}, {"password", "correct horse"}}).status, 200u);
  ASSERT_TRUE(wait_until([&] { return !sink.mails().empty(); })) << server_.log();
  const auto mail = sink.mails().front();
  EXPECT_NE(mail.find("To: xena@example.org"), std::string::npos);
  EXPECT_NE(mail.find("From: Kestro <codes@kestro.test>"), std::string::npos);
  // The match holds iterators into mail, so mail must stay a named, unchanged string for as long
  // as code[1] is read.
  std::smatch code;
  ASSERT_TRUE(std::regex_search(mail, code, std::regex(R"(Your Kestro code is (\d{6}))"))) << mail;
  // Waiting for this line first means the log searched for the code below already covers the
  // finished delivery.
  EXPECT_TRUE(server_.wait_for_log("mail handed to the SMTP relay"));
  EXPECT_EQ(server_.log().find(code[1].str()), std::string::npos);
  // Nothing went to the outbox, and the mailed code confirms the address.
  EXPECT_FALSE(std::filesystem::exists(data() / "outbox"));
  EXPECT_EQ(post("/verify", {{"email", "xena@example.org"},
                             {"code", code[1].str()},
                             {"password", "correct horse"},
                             {"label", "Web browser"}})
                .status,
            200u);
}

TEST_F(Mail, ARelayWhoseCertificateIsNotTrustedGetsNothing) {
  SmtpSink sink;
  ASSERT_TRUE(sink.start(dir_.path())) << "aiosmtpd did not start";
  start({"--smtp-relay", fmt::format("smtp://127.0.0.1:{}", sink.port())});
  // Sign-up answers 200 even though the mail cannot be delivered; the failure shows only in the
  // log.
  ASSERT_EQ(post("/signup", {{"email", "yuri@example.org"}, {"password", "correct horse"}}).status, 200u);
  // The failure has to be logged before the sink is checked, or the sink could be empty merely
  // because nothing had been tried yet.
  EXPECT_TRUE(server_.wait_for_log("mail not sent: SMTP relay"));
  EXPECT_TRUE(sink.mails().empty());
}

TEST_F(Mail, WithoutARelayMailsGoToTheOutbox) {
  start();
  ASSERT_EQ(post("/signup", {{"email", "zoe@example.org"}, {"password", "correct horse"}}).status, 200u);
  const auto code = code_from_mail("zoe@example.org", 1);
  // code_from_mail answers an empty string when no mail came. Stopping here protects mails[0] and
  // the log searches below, since find reports an empty string as present in every text.
  ASSERT_EQ(code.size(), 6u);
  auto mails = mails_to("zoe@example.org");
  EXPECT_NE(mails[0].find("Subject: Confirm your Kestro account"), std::string::npos);
  auto line = server_.wait_for_log("mail written to");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->find(code), std::string::npos);
  EXPECT_EQ(server_.log().find(code), std::string::npos);
}

}  // namespace
}  // namespace kestro::server::testing
