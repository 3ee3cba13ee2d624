#pragma once
// The sentences the account API and the support desk show to people. The pages translate
// a text by looking it up, as it stands, in their dictionary (ui/i18n-dict.js), so the
// service sends no sentence of its own making: a `UserText` can only be made, at compile
// time, from a text of this list, and a test checks the list against the dictionary.

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace kestro::server::account {

inline constexpr std::string_view kUserTexts[] = {
    "A Kestro ID has 9 digits.",
    "Confirm your email first. We sent you a code.",
    "Enter a valid email address.",
    "Please sign in again.",
    "Sign in again to add this computer to your account.",
    "That code has expired. Ask for a new one.",
    "That code isn't right.",
    "That link name is taken. Try another.",
    "That support code isn't valid or has expired. Ask for a new link.",
    "The supporter closed this support request.",
    "There's already an account with this email. Sign in instead.",
    "Too many attempts. Wait a few minutes.",
    "Use 3 to 30 lowercase letters, numbers or dashes.",
    "Use at least 8 characters for the password.",
    "Wrong email or password.",
    "You have too many open links. Delete some first.",
    "Your address book is full.",
    "Your current password isn't right.",
    "Your password isn't right.",
    "Something went wrong. Try again.",
    // Sentences of this server beyond the pages' own list; the dictionary has them too.
    "Something went wrong on the server. Try again later.",
    "The server is busy. Try again in a moment.",
    "Accounts are out of reach for a moment: the server cannot reach its database. Try again in a minute.",
    "Use a shorter password (at most 1024 bytes).",
    "This name is too long.",
    "This note is too long.",
    "Your account has as many computers as it can hold. Remove one under My computers first.",
    "This one-off link was already used on another computer. Ask for a new one.",
    "Too many people are waiting for this supporter. Try again later.",
    "This computer was taken out of your account.",
    "The account of this computer was deleted.",
};

// A sentence of `kUserTexts`; anything else does not compile.
class UserText {
 public:
  // Implicit, so a text is written where it is sent.
  consteval UserText(std::string_view text) : text_(text) {
    if (std::ranges::find(kUserTexts, text) == std::ranges::end(kUserTexts))
      throw "not a sentence of kUserTexts: add it there and to ui/i18n-dict.js";
  }
  template <std::size_t N>
  consteval UserText(const char (&text)[N]) : UserText(std::string_view(text, N - 1)) {}
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

}  // namespace kestro::server::account
