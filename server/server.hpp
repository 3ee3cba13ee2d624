#pragma once
// The server: one listening socket for HTTP and WebSocket ("/ws"), plain or TLS, run on
// one thread of an Asio io_context with C++20 coroutines.

#include <cstdint>
#include <memory>

#include "common/error.hpp"
#include "settings.hpp"
#include "site.hpp"

namespace kestro::server {

class Server {
 public:
  // Opens the database, loads TLS files and binds the listening socket (port 0 picks a free
  // one). Fails with a message naming what could not be done.
  static Result<std::unique_ptr<Server>> create(Settings settings, AssetLookup assets);
  ~Server();

  std::uint16_t port() const;
  // Serves until stop(); call from one thread.
  void run();
  // Safe from any thread.
  void stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The embedded pages of ui/.
AssetLookup embedded_assets();

}  // namespace kestro::server
