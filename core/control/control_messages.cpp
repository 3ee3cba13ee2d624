/*
 * Builds texts the host sends on the control channel and extracts the chat line from a viewer's
 * message. The builders fill a channels struct and leave the JSON form to channels::to_text. They
 * keep no state: target flags are read at the moment of the call, so a message can be outdated
 * once a flag changes.
 */
#include <fmt/format.h>

#include "common/utf8.hpp"
#include "control/control.hpp"
#include "input/system_actions.hpp"

namespace kestro::control {
namespace {

// One code point of text (which the JSON reader has already checked to be UTF-8).
char32_t decode_at(std::string_view text, std::size_t& pos) {
  // pos moves forward even when decoding fails, so the loops in chat_line always end.
  auto d = decode_utf8_at(text, pos);
  if (!d) {
    ++pos;
    return 0xFFFD;
  }
  pos += d->length;
  return d->code_point;
}

bool is_white_space(char32_t c) { return is_unicode_space(c); }

}  // namespace

std::string system_action_message(const std::string& action, const Result<void>& outcome) {
  channels::control_to_viewer::Sys answer{action, outcome.has_value(), std::nullopt, std::nullopt};
  if (!outcome) {
    answer.error = outcome.error().to_string();
    // The match is on the whole error text, so unavailable is set only while to_string() yields
    // exactly that constant.
    if (*answer.error == input::kSystemActionUnavailable) answer.unavailable = true;
  }
  return channels::to_text(answer);
}

std::string input_refused_message(std::string_view type, std::size_t bytes) {
  return channels::to_text(channels::control_to_viewer::InputRefused{
      std::string(type), false, fmt::format("input of {} bytes is more than the host holds for typing", bytes)});
}

std::string perms_message(const CaptureTarget& target) {
  // The flag says blocked and the message says allowed, hence the negation.
  return channels::to_text(
      channels::control_to_viewer::Perms{!target.input_blocked.load(), target.files.load(), target.clipboard.load()});
}

std::string monitors_message(const CaptureTarget& target, const nlohmann::json& monitors) {
  return channels::to_text(channels::control_to_viewer::Monitors{
      monitors.is_array() ? monitors : nlohmann::json::array(), target.requested_monitor.load()});
}

std::optional<std::string> chat_line(const nlohmann::json& message) {
  return chat_line(channels::read_members<channels::control_to_host::Chat>(message));
}

std::optional<std::string> chat_line(const channels::control_to_host::Chat& message) {
  if (!message.text) return std::nullopt;
  const auto& text = *message.text;
  bool blank = true;
  std::size_t cut = text.size();
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    // Tested before decoding, so cut lands on a character boundary and a text of exactly 2000
    // characters stays whole. 2001 characters of four bytes each are cut at byte 8000.
    if (count == kMaxChatCharacters) {
      cut = pos;
      break;
    }
    if (!is_white_space(decode_at(text, pos))) blank = false;
    ++count;
  }
  if (blank) {
    // Only the first 2000 characters were looked at; the rest decides too.
    for (std::size_t pos = cut; pos < text.size() && blank;) blank = is_white_space(decode_at(text, pos));
    if (blank) return std::nullopt;
  }
  return text.substr(0, cut);
}

}  // namespace kestro::control
