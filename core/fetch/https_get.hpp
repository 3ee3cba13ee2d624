#pragma once
// One HTTPS GET into memory, for the programs' downloads (the OpenH264 library, the
// service's and the desktop's updates): HTTPS only, redirects only to HTTPS, certificates
// and host names verified, time limits, a size cap and a stop flag. The callers turn a
// failure into their own texts.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace kestro::fetch {

struct Request {
  std::string url;
  // Certificate authorities to verify the host with; empty: the system's store.
  std::filesystem::path ca_file;
  std::chrono::seconds connect_timeout{30};
  std::chrono::seconds total_timeout{300};
  // The transfer is abandoned when it stays below low_speed_bytes per second for
  // low_speed_time; 0 bytes: no such limit.
  long low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  // The most body bytes taken; a larger answer fails as TooLarge.
  std::size_t max_bytes = 0;
  std::string user_agent;  // empty: none is sent
  // Set from another thread to abort the transfer (may be null).
  const std::atomic<bool>* stop = nullptr;
  // Also take a plain http:// address (redirects still go to HTTPS only). For callers that
  // checked the address is this machine's own.
  bool allow_plain_http = false;
};

struct Response {
  std::string body;
  long status = 0;  // the final HTTP status (below 400: statuses from 400 on fail)
};

struct Failure {
  enum class Kind {
    Setup,       // the HTTP client could not be started
    Stopped,     // the stop flag was set
    TooLarge,    // the body exceeds max_bytes
    HttpStatus,  // the server answered with a status of 400 or above
    Transfer,    // anything else: name resolution, connection, TLS, time limits, a cut
  };
  Kind kind = Kind::Transfer;
  std::string detail;        // the client's own explanation, as precise as it has it
  std::string summary;       // the client's short text for this kind of failure
  long status = 0;           // the HTTP status, when one was received
  std::size_t received = 0;  // body bytes that arrived before the failure
  bool cut_short = false;    // the connection ended inside the answer
};

// Blocking; safe to call from several threads at once.
std::expected<Response, Failure> https_get(const Request& request);

}  // namespace kestro::fetch
