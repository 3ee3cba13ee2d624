#pragma once
// The desktop's persisted settings (settings.json). Only the fields the host
// configuration is derived from exist so far; the settings file itself comes later.

#include <cstdint>
#include <optional>
#include <string>

#include "messages/messages.hpp"

namespace kestro {

// The signalling server of the built-in settings (a build setting).
#ifndef KESTRO_DEFAULT_SERVER
#define KESTRO_DEFAULT_SERVER "wss://signal.kestro.app/ws"
#endif
inline constexpr const char* kDefaultServerUrl = KESTRO_DEFAULT_SERVER;

// A stored account sign-in.
struct AccountLogin {
  std::string token;
  std::string email;
  bool operator==(const AccountLogin&) const = default;
};

struct Settings {
  std::string server = kDefaultServerUrl;
  std::uint32_t fps = 30;
  std::uint32_t bitrate_kbps = 8000;
  std::optional<UnattendedSecret> unattended;
  bool auto_accept = false;
  Permissions perms{true, true, true};
  std::optional<AccountLogin> account;
  bool account_link = true;
  bool account_trust = true;
};

}  // namespace kestro
