#pragma once
// Mail for the accounts' codes. With a relay set, each mail goes out by SMTP through
// libcurl (TLS required and verified: STARTTLS on smtp://, implicit TLS on smtps://);
// without one, each mail is written to the outbox folder (0600) and the log names the file.
// Mails are sent on a thread of their own, so the server never waits for a relay.

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <string>

#include "common/error.hpp"

namespace kestro::server::account {

struct MailSettings {
  std::string relay;  // smtp://host:port or smtps://host:port; empty: the outbox
  std::string user;
  std::string password;
  std::string from;
  std::filesystem::path ca_file;  // trust anchors in place of the system's
  std::filesystem::path outbox;
};

struct Mail {
  std::string to;
  std::string subject;
  std::string body;
};

// The whole message as sent: headers, a blank line, the body with CRLF line ends.
std::string format_mail(const MailSettings& settings, const Mail& mail);

class Mailer {
 public:
  explicit Mailer(MailSettings settings);
  ~Mailer();
  // Queues one mail; failures are logged (without the mail's body).
  void send(Mail mail);

 private:
  Result<std::string> deliver(const Mail& mail);
  Result<std::filesystem::path> write_to_outbox(const Mail& mail);

  MailSettings settings_;
  boost::asio::thread_pool thread_{1};
};

}  // namespace kestro::server::account
