#pragma once
// ICE servers from the signalling server, and the host's candidate messages.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kestro {

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  bool operator==(const IceServer&) const = default;
};

// Never fails: a value that is not an array gives no servers, unusable entries are skipped.
std::vector<IceServer> parse_ice_servers(const nlohmann::json& value);
std::optional<IceServer> ice_server_from_json(const nlohmann::json& value);

// The `ice` message for one local candidate; none when the candidate text is empty.
std::optional<nlohmann::json> ice_candidate_message(const std::string& sid, const std::string& candidate);

// How the servers reach the ICE agent: one STUN URL ("stun://host:port") and TURN URLs
// with the credentials URL-escaped ("turn://user:pass@host:port?transport=udp"). The agent
// (libnice 0.1.21 under webrtcbin 1.22) has a single STUN server: the first STUN URL is it,
// and every URL it cannot take is listed with the reason, to be logged.
struct IceAgentServers {
  std::optional<std::string> stun;
  std::vector<std::string> turn;
  struct Unused {
    std::string url;
    std::string reason;
    bool operator==(const Unused&) const = default;
  };
  std::vector<Unused> unused;
};
IceAgentServers ice_agent_servers(const std::vector<IceServer>& servers);

// The viewer's candidate-init record (object or array form): candidate text and m-line index.
struct RemoteCandidate {
  std::string candidate;
  unsigned mline_index = 0;
};
std::optional<RemoteCandidate> remote_candidate_from_json(const nlohmann::json& value);

}  // namespace kestro
