#include "session/ice.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "signalling/signalling.hpp"

namespace kestro {

namespace {

std::string text_or_empty(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it != object.end() && it->is_string()) return it->get<std::string>();
  return {};
}

std::string url_escape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

std::optional<IceServer> ice_server_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto urls = value.find("urls");
  if (urls == value.end()) return std::nullopt;
  IceServer server;
  if (urls->is_string()) {
    server.urls.push_back(urls->get<std::string>());
  } else if (urls->is_array()) {
    for (const auto& url : *urls) {
      if (url.is_string()) server.urls.push_back(url.get<std::string>());
    }
  } else {
    return std::nullopt;
  }
  server.username = text_or_empty(value, "username");
  server.credential = text_or_empty(value, "credential");
  return server;
}

std::vector<IceServer> parse_ice_servers(const nlohmann::json& value) {
  std::vector<IceServer> servers;
  if (!value.is_array()) return servers;
  for (const auto& element : value) {
    if (auto server = ice_server_from_json(element)) servers.push_back(std::move(*server));
  }
  return servers;
}

std::optional<nlohmann::json> ice_candidate_message(const std::string& sid, const std::string& candidate) {
  if (candidate.empty()) return std::nullopt;
  // webrtcbin already renders the attribute value with its "candidate:" prefix.
  std::string text = candidate.starts_with("candidate:") ? candidate : "candidate:" + candidate;
  return signalling::to_value(signalling::to_server::Ice{
      sid,
      nlohmann::json{{"candidate", text}, {"sdpMLineIndex", 0}, {"sdpMid", nullptr}, {"usernameFragment", nullptr}}});
}

IceAgentServers ice_agent_servers(const std::vector<IceServer>& servers) {
  IceAgentServers out;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      // "stun:host:port" / "turn:host:port?transport=udp" (RFC 7064/7065) -> the agent's
      // "scheme://[user:pass@]host:port" form.
      auto colon = url.find(':');
      std::string scheme = colon == std::string::npos ? std::string() : url.substr(0, colon);
      std::string rest = colon == std::string::npos ? std::string() : url.substr(colon + 1);
      if (rest.starts_with("//")) rest = rest.substr(2);
      if (scheme == "stun" || scheme == "stuns") {
        if (!out.stun) {
          out.stun = scheme + "://" + rest;
        } else {
          out.unused.push_back({url, "the ICE agent takes one STUN server, " + *out.stun});
        }
      } else if (scheme == "turn" || scheme == "turns") {
        out.turn.push_back(
            fmt::format("{}://{}:{}@{}", scheme, url_escape(server.username), url_escape(server.credential), rest));
      } else {
        out.unused.push_back({url, "not a STUN or TURN URL"});
      }
    }
  }
  return out;
}

std::optional<RemoteCandidate> remote_candidate_from_json(const nlohmann::json& value) {
  const nlohmann::json* candidate = nullptr;
  const nlohmann::json* index = nullptr;
  if (value.is_object()) {
    auto c = value.find("candidate");
    if (c != value.end()) candidate = &*c;
    auto i = value.find("sdpMLineIndex");
    if (i != value.end()) index = &*i;
  } else if (value.is_array() && !value.empty()) {
    candidate = &value[0];
    if (value.size() > 2) index = &value[2];
  }
  if (!candidate || !candidate->is_string()) return std::nullopt;
  RemoteCandidate out;
  out.candidate = candidate->get<std::string>();
  // Everything travels in one bundle, so a missing index means the first section.
  // An index beyond 32 bits is none at all, not its low bits.
  if (index && index->is_number_unsigned() && index->get<std::uint64_t>() <= UINT32_MAX)
    out.mline_index = index->get<unsigned>();
  return out;
}

}  // namespace kestro
