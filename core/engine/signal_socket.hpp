#pragma once
// The WebSocket client of the signalling connection (Beast, over OpenSSL for wss://).
// All operations of one socket run on the executor it was opened on.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/async.hpp"
#include "common/error.hpp"
#include "engine/engine.hpp"

namespace kestro {

struct SignalUrl {
  bool tls = false;
  std::string host;         // for name lookup and certificate checks (no brackets)
  std::string port;         // decimal
  std::string host_header;  // host[:port] as written in the URL
  std::string target;       // path and query, "/" when empty
};

// Parses ws:// and wss:// URLs. ws:// is accepted only for a loopback host, since the
// device key and viewers' passwords cross this link.
Result<SignalUrl> parse_signal_url(std::string_view text);

struct SignalFrame {
  enum class Kind { Text, Binary, Closed, Failed };
  Kind kind = Kind::Closed;
  std::string text;            // Text
  std::optional<Error> error;  // Failed
};

class SignalSocket {
 public:
  virtual ~SignalSocket() = default;
  // The next data frame, the end of the stream (or a close frame), or a read error.
  virtual awaitable<SignalFrame> read() = 0;
  // False when the frame could not be sent.
  virtual awaitable<bool> write_text(std::string text) = 0;
  virtual awaitable<bool> ping() = 0;
  // Called for every ping, pong and close frame the peer sends.
  virtual void on_control_frame(std::function<void()> callback) = 0;
  // Tears the connection down at once; pending operations fail.
  virtual void close() = 0;
};

struct SignalSocketLimits {
  std::chrono::nanoseconds connect;
  std::chrono::nanoseconds tls_handshake;
  std::chrono::nanoseconds websocket_handshake;
};

// Connects and completes the TLS and WebSocket handshakes, each within its limit.
// Certificates are checked against the system's trust store, or ca_file when given.
awaitable<Result<std::shared_ptr<SignalSocket>>> open_signal_socket(std::string url, SignalSocketLimits limits,
                                                                    std::optional<std::filesystem::path> ca_file);

}  // namespace kestro
