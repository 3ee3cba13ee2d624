#pragma once
// ICE servers handed to hosts and viewers. TURN credentials follow the shared-secret
// scheme of TURN REST credentials: username "expiry:user" (expiry in Unix seconds),
// password base64(HMAC-SHA1(secret, username)), so a TURN server configured with the same
// secret checks them without talking to us.

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "settings.hpp"

namespace kestro::server {

struct TurnCredential {
  std::string username;
  std::string credential;
};

TurnCredential turn_credential(std::string_view secret, std::string_view user,
                               std::chrono::system_clock::time_point expiry);

// RTCIceServer objects: one entry with every STUN URL, one with every TURN URL and
// credentials for user valid for the configured lifetime; [] when none are configured.
nlohmann::json ice_servers_for(const Settings& settings, std::string_view user);

}  // namespace kestro::server
