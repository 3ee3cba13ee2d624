#pragma once
// The sentences the signalling hub sends in its refusals and endings. The pages show them
// (or the sentence they map them to) through their dictionary (ui/i18n-dict.js), so a
// `HubText` can only be made, at compile time, from a text of this list, and a test checks
// the list against the dictionary. The viewer maps texts holding "offline or unknown",
// "Too many attempts" or "Device went offline": keep those parts.

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace kestro::server {

inline constexpr std::string_view kHubTexts[] = {
    "Device is offline or unknown",
    "Device went offline",
    "Too many attempts from your address. Wait a minute, then try again.",
    "Too many attempts: too many open connections from your address.",
    "Too many attempts. Wait a minute, then try again.",
    "Too many attempts to reach this device. Wait a minute, then try again.",
    "Too many attempts to reach this device from your address. Wait a minute, then try again.",
    "Too many attempts with a wrong password from your address. Wait a few minutes, then try again.",
    "Too many new devices registered from this address. Try again later.",
    "The server could not record this device. Try again later.",
    "This device ID is registered to another device.",
    "This program sent the server a message it does not understand. Update Kestro.",
    "Too many devices in one presence query (at most 100).",
};

// A sentence of `kHubTexts`; anything else does not compile.
class HubText {
 public:
  // Implicit, so a text is written where it is sent.
  consteval HubText(std::string_view text) : text_(text) {
    if (std::ranges::find(kHubTexts, text) == std::ranges::end(kHubTexts))
      throw "not a sentence of kHubTexts: add it there and to ui/i18n-dict.js";
  }
  template <std::size_t N>
  consteval HubText(const char (&text)[N]) : HubText(std::string_view(text, N - 1)) {}
  constexpr std::string_view text() const { return text_; }
  constexpr operator std::string_view() const { return text_; }

 private:
  std::string_view text_;
};

}  // namespace kestro::server
