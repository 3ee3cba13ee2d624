#pragma once
// The desktop's side of link mode: one task that joins the desktop to the host agent of
// its own login session over the agent's Unix socket. It sends the desktop's HostConfig
// first on every connection and then every queued link message; every engine event the
// agent writes goes into the desktop's event channel. Before it sends anything it makes
// sure (SO_PEERCRED) that the socket's server runs as root: another user's process
// that took the socket's place is never told anything. Trouble reaches the desktop as
// offline events; it tries again every second.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>

#include "agent/host_config.hpp"
#include "common/async.hpp"
#include "messages/messages.hpp"

namespace kestro {

inline constexpr std::string_view kLinkWaiting = "Waiting for the Kestro service\u2026";
inline constexpr std::string_view kLinkReconnecting = "Reconnecting to the Kestro service\u2026";

using LinkMessageQueue = Channel<LinkMessage>;
using LinkEventQueue = Channel<EngineEvent>;

struct LinkClientOptions {
  std::filesystem::path socket_path;
  std::chrono::milliseconds retry{1000};
  uid_t server_uid = 0;  // who the socket's server must be
  std::size_t max_line = 16 * 1024 * 1024;
};

// The socket of this desktop's own login session: KESTRO_PIPE_DIR (else /run/kestro)
// joined with "KestroHost-" and the session's ID.
std::filesystem::path link_socket_path();

// Runs until the message queue is closed (all its senders gone), also while it waits
// for the agent. Run it on a strand (spawn_link_client does).
awaitable<void> link_client(HostConfig initial, std::shared_ptr<LinkMessageQueue> messages,
                            std::shared_ptr<LinkEventQueue> events, LinkClientOptions options);

// Starts link_client on a strand of executor, detached.
void spawn_link_client(asio::any_io_executor executor, HostConfig initial, std::shared_ptr<LinkMessageQueue> messages,
                       std::shared_ptr<LinkEventQueue> events, LinkClientOptions options);

}  // namespace kestro
