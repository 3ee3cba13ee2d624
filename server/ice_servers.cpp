/*
 * Makes the list of ICE servers for one user, with a fresh TURN password each time it is asked.
 * The password is an HMAC over the username, and the username holds the expiry, so changing the
 * expiry breaks the password.
 */
#include "ice_servers.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/encoding.hpp"

namespace kestro::server {

TurnCredential turn_credential(std::string_view secret, std::string_view user,
                               std::chrono::system_clock::time_point expiry) {
  // The cast drops the fraction: an expiry 1700000000.9 s after the epoch and the user "ab" give
  // the username "1700000000:ab".
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(expiry.time_since_epoch()).count();
  TurnCredential result;
  result.username = fmt::format("{}:{}", seconds, user);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(result.username.data()), result.username.size(), mac, &length);
  result.credential = base64_encode(std::string_view(reinterpret_cast<const char*>(mac), length));
  return result;
}

nlohmann::json ice_servers_for(const Settings& settings, std::string_view user) {
  auto servers = nlohmann::json::array();
  if (!settings.stun_urls.empty()) servers.push_back({{"urls", settings.stun_urls}});
  if (!settings.turn_urls.empty()) {
    auto credential = turn_credential(settings.turn_secret, user, std::chrono::system_clock::now() + settings.turn_ttl);
    servers.push_back(
        {{"urls", settings.turn_urls}, {"username", credential.username}, {"credential", credential.credential}});
  }
  return servers;
}

}  // namespace kestro::server
