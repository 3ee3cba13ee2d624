/*
 * Runs one blocking libcurl transfer and gathers the body in memory. A Transfer on the caller's
 * stack is shared with two callbacks that curl calls inside curl_easy_perform: one appends the
 * received bytes up to the cap, the other polls the stop flag. Afterwards the curl code and the
 * too_large mark together decide between a Response and a classified Failure.
 */
#include "fetch/https_get.hpp"

#include <curl/curl.h>

#include <mutex>

namespace kestro::fetch {

namespace {

struct Transfer {
  std::string body;
  std::size_t limit = 0;
  bool too_large = false;
  const std::atomic<bool>* stop = nullptr;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // A chunk that would pass the limit is dropped whole: with a limit of 1024 and 1000 bytes held,
  // a chunk of 100 sets too_large and the body stays at 1000.
  if (transfer->body.size() + n > transfer->limit) {
    transfer->too_large = true;
    return 0;  // ends the transfer
  }
  transfer->body.append(data, n);
  return n;
}

int check_stop(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* transfer = static_cast<const Transfer*>(user);
  // A nonzero return makes curl end with CURLE_ABORTED_BY_CALLBACK. The pointer is not checked
  // here because the callback is registered only when request.stop is set.
  return transfer->stop->load() ? 1 : 0;
}

}  // namespace

std::expected<Response, Failure> https_get(const Request& request) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) {
    return std::unexpected(
        Failure{Failure::Kind::Setup, "the HTTP client could not be started", curl_easy_strerror(CURLE_FAILED_INIT)});
  }
  Transfer transfer;
  transfer.limit = request.max_bytes;
  transfer.stop = request.stop;
  char message[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, request.allow_plain_http ? "http,https" : "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file.c_str());
  // An error status ends the transfer at its headers: no error page is read.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  // Keeps curl from using signals for its timeouts, which act on the whole process and do not suit
  // calls from several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(request.total_timeout.count()));
  if (request.low_speed_bytes > 0) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, request.low_speed_bytes);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count()));
  }
  // Lets curl refuse an announced length early; an answer without one is stopped by collect. Zero
  // means no limit to curl, but collect still refuses the first body byte then.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_bytes));
  if (!request.user_agent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  if (request.stop) {
    // Curl calls the progress callback only with NOPROGRESS off.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, check_stop);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  }
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  // Must be read before the cleanup frees the handle; it stays 0 when no answer came.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (code == CURLE_OK) return Response{std::move(transfer.body), status};

  Failure failure;
  failure.summary = curl_easy_strerror(code);
  failure.detail = message[0] ? std::string(message) : failure.summary;
  failure.status = status;
  failure.received = transfer.body.size();
  failure.cut_short = code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR;
  // A refusal by collect reaches this point as a plain write error, so only too_large tells it
  // apart. Codes not matched here keep the default kind, Transfer.
  if (code == CURLE_ABORTED_BY_CALLBACK) {
    failure.kind = Failure::Kind::Stopped;
  } else if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    failure.kind = Failure::Kind::TooLarge;
  } else if (code == CURLE_HTTP_RETURNED_ERROR) {
    failure.kind = Failure::Kind::HttpStatus;
  } else if (code == CURLE_FAILED_INIT) {
    failure.kind = Failure::Kind::Setup;
  }
  return std::unexpected(std::move(failure));
}

}  // namespace kestro::fetch
