/*
 * Builds the accounts' mails and delivers them on the Mailer's single thread. send queues a mail,
 * deliver hands it to the SMTP relay through libcurl or, when no relay is set, write_to_outbox
 * saves it as a file. Both ways send the text that format_mail makes. The outcome goes to the log
 * only, so a caller of send does not learn whether the mail went out. The queued tasks use the
 * Mailer itself, so its destructor joins the thread before the members go.
 */
#include "account_mail.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <cstring>
#include <string_view>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "server_log.hpp"

namespace kestro::server::account {

namespace {

// Drops each CR and writes CRLF for each LF, so text that already has CRLF line ends is not
// doubled.
std::string crlf_lines(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\r') continue;
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The bare address inside "Name <address>", or the text itself.
std::string bare_address(std::string_view from) {
  auto open = from.rfind('<');
  auto close = from.rfind('>');
  // Without a proper pair of angle brackets the whole text counts as the address.
  if (open != std::string_view::npos && close != std::string_view::npos && close > open)
    return std::string(from.substr(open + 1, close - open - 1));
  return std::string(from);
}

// Read position in a message that libcurl fetches piece by piece. It only views the text, which
// has to outlive the transfer.
struct Upload {
  std::string_view data;
  std::size_t at = 0;
};

// Copies as much as fits in libcurl's buffer: of 100 bytes left with room for 64, first 64, then
// 36, then 0, which libcurl takes as the end of the message.
std::size_t read_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  std::size_t n = std::min(size * count, upload->data.size() - upload->at);
  std::memcpy(buffer, upload->data.data() + upload->at, n);
  upload->at += n;
  return n;
}

}  // namespace

std::string format_mail(const MailSettings& settings, const Mail& mail) {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::string id_hex = hex_encode(random_bytes(12));
  auto from = bare_address(settings.from);
  // A sender without an @ gives an empty domain here, and the Message-ID then uses localhost.
  auto domain = from.substr(from.find('@') == std::string::npos ? from.size() : from.find('@') + 1);
  return fmt::format(
      "Date: {:%a, %d %b %Y %H:%M:%S} +0000\r\nFrom: {}\r\nTo: {}\r\nSubject: {}\r\nMessage-ID: <{}@{}>\r\n"
      "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n{}",
      now, settings.from, mail.to, mail.subject, id_hex, domain.empty() ? "localhost" : domain, crlf_lines(mail.body));
}

Mailer::Mailer(MailSettings settings) : settings_(std::move(settings)) {}

Mailer::~Mailer() {
  // A relay that hangs must not hold up the server's stop; queued mails are given up.
  thread_.stop();
  // A delivery already running is waited for; CURLOPT_TIMEOUT below bounds its transfer to 60
  // seconds.
  thread_.join();
}

// With one thread in the pool, mails go out one at a time in the order they were queued.
void Mailer::send(Mail mail) {
  boost::asio::post(thread_, [this, mail = std::move(mail)] {
    auto sent = deliver(mail);
    if (!sent)
      server_log("mail not sent: {}", sent.error().to_string());
    else
      server_log("{}", *sent);
  });
}

Result<std::string> Mailer::deliver(const Mail& mail) {
  if (settings_.relay.empty()) {
    auto file = write_to_outbox(mail);
    if (!file) return fail(file.error());
    return fmt::format("mail written to {}", file->string());
  }
  const auto message = format_mail(settings_, mail);
  CURL* curl = curl_easy_init();
  if (!curl) return fail("libcurl could not start");
  // libcurl keeps only pointers to upload, recipients and error, so all three have to live until
  // curl_easy_perform has returned.
  Upload upload{message};
  curl_slist* recipients = curl_slist_append(nullptr, mail.to.c_str());
  char error[CURL_ERROR_SIZE] = {};
  const auto from = "<" + bare_address(settings_.from) + ">";
  curl_easy_setopt(curl, CURLOPT_URL, settings_.relay.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // Makes the transfer fail when the relay offers no TLS, instead of going on in plain text.
  curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings_.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, settings_.ca_file.c_str());
  if (!settings_.user.empty()) {
    curl_easy_setopt(curl, CURLOPT_USERNAME, settings_.user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, settings_.password.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_upload);
  curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  // Keeps libcurl from using signals for its timeouts, which would be unsound in a program with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(recipients);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    // The error buffer stays empty for some failures, so the general text of the result code
    // stands in.
    return fail(Error(error[0] ? error : curl_easy_strerror(rc)).context("SMTP relay " + settings_.relay));
  }
  return fmt::format("mail handed to the SMTP relay {}", settings_.relay);
}

Result<std::filesystem::path> Mailer::write_to_outbox(const Mail& mail) {
  std::error_code ec;
  std::filesystem::create_directories(settings_.outbox, ec);
  if (ec) return fail(Error(ec.message()).context("create the outbox " + settings_.outbox.string()));
  ::chmod(settings_.outbox.c_str(), 0700);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  // The time in milliseconds comes first and six random bytes follow, so two mails of the same
  // millisecond get different names.
  std::string name = fmt::format("{}-", ms.count());
  name += hex_encode(random_bytes(6));
  const auto file = settings_.outbox / (name + ".eml");
  const auto temporary = settings_.outbox / (name + ".tmp");
  const auto message = format_mail(settings_, mail);
  // O_EXCL refuses a name that already exists rather than writing over another mail.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::os("create", errno).context(temporary.string()));
  bool written = ::write(fd, message.data(), message.size()) == static_cast<ssize_t>(message.size());
  int saved = errno;
  ::close(fd);
  // Readers of the outbox see whole mails only.
  if (!written || ::rename(temporary.c_str(), file.c_str()) != 0) {
    saved = written ? errno : saved;
    ::unlink(temporary.c_str());
    return fail(Error::os("write", saved).context(file.string()));
  }
  return file;
}

}  // namespace kestro::server::account
